// Article resolution: a typed or scanned code becomes an article hit. LASCAN tries, in this order, the
// 11-character serial codes (and the internal-number rule), barcodes (zero-padded short codes, pack
// quantities; rows whose article is gone are deleted under a record lock), article codes, supplier
// numbers, the price-carrying press barcodes and, when switched on, the online GTIN page. LLNRSCAN is the
// supplier-number prefix search of the article picker. Tables go through DBFOPEN/DBFCLOSE and the work
// area selected before is selected again. One thread (the register's user-interface thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reg {

// An article hit (ARTTREFFER), values 1 to 10.
struct ArtTreffer {
  int64_t article = 0;       // 1: LA04
  std::string text;          // 2: LA06; "Bücher/Zeitschriften" for a press code; the page's name for an online hit
  double quantity = 1;       // 3: quantity of one scan (BC06 of a barcode row when above 0)
  double price_unit = 0;     // 4: LA20
  double purchase = 0;       // 5: purchase price by LA25 (the printed price of a press code)
  double purchase2 = 0;      // 6: the same value as 5
  int64_t vat_group = 0;     // 7: LA26
  std::string serial_flag;   // 8: LA27
  std::string serial;        // 9: BN02 of a serial-code hit, else empty
  double fixed_price = 0;    // 10: gross price carried by the code (press code, online hit), else 0
};

// The online lookup result: two name lines of 30 characters, the EAN as the page shows it, the price.
struct GtinResult {
  std::string name1;
  std::string name2;
  std::string ean;
  double price = 0;
};

// Resolves the typed code CPOS; nullopt when nothing matches (then the error tone of NBELL sounds).
std::optional<ArtTreffer> LASCAN();

// Record numbers of LA1000 articles whose supplier number begins with `search` (ignoring case), in
// supplier-number order; empty when nothing matches or a table cannot be opened. An already open LA1000
// gets back its own index files, order and record.
std::vector<uint32_t> LLNRSCAN(const std::string& search);

// Asks the GTIN page of the host in settings key WWWHOST (section SYSTEM) about `code`; the default
// result when the key is empty or the page gives nothing usable.
GtinResult GTINSUCHE(const std::string& code);

// The body of a 2xx answer to a GET of `address`, or "" on any failure (no message).
std::string GETURL(const std::string& address);

// Time-outs of the page request; the register waits at most the total time-out for the page.
struct GtinTimeouts {
  long connect_ms = 5000;
  long total_ms = 10000;
};
GtinTimeouts& gtin_timeouts();

// Parses a GTIN page body (UTF-8) into the result; exposed for tests.
GtinResult parse_gtin_page(const std::string& utf8_body);

}  // namespace reg
