// The receipt printer's cash drawer and the address form of slip documents, as the sales screen calls
// them (F11, Alt-F9).
// Seam: the printer commands and slip documents come with the receipt printing; until then no pulse is
// sent and the form gives empty values. One thread (the user-interface thread).
#pragma once

#include <array>
#include <string>

namespace reg {

// Opens the cash drawer; true when the pulse was sent. Seam: false.
bool EXTKASSE();
// The address form for invoice and delivery note; its five values (name, name 2, street, postcode,
// city). Seam: five empty texts.
std::array<std::string, 5> SLIPKUNDE();

}  // namespace reg
