// What the documents take from other parts of the register: the receipt address block, the hand-off of
// job files in data mode 1, the voucher sum of a receipt and gross-to-net. The parts below have working
// defaults; the hand-off belongs to the back-office link above, which the program run connects
// (register/startup/wiring.h). One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace documents {

struct Seams {
  // BONKUNDE: the address block of the current receipt (name 1, name 2, street, postcode, city), or
  // nullopt when it has none. Default: none.
  std::function<std::optional<std::vector<std::string>>()> BONKUNDE;
  // GDIDATA: hands every waiting job file on (data mode 1). Connected by the program run to the back-office
  // link's; unconnected, the job files wait.
  std::function<bool()> GDIDATA;
  // GUT2BON: sum of GP07 over the redemption rows of a receipt. Default: the voucher subsystem.
  std::function<double(int64_t)> GUT2BON;
  // POSNETTO: gross amount to net for a VAT group, rounded to cents. Default: with NMWST1/NMWST2.
  std::function<double(double, int64_t)> POSNETTO;
};

// The seams in use; keep_seams() takes them as the ones reset_seams() puts back (the program run, once it
// connected them); reset_seams() puts those back (tests).
Seams& seams();
void keep_seams();
void reset_seams();

}  // namespace documents
