// The exchange through a shared folder, for a register without a line to the back-office server. With an
// exchange folder set (ONLINE COPY), a copy whose program file lies on a local file system is the local
// register, any other copy (network share, FUSE mount) the exchange station; ONLINE LOCAL overrides that
// guess (1: local register, 0: exchange station).
//
// The local register packs its own tables (files of the data folder whose names begin with "kt", "gu" or
// "gp") into "beleg.zip" and takes the master data from "daten.zip", never a table of its own. The station
// runs the server exchange, packs every other file of its data folder into "daten.zip", unpacks
// "beleg.zip" into a folder of its own and merges the register record and the receipts it does not hold
// yet (header, lines, address, cash book, marks as they were) into its own tables, from where its next
// synchronisation run uploads them; vouchers are not merged.
//
// Both archives are zip archives with traditional PKWARE encryption; the password is the client code
// followed by the fixed part ONLINE ZIPPASS (a built-in default when unset), and is never logged or shown.
// An archive is written under a temporary name and renamed, and is used only when it was read whole and
// intact: a damaged, cut or wrongly encrypted one, or one with an entry that is not a plain file name,
// changes no table. One thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace reg {

// This copy is the local register of the exchange folder.
bool ISLOCEXP();
// This copy is the exchange station: it sells nothing and exchanges for the local register.
bool ISNETEXP();
// Runs the exchange of this copy's role; the result of unpacking the incoming archive (true when there
// was none). Ends with the alert "Datenaustausch abgeschlossen!".
bool ABGLEICH();

// True when `path`, or the nearest folder above it that exists, lies on a local file system (not a network
// file system nor a FUSE mount); also true when that cannot be told.
bool on_local_file_system(const std::string& path);
// The archive password: the client code followed by the fixed part.
std::string exchange_password();
// Writes a zip archive of `files` (full paths), each under its bare name and encrypted with `password`,
// to a temporary file beside `archive` and renames it over `archive`. A file that cannot be read is left
// out. `each` is called with each file's name before it is stored. False (no archive written) on failure.
bool pack_exchange_archive(const std::string& archive, const std::vector<std::string>& files,
                           const std::string& password,
                           const std::function<void(const std::string& name)>& each = {});

}  // namespace reg
