/*
 * Keeps the one register context as a function-local static, hands it out through ctx() and
 * rebuilds it with reset_context(). The receipt state's constructor pads the default texts to
 * fixed widths. text_global reads a text member by name from the live context, so form records
 * that name a global see its current value.
 */
#include "register/state/context.h"

#include <functional>
#include <map>

#include "shared/screen.h"

namespace reg {
namespace {

// resize cuts a longer text to n characters and fills a shorter one with spaces, so "Barkunde"
// padded to 30 becomes 8 letters and 22 spaces.
std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// The static is created on first use; ctx() and reset_context() both go through it, so they always
// reach the same object.
RegisterContext& storage() {
  static RegisterContext c;
  return c;
}

}  // namespace

// The defaults get the widths the screen and the register row use: customer and contact 30
// characters, the others 20, e.g. "999-Bar" plus 13 spaces.
ReceiptState::ReceiptState()
    : CPOSKUN(pad("Barkunde", 30)),
      CPOSPER(30, ' '),
      CPOSTYP(pad("999-Bar", 20)),
      CPOSLAG(pad("999-Hauptlager", 20)),
      CPOSUSE(pad("999-Terminal", 20)) {}

RegisterContext& ctx() { return storage(); }

// Assigning a freshly built context returns every member to its initializer, the padded receipt
// texts included; references taken earlier from ctx() stay valid because the object itself is
// kept.
void reset_context() { storage() = RegisterContext{}; }

std::optional<std::string> text_global(std::string_view name) {
  using Getter = std::function<const std::string&(RegisterContext&)>;
  // The map is built once; each getter reads its member from the context passed in at call time,
  // and the FARBE entries read the shared colour globals instead.
  static const std::map<std::string, Getter, std::less<>> kTexts = {
      {"CDIR", [](RegisterContext& c) -> const std::string& { return c.paths.CDIR; }},
      {"CAPP", [](RegisterContext& c) -> const std::string& { return c.paths.CAPP; }},
      {"CPATH_DA", [](RegisterContext& c) -> const std::string& { return c.paths.CPATH_DA; }},
      {"CPATH_IN", [](RegisterContext& c) -> const std::string& { return c.paths.CPATH_IN; }},
      {"CVKANZ", [](RegisterContext& c) -> const std::string& { return c.settings.CVKANZ; }},
      {"CSTALL", [](RegisterContext& c) -> const std::string& { return c.settings.CSTALL; }},
      {"CPORT", [](RegisterContext& c) -> const std::string& { return c.settings.CPORT; }},
      {"CSCREEN", [](RegisterContext& c) -> const std::string& { return c.settings.CSCREEN; }},
      {"CPRINT", [](RegisterContext& c) -> const std::string& { return c.settings.CPRINT; }},
      {"CBSCAN", [](RegisterContext& c) -> const std::string& { return c.settings.CBSCAN; }},
      {"CWSHOST", [](RegisterContext& c) -> const std::string& { return c.settings.CWSHOST; }},
      {"CWSUSER", [](RegisterContext& c) -> const std::string& { return c.settings.CWSUSER; }},
      {"CEXPORT", [](RegisterContext& c) -> const std::string& { return c.settings.CEXPORT; }},
      {"CTSHOST", [](RegisterContext& c) -> const std::string& { return c.settings.CTSHOST; }},
      {"CPOS", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOS; }},
      {"CPOSKUN", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOSKUN; }},
      {"CPOSPER", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOSPER; }},
      {"CPOSTYP", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOSTYP; }},
      {"CPOSLAG", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOSLAG; }},
      {"CPOSUSE", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOSUSE; }},
      {"CPOSINF", [](RegisterContext& c) -> const std::string& { return c.receipt.CPOSINF; }},
      {"CSAMMLER", [](RegisterContext& c) -> const std::string& { return c.receipt.CSAMMLER; }},
      {"CPARKEN", [](RegisterContext& c) -> const std::string& { return c.receipt.CPARKEN; }},
      {"CTSEID", [](RegisterContext& c) -> const std::string& { return c.tse.CTSEID; }},
      {"CSOFTVER", [](RegisterContext& c) -> const std::string& { return c.reg.CSOFTVER; }},
      {"CIDNR", [](RegisterContext& c) -> const std::string& { return c.reg.CIDNR; }},
      {"FARBE1", [](RegisterContext&) -> const std::string& { return shared::FARBE1; }},
      {"FARBE2", [](RegisterContext&) -> const std::string& { return shared::FARBE2; }},
      {"FARBE3", [](RegisterContext&) -> const std::string& { return shared::FARBE3; }},
      {"FARBE4", [](RegisterContext&) -> const std::string& { return shared::FARBE4; }},
  };
  // Only the ASCII letters a to z are upper-cased: "cposkun" finds CPOSKUN, while other bytes must
  // already match as written.
  std::string upper(name);
  for (auto& ch : upper) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  auto it = kTexts.find(upper);
  if (it == kTexts.end()) return std::nullopt;
  return it->second(ctx());
}

}  // namespace reg
