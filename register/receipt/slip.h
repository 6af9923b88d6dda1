// The address form of slip documents, as the sales screen calls it (Alt-F9).
// Seam: slip documents come with the slip printing; until then the form gives empty values. One thread
// (the user-interface thread).
#pragma once

#include <array>
#include <string>

namespace reg {

// The address form for invoice and delivery note; its five values (name, name 2, street, postcode,
// city). Seam: five empty texts.
std::array<std::string, 5> SLIPKUNDE();

}  // namespace reg
