// What the documents take from parts of the register that are built elsewhere: the receipt address
// block, the hand-off of job files in data mode 1, the voucher sum of a receipt and gross-to-net. Each
// seam has a working default; the owning parts install their own function at start-up. One thread.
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
  // GDIDATA: hands every waiting job file on (data mode 1). Default: the back-office link's.
  std::function<bool()> GDIDATA;
  // GUT2BON: sum of GP07 over the redemption rows of a receipt. Default: the voucher subsystem.
  std::function<double(int64_t)> GUT2BON;
  // POSNETTO: gross amount to net for a VAT group, rounded to cents. Default: with NMWST1/NMWST2.
  std::function<double(double, int64_t)> POSNETTO;
};

// The seams in use; reset_seams() puts the defaults back (tests).
Seams& seams();
void reset_seams();

}  // namespace documents
