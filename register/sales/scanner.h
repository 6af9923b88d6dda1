// The register's two serial devices besides the printer: the customer pole display (two lines of 20
// characters, opened and closed for every update by its writer thread) and the barcode scanner, polled as an idle task while
// the register waits for keys, whose codes are typed into the key buffer as if the cashier typed them.
//
// The scanner port is opened at the first poll and stays open for the run, so bytes that arrive between
// polls wait in the device and are never lost. A code is complete at a carriage return (a line feed right
// behind it belongs to it), after NTSCAN milliseconds of silence, or at 256 bytes; pieces in between are
// joined, whatever their length. A setting that names no usable port is logged once in the ".err" log and
// the scanner stays off for the run. One thread (the user-interface thread).
#pragma once

#include <string>
#include <string_view>

namespace reg {

// Shows two lines on the customer display at CSCREEN: ESC "=" 0x02, ESC "@", then both lines padded or
// cut to 20 characters (bytes below 32 sent as blanks). The display's writer sends them in the background
// (shared/display_writer.h), so the call returns at once. A display that cannot be opened gets nothing.
// Always true.
bool EXTSCR(std::string_view line1, std::string_view line2);
// The same three writes with `text` on the fixed port COM4 at 9600 baud, 8N1. Always true.
bool EXTTXT(std::string_view text);
// The 40 bytes of the third display write.
std::string display_text(std::string_view line1, std::string_view line2);

// One poll of the scanner (the idle task registered when BSCAN is set). Always true.
bool SCANEAN();
// The device name the BSCAN setting addresses: a path ("/...") as it stands, "COMn" for "COM" followed by
// the digit n (1..9) in the fourth place; "" when it names no port.
std::string scanner_port_name(std::string_view bscan);
// Closes the scanner port and forgets received bytes, so that the next poll opens it anew (tests, end).
void scanner_close();

}  // namespace reg
