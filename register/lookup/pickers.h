// The master-data pickers: a framed browser over one back-office table in one of its index orders, with an
// incremental search line under it. Articles (LASUCH: three orders, full-text search on F10 in the name
// order, supplier-number search in the others), customers (KSSUCH: four orders, full-text search in orders
// 2 to 4), payment types (ZASUCH) and stock locations (LUSUCH); and the code texts of payment types and
// stock locations ("003-Kreditkarte", 20 characters). Enter without a record under the bar leaves like
// Esc. A search filter set by a picker is removed when it closes. One thread (the user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "register/lookup/article.h"

namespace reg {

// The article picker; the hit of the chosen article, nullopt when none was chosen.
std::optional<ArtTreffer> LASUCH();
// The customer picker; on a choice sets NPOSKUN, CPOSKUN (and CPOSTYP from KS21) after the blocked and
// cost-centre alerts, then calls `collector` with the customer number. Returns `any`.
int64_t KSSUCH(int64_t any, const std::function<void(int64_t)>& collector);
// The payment-type picker; on a choice sets CPOSTYP.
void ZASUCH();
// The stock-location picker; on a choice sets CPOSLAG.
void LUSUCH();

// The barcode assignment of the article picker (F3): offers the article's barcodes, takes a new one into
// BC1000 (every index of it) when no row holds it yet.
void LAEAN(int64_t article);

// Name 1 (KS07) of a customer; CPOSKUN when it does not exist or the table cannot be opened.
std::string KSNAME(int64_t customer);
// The code text of a payment type / stock location; the number in three characters when it has no row.
std::string ZATEXT(int64_t number);
std::string LUTEXT(int64_t number);

}  // namespace reg
