#include "register/sales/scanner.h"

#include "platform/console/console.h"
#include "platform/serial/serial.h"
#include "register/state/context.h"
#include "register/state/text.h"
#include "shared/display_writer.h"
#include "shared/logs.h"
#include "shared/screen.h"

namespace reg {
namespace {

constexpr size_t kMaxCode = 256;

// Bytes received from the scanner and not yet typed.
std::string& pending() {
  static std::string p;
  return p;
}

// Types one collected code: blanks at both ends dropped, keys not yet handled discarded, a carriage return
// added when the code has none (a lone line feed left over from a CR LF ending is typed as it came).
void type_code(std::string code) {
  code = trim(code);
  if (code.empty()) return;
  bool printable = false;
  for (char c : code) printable |= static_cast<unsigned char>(c) >= 32;
  auto& c = console::con();
  c.clear_keys();
  c.type_text(code);
  if (code.find('\r') == std::string::npos && printable) c.push_key(console::kEnter);
}

}  // namespace

std::string display_text(std::string_view line1, std::string_view line2) {
  std::string text(line1.substr(0, 20));
  text.resize(20, ' ');
  text += line2.substr(0, 20);
  text.resize(40, ' ');
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return text;
}

bool EXTSCR(std::string_view line1, std::string_view line2) {
  const auto& s = ctx().settings;
  if (s.CSCREEN.empty()) return true;
  shared::display_post(s.CSCREEN,
                       {static_cast<int>(s.NBAUD), static_cast<int>(s.NDATA), static_cast<int>(s.NPARI),
                        static_cast<int>(s.NSTOP)},
                       display_text(line1, line2));
  return true;
}

bool EXTTXT(std::string_view text) {
  shared::display_post("COM4", {9600, 8, 0, 1}, std::string(text));
  return true;
}

std::string scanner_port_name(std::string_view bscan) {
  if (!bscan.empty() && bscan[0] == '/') return std::string(bscan);
  if (bscan.size() >= 4 && bscan.substr(0, 3) == "COM" && bscan[3] >= '1' && bscan[3] <= '9') {
    return "COM" + std::string(1, bscan[3]);
  }
  return "";
}

bool SCANEAN() {
  auto& g = ctx().reg;
  const auto& s = ctx().settings;
  if (s.CBSCAN.empty() || g.NBSCAN < 0) return true;
  if (g.NBSCAN == 0) {
    std::string name = scanner_port_name(s.CBSCAN);
    int port = name.empty() ? 0 : serial::open(name);
    if (port <= 0) {
      shared::ERRBUCH("Error open port:" + std::to_string(name.empty() ? 0 : serial::last_error()));
      g.NBSCAN = -1;  // off for the rest of the run
      return true;
    }
    if (!serial::init(port, {9600, 8, 0, 1})) {
      shared::ERRBUCH("Error init port:" + std::to_string(serial::last_error()));
      serial::close(port);
      g.NBSCAN = -1;
      return true;
    }
    g.NBSCAN = port;
  }
  std::string& got = pending();
  for (;;) {
    size_t cr = got.find('\r');
    if (cr != std::string::npos && cr < kMaxCode) {
      size_t end = cr + 1;
      if (end < got.size() && got[end] == '\n') ++end;
      std::string code = got.substr(0, end);
      got.erase(0, end);
      type_code(code);
      return true;
    }
    if (got.size() >= kMaxCode) {
      std::string code = got.substr(0, kMaxCode);
      got.erase(0, kMaxCode);
      type_code(code);
      return true;
    }
    char buf[kMaxCode];
    // Nothing begun: only look; a code begun: wait for its next piece up to the scanner's time-out.
    long n = serial::read(static_cast<int>(g.NBSCAN), buf, kMaxCode - got.size(),
                          got.empty() ? 0 : static_cast<int>(s.NTSCAN));
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (!got.empty()) {
      std::string code;
      code.swap(got);
      type_code(code);
    }
    return true;
  }
}

void scanner_close() {
  auto& g = ctx().reg;
  if (g.NBSCAN > 0) serial::close(static_cast<int>(g.NBSCAN));
  g.NBSCAN = 0;
  pending().clear();
}

}  // namespace reg
