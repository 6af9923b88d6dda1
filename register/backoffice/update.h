// The program update. Once a day (key DATE of section UPDATE; empty = never) the register asks the
// download server (key HOST of section UPDATE, an "https://" base address) for its version file; when the
// version date is later than the program file's date it fetches the program (into a file, never whole
// into memory), the Ed25519 signature of the release's manifest (version date and program hash) and the
// manual, over HTTPS with certificate checking and bounded sizes. The program is kept as the side file
// ".upd", dated with its version, only when the signature verifies against the publisher key the register
// carries (or the PEM file named by key KEYFILE of section UPDATE); the manual replaces the old one only
// then. It is verified again from disk, and must still be newer than the program, before it is installed,
// so an unsigned, wrongly signed, truncated or older program never runs. The install keeps the old
// program as ".old", renames the new one over the program file in one step (there is never a moment
// without a program), releases the run lock and replaces the running process with the new program (same
// process, same terminal, no arguments). UPDATE itself is declared with the other exchange entry points
// in sync.h. One thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/xbase/date.h"

namespace reg {

// The files on the download server, below the base address.
inline constexpr const char* kUpdateVersionFile = "/down/kasse/update.xml";
inline constexpr const char* kUpdateProgramFile = "/down/kasse/kasse.exe";
inline constexpr const char* kUpdateSignatureFile = "/down/kasse/kasse.exe.sig";  // 64 raw bytes
inline constexpr const char* kUpdateManualFile = "/down/kasse/kasse.pdf";

// The publisher's public key (PEM) that a downloaded program must be signed with.
extern const char* const kUpdatePublicKey;

// The version date of a version file: the text between the first "<date>" and the first "</date>", read
// as eight digits YYYYMMDD; the empty date when either tag is missing, the end tag comes first, or the
// text is no date.
xbase::Date update_version_date(std::string_view text);

// What the publisher signs for a release: "kasse YYYYMMDD <SHA-256 of the program, 64 lower-case hex
// digits>" and a line feed, the date being the version date of the version file. The signature thus covers
// the version: an older release cannot be offered as a newer one.
std::string update_manifest(xbase::Date version, std::string_view sha256_hex);

// True only when `signature` is a valid Ed25519 signature of `data` by the public key `public_key_pem`.
bool verify_program_signature(std::string_view data, std::string_view signature, std::string_view public_key_pem);

// The public key in force: the file named by key KEYFILE of section UPDATE, or the built-in key when the
// key is empty. A named file that cannot be read gives "" (nothing verifies).
std::string update_public_key();

// The side files of the update, named from the program file: the waiting program, its signature, the
// previous program, the manual.
std::string update_waiting_file();    // <program>.upd
std::string update_signature_file();  // <program>.sig
std::string update_old_file();        // <program>.old
std::string update_manual_file();     // <program>.pdf

// Test hook: called with the program file instead of replacing the process with it (an empty function:
// the real start again). When the hook returns, the start counts as failed.
void set_update_starter(std::function<void(const std::string& program)> starter);

}  // namespace reg
