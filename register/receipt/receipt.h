// The receipt printer: the ESC/POS commands the register sends, the port cycle every printed document
// follows (open the port CPORT with the line settings, drop waiting output, send through OUT2CHR, pause,
// close), and the documents of the receipt roll and the journal: the customer receipt (EXTBON), the
// journal line (EXTJOURNAL), the drawer pulse (EXTKASSE), the stored-order ticket (EXTARC); with the
// company lines (DATFIRMA) and the receipt's address (BONKUNDE) they print.
// Texts taken from tables and entries are sent without control bytes (bytes below 32 and 127 become
// blanks), so a stray byte in a name cannot command the printer. Text is code page 850.
// A port that cannot be opened prints nothing and tells nobody; the callers go on. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reg {

namespace esc {
inline constexpr std::string_view kSelectPrinter = "\x1b=\x01";
inline constexpr std::string_view kSelectDisplay = "\x1b=\x02";
inline constexpr std::string_view kInitialise = "\x1b@";
inline constexpr std::string_view kJournalStation = "\x1b" "c0\x01";
inline constexpr std::string_view kReceiptStation = "\x1b" "c0\x02";
inline constexpr std::string_view kSlipStation = "\x1b" "c0\x04";
inline constexpr std::string_view kPaperSensor = "\x1bv";
inline constexpr std::string_view kMode0 = std::string_view("\x1b!\x00", 3);
inline constexpr std::string_view kMode1 = "\x1b!\x01";
inline constexpr std::string_view kDoubleHeight = "\x1b!\x10";
inline constexpr std::string_view kAlignLeft = std::string_view("\x1b" "a\x00", 3);
inline constexpr std::string_view kAlignCentre = "\x1b" "a\x01";
inline constexpr std::string_view kFeed10 = "\x1b" "d\x0a";
inline constexpr std::string_view kFeed8 = "\x1b" "d\x08";
inline constexpr std::string_view kCut = "\x1bi";
inline constexpr std::string_view kDrawerPulse = std::string_view("\x1bp\x00\x32\x32", 5);
inline constexpr std::string_view kFormFeed = "\x0c";
inline constexpr std::string_view kPrinterStatus = "\x10\x04\x01";
inline constexpr std::string_view kSlipStatus = "\x10\x04\x05";
}  // namespace esc

// A text from a table or an entry made fit for the printer: bytes below 32 and 127 become blanks.
std::string printable(std::string_view text);
// Word wrap: a line breaks after the last word that fits in `width`; a longer word is split. CR LF (or
// LF) in the text start a new line. Lines come back without padding.
std::vector<std::string> wrap_text(std::string_view text, size_t width);
// An amount with two decimals right-aligned in `width` characters.
std::string amount_text(double value, int width = 10);
// A quantity: whole numbers without decimals, others with their two decimals.
std::string quantity_text(double value);

// The port cycle's open: the port number (see serial.h) with the settings applied and waiting output
// dropped, or 0 when it cannot be opened. For a `document` the message line says kPrintingHint until
// printer_close (the drawer pulse is none).
int printer_open(bool document = true);
// The whole row 24 while a document goes to the printer.
inline constexpr std::string_view kPrintingHint =
    " BELEG WIRD GEDRUCKT ...                                                        ";
// Pauses `seconds` (idle tasks run), then closes the port (nothing for 0) and takes the hint away.
void printer_close(int port, double seconds);
// The close wait of the receipt-roll and slip documents by the number of positions.
double close_wait(size_t positions);

// Nine texts: company name 1, name 2, street, postcode and city, phone, fax, tax number, VAT id, e-mail.
std::vector<std::string> DATFIRMA();
// Empty, or five texts: name 1, name 2, street, postcode, city.
std::vector<std::string> BONKUNDE();

bool EXTBON();
bool EXTJOURNAL();
bool EXTKASSE();
bool EXTARC(int64_t order_number);

}  // namespace reg
