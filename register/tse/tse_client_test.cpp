// The register's signing, headless: the request field codec, the Date header in zones on both sides of
// Greenwich, the check of a signing result, the TSE block's lines; the cash sale of the checkout signed
// through a local device folder and through the real signing service, each signature printed, journaled
// and verified by the openssl command line with the device's public key; the failures that must leave a
// logged, unsigned sale (service stopped, wrong Authorization prefix, malformed replies, a server that
// closes at once, the device folder removed mid-run, a journal that cannot take the row) while the
// register goes on; the transaction arrays of deposits, payouts, cards and delivery notes.
#include "register/tse/tse_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "orlimo/testing/harness.h"
#include "platform/console/console.h"
#include "platform/console/keys.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "platform/tse/driver.h"
#include "platform/tse/software_device.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/codepage.h"
#include "register/backoffice/sync.h"
#include "register/receipt/receipt.h"
#include "register/sales/checkout.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "register/testing/demo_register.h"
#include "register/tse/tse_block.h"
#include "shared/dbfopen.h"
#include "shared/logs.h"
#include "shared/serialize.h"
#include "shared/settings.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace reg {
namespace {

namespace fs = std::filesystem;
using tools::PrinterEvent;
using Kind = PrinterEvent::Kind;
using xbase::Value;

// ---------------------------------------------------------------------------------------------------------
// Pure parts.

TEST(UrlCodec, EncodesAndDecodesTheRequestField) {
  struct Case {
    std::string plain, encoded;
  };
  // Each pair is checked both ways, so every encoded form must decode back to its plain text; the
  // third pair has a control byte, 127 and a byte above 127.
  const std::vector<Case> cases = {
      {"ab+/c==", "ab%2B/c%3D%3D"},
      {"a b&c%d", "a+b%26c%25d"},
      {std::string("\x01\x7f\x81", 3), "%01%7F%81"},
      {"Kasse1", "Kasse1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URLENCODE(c.plain), c.encoded) << c.plain;
    EXPECT_EQ(URLDECODE(c.encoded), c.plain) << c.encoded;
  }
  EXPECT_EQ(URLDECODE("%4a%4A%zz%4"), "JJ%zz%4");  // either case; incomplete escapes stay
}

TEST(DateHeader, OffsetIsRightOnBothSidesOfGreenwich) {
  struct Case {
    const char* tz;
    const char* expected;
  };
  // 14 Dec 2026 12:00:00 UTC.
  const std::time_t t = 1797249600;
  // POSIX TZ offsets are written west-positive, so "CET-1" is one hour east and must print
  // "+0100"; "XST0:30" checks that an offset of under an hour west still gets the "-" sign.
  const std::vector<Case> cases = {
      {"UTC0", "Mon, 14 Dec 2026 12:00:00 +0000"},
      {"CET-1", "Mon, 14 Dec 2026 13:00:00 +0100"},
      {"NST3:30", "Mon, 14 Dec 2026 08:30:00 -0330"},
      {"XST0:30", "Mon, 14 Dec 2026 11:30:00 -0030"},
      {"EST5", "Mon, 14 Dec 2026 07:00:00 -0500"},
      {"IST-5:30", "Mon, 14 Dec 2026 17:30:00 +0530"},
  };
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // setenv alone does not change localtime_r's zone; tzset has to follow each change.
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(date_header(t), c.expected) << c.tz;
  }
  // The caller's TZ is restored, or removed when there was none, so later tests see the zone they
  // started with.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Builds the six values in the order check_signing_result expects.
Value result(Value id, Value tx, Value start, Value finish, Value counter, Value sig) {
  return Value::list({id, tx, start, finish, counter, sig});
}

TEST(SigningResultCheck, EachValueIsCheckedBeforeUse) {
  const Value good = result("SWTSE-0011223344AA", int64_t{12}, "20261214120000123", "20261214120000456",
                            int64_t{40000}, "MEUCIQ+/=");
  auto ok = check_signing_result(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->transaction, 12);
  EXPECT_EQ(ok->counter, 40000);
  EXPECT_EQ(ok->finish17, "20261214120000456");
  // Boundary values that must pass: a leap day in a leap year, 3.0 as a whole number, the top
  // counter 9999999999 and one-character id and signature.
  EXPECT_TRUE(check_signing_result(result("D", 3.0, "20240229235959999", "20240229235959999", 9999999999.0, "s")));
  struct Case {
    const char* why;
    Value v;
  };
  // Each case breaks exactly one rule, so a refusal can only come from that rule.
  const std::vector<Case> bad = {
      {"no list", Value("OK")},
      {"five values", Value::list({"D", 1, "20261214120000123", "20261214120000123", 1})},
      {"seven values", Value::list({"D", 1, "20261214120000123", "20261214120000123", 1, "s", 1})},
      {"id not text", result(1, 1, "20261214120000123", "20261214120000123", 1, "s")},
      {"id empty", result("", 1, "20261214120000123", "20261214120000123", 1, "s")},
      {"id too long", result(std::string(19, 'D'), 1, "20261214120000123", "20261214120000123", 1, "s")},
      {"id control byte", result("D\x1b", 1, "20261214120000123", "20261214120000123", 1, "s")},
      {"number as text", result("D", "1", "20261214120000123", "20261214120000123", 1, "s")},
      {"negative number", result("D", -1, "20261214120000123", "20261214120000123", 1, "s")},
      {"fraction", result("D", 1.5, "20261214120000123", "20261214120000123", 1, "s")},
      {"too wide", result("D", 1, "20261214120000123", "20261214120000123", 1e10, "s")},
      {"16-digit time", result("D", 1, "2026121412000012", "20261214120000123", 1, "s")},
      {"letter in time", result("D", 1, "2026121412000012x", "20261214120000123", 1, "s")},
      {"month 13", result("D", 1, "20261314120000123", "20261214120000123", 1, "s")},
      {"29 Feb 2026", result("D", 1, "20260229120000123", "20261214120000123", 1, "s")},
      {"hour 24", result("D", 1, "20261214240000123", "20261214120000123", 1, "s")},
      {"finish as number", result("D", 1, "20261214120000123", 2.0, 1, "s")},
      {"signature empty", result("D", 1, "20261214120000123", "20261214120000123", 1, "")},
      {"signature too long", result("D", 1, "20261214120000123", "20261214120000123", 1, std::string(201, 's'))},
      {"signature with CR", result("D", 1, "20261214120000123", "20261214120000123", 1, "s\r\n")},
      {"signature as list", result("D", 1, "20261214120000123", "20261214120000123", 1, Value::list())},
  };
  for (const auto& c : bad) EXPECT_FALSE(check_signing_result(c.v)) << c.why;
}

TEST(TseBlock, LinesAndSignaturePieces) {
  reset_context();
  ctx().reg.CIDNR = "0042";
  const std::string start = "2021-09-13T08:05:09", finish = "2021-09-13T08:05:10";
  auto lines = [&](const std::string& sig) { return tse_block_lines(start, finish, 17, 40000, sig, 3); };
  auto l = lines("ABCDEFGHIJK");
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], "START/ENDE  2021-09-13 08:05:09/08:05:10");
  EXPECT_EQ(l[1], "TRANSAKTION       17 SIGNATUR      40000");
  EXPECT_EQ(l[2], "SERIAL    QW00420003 PR\x9A" "FWERT ABCDEFGHIJ");
  EXPECT_EQ(l[3], "K");
  EXPECT_EQ(l[4], "");
  struct Case {
    size_t length;
    std::vector<std::string> pieces;
  };
  std::string sig;
  for (int i = 0; i < 200; ++i) sig += static_cast<char>('A' + i % 26);
  // Signature lengths 10, 11, 50 and 51 give no piece line, one piece of one character, one full
  // 40-character piece, and two pieces.
  const std::vector<Case> cases = {{10, {}}, {11, {sig.substr(10, 1)}}, {50, {sig.substr(10, 40)}},
                                   {51, {sig.substr(10, 40), sig.substr(50, 1)}}};
  for (const auto& c : cases) {
    // The field's trailing blanks are there as stored; they do not make pieces of their own.
    std::string field = sig.substr(0, c.length) + std::string(200 - c.length, ' ');
    // The signature is padded with blanks to the 200 characters of the stored field.
    auto got = lines(field);
    // Three text lines and the closing empty line are always there, plus one line per piece.
    ASSERT_EQ(got.size(), 4 + c.pieces.size()) << c.length;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      // A piece line is the field's 40-character slice as stored, trailing blanks included; only
      // its non-blank start is compared with the expected piece.
      std::string piece = field.substr(10 + 40 * i, 40);
      EXPECT_EQ(got[3 + i], piece) << c.length;
      EXPECT_EQ(piece.substr(0, c.pieces[i].size()), c.pieces[i]);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The register with its tables, printer and settings.

using testing_support::ScriptedUi;

// One KT8000 row: number KT00, device KT01, transaction KT02, start KT03, finish KT04, kind KT05,
// counter KT06, signature KT07, register KT08, mark KT09.
struct JournalRow {
  int64_t number = 0, transaction = 0, kind = 0, counter = 0, register_number = 0, mark = 0;
  std::string device, start, finish, signature;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A driver object left over from an earlier test would otherwise sign in this one.
    drop_tse_driver();
    ui_.printer = &printer_;
    ui_.longest_sleep = 0.01;
    // NPATH 2 makes every journal row get the mark 1.
    ASSERT_TRUE(testing_support::open_demo_register(
        dir_, {.ui = &ui_, .npath = 2, .printer = &printer_, .printer_as_cprint = true}, &folder_, &headless_));
    // The checkout's signing hooks are cleared and then routed to the real BONTSE and AUFTSE.
    checkout_seams() = {};
    checkout_seams().BONTSE = [] { BONTSE(); };
    checkout_seams().AUFTSE = [] { AUFTSE(); };
    ReceiptState& r = ctx().receipt;
    // With NARTBAR 999 this payment type makes each sale a cash sale.
    r.CPOSTYP = "999-Bar";
    r.CPOSLAG = "001-Laden";
    r.NPOSKUN = 9999999;
  }
  void TearDown() override {
    checkout_seams() = {};
    drop_tse_driver();
    dbf::workspace().close_all();
    shared::set_ui(nullptr);
  }

  void write_settings(const std::string& tse_lines) {
    // KASSE=1 makes the client id "Kasse1"; the given lines land in the [TSE] section.
    std::ofstream(dir_.file("kasse.ini"), std::ios::binary) << "[SYSTEM]\r\nKASSE=1\r\n[TSE]\r\n" << tse_lines;
  }
  // A local device folder that the register's own set-up path makes ready.
  std::string local_settings() {
    // The folder starts empty; ISTSE's set-up path makes it a device after the answer "Ja".
    device_ = dir_.file("DEVICE");
    fs::create_directory(device_);
    return "DEVICE=" + device_ + "\r\nPUK=123456\r\nADMINPIN=12345\r\nTIMEADMINPIN=54321\r\nSECRETKEY=SECRETKY\r\n";
  }

  // One line of 5 x 1.00 and one of 12.30: 17.30 at the full rate.
  void two_lines() {
    ReceiptState& r = ctx().receipt;
    r.NPOSNUM = BONIDNR(false);
    r.NARTBAR = 999;
    r.NARTEC = 2;
    r.APOS.clear();
    PosZeile p;
    p.article = tools::kFirstArticleId + 10;
    p.text = "Schrauben";
    p.quantity = 5;
    p.price_unit = 1;
    p.unit_price = 1.00;
    p.line_total = 5.00;
    p.vat_group = 1;
    r.APOS.push_back(p);
    p.article = tools::kFirstArticleId + 11;
    p.text = "Hammer";
    p.quantity = 1;
    p.unit_price = 12.30;
    p.line_total = 12.30;
    r.APOS.push_back(p);
    // ASUM[6], the amount to pay, and ASUM[7], the full-rate amount, are both 17.30, which gives
    // the signed values {1,1,17.30,0,0,0,0,17.30,0}.
    r.ASUM = {14.54, 0, 14.54, 2.76, 0, 17.30, 17.30, 0, 0};
  }
  // The cash sale of the checkout with 20.00 tendered; its receipt number. The register must come back
  // with a new, empty receipt and the receipt printed to its cut.
  int64_t cash_sale() {
    printer_.clear();
    two_lines();
    const int64_t number = ctx().receipt.NPOSNUM;
    ui_.answers = {1};  // "Kassenbon"
    // The tendered amount and both Enter keys are queued before POSF8, which reads them while it
    // runs.
    headless_->push_text("20.00");
    headless_->push_key(console::kEnter);
    headless_->push_key(console::kEnter);  // closes the change box
    EXPECT_TRUE(POSF8());
    // The cut is the last event of a printed receipt, so waiting for it means the whole receipt is
    // there to inspect.
    EXPECT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kCut; }, 10));
    // A new, empty receipt holds one line with article 0.
    EXPECT_EQ(ctx().receipt.APOS.size(), 1u);
    EXPECT_EQ(ctx().receipt.APOS[0].article, 0);
    EXPECT_EQ(BONIDNR(false), number + 1);  // the sale stays booked
    return number;
  }

  std::vector<JournalRow> journal() {
    std::unique_ptr<dbf::Table> t;
    EXPECT_TRUE(dbf::Table::open(folder_ + "/DATEN/KT8000.DBF", false, t).ok());
    std::vector<JournalRow> out;
    if (!t) return out;
    // Records are numbered from 1; deleted ones are skipped.
    for (uint32_t r = 1; r <= t->reccount(); ++r) {
      t->go_to(r);
      if (t->deleted()) continue;
      JournalRow j;
      j.number = t->get("KT00").as_integer();
      j.device = t->get("KT01").as_text();
      j.transaction = t->get("KT02").as_integer();
      j.start = t->get("KT03").as_text();
      j.finish = t->get("KT04").as_text();
      j.kind = t->get("KT05").as_integer();
      j.counter = t->get("KT06").as_integer();
      j.signature = t->get("KT07").as_text();
      j.register_number = t->get("KT08").as_integer();
      j.mark = t->get("KT09").as_integer();
      out.push_back(j);
    }
    return out;
  }

  std::vector<std::string> printed_texts() {
    return testing_support::printed_texts(printer_.events());
  }
  // The signature as the receipt shows it: the ten characters after "PRÜFWERT " and every piece line up to
  // the empty line that closes the block; "" when the receipt has no block.
  std::string printed_signature() {
    return testing_support::printed_signature(printed_texts());
  }
  static std::string log(const char* ext) { return testing_support::slurp(shared::log_file(ext)); }

  // The signed data of journal row `j`: the exact times come from the device's own journal line.
  std::string signed_data(const JournalRow& j, const std::string& device_folder, const std::vector<double>& values) {
    // The device's own journal holds the exact 17-digit times, which KT8000 keeps only to the
    // second.
    std::ifstream in(device_folder + "/" + tse::kJournalFile);
    std::string line;
    tse::SignedTransaction t;
    while (std::getline(in, line)) {
      // Only lines that start with the transaction number and a tab belong to this row; when
      // several match, the last one wins.
      if (line.rfind(std::to_string(j.transaction) + "\t", 0) != 0) continue;
      std::vector<std::string> f;
      size_t pos = 0;
      for (;;) {
        size_t tab = line.find('\t', pos);
        f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
        if (tab == std::string::npos) break;
        pos = tab + 1;
      }
      // Fields 4 and 5 (indexes 3 and 4) are the start and finish times; shorter lines are
      // ignored.
      if (f.size() < 5) continue;
      t.start17 = f[3];
      t.finish17 = f[4];
    }
    EXPECT_EQ(t.start17.size(), 17u) << "no device journal line for transaction " << j.transaction;
    // KT01 is blank-padded as stored, so the trailing blanks are cut before it is signed data
    // again.
    t.device_id = j.device.substr(0, j.device.find_last_not_of(' ') + 1);
    // The client id follows from KASSE=1 in the settings.
    t.client_id = "Kasse1";
    t.transaction = j.transaction;
    t.counter = j.counter;
    // The nine signed values exclude the document number.
    for (size_t i = 0; i < 9; ++i) t.values[i] = values[i];
    // The journal keeps the times to the second, as the device gave them.
    EXPECT_EQ(j.start.substr(0, 4) + j.start.substr(5, 2) + j.start.substr(8, 2) + j.start.substr(11, 2) +
                  j.start.substr(14, 2) + j.start.substr(17, 2),
              t.start17.substr(0, 14));
    // Rebuilds the bytes the device signed, for the openssl check.
    return tse::transaction_data(t);
  }
  // The openssl command line's verdict on `signature_b64` over `data` with the public key in `pem_file`.
  bool openssl_verifies(const std::string& pem_file, const std::string& data, const std::string& signature_b64) {
    // A signature that is not valid base64 fails at once; otherwise its DER bytes and the data go
    // to files for the openssl command.
    auto der = xbase::base64_decode(signature_b64);
    if (!der) return false;
    std::ofstream(dir_.file("data.bin"), std::ios::binary) << data;
    std::ofstream(dir_.file("sig.der"), std::ios::binary) << *der;
    // stderr is joined to the output so a failed verification is read as not "Verified OK".
    std::string out = testing_support::run_command("openssl dgst -sha256 -verify " + pem_file + " -signature " +
                                                   dir_.file("sig.der") + " " + dir_.file("data.bin") + " 2>&1");
    return contains(out, "Verified OK");
  }

  // The printed, journaled and verifiable signature of the sale `number`, its row the only one of that number.
  void expect_signed(int64_t number, const std::string& device_folder) {
    auto rows = journal();
    std::vector<JournalRow> mine;
    for (const auto& r : rows) {
      if (r.number == number) mine.push_back(r);
    }
    // Exactly one row per document: a second row would mean the sale was signed twice.
    ASSERT_EQ(mine.size(), 1u) << "journal rows of receipt " << number;
    const JournalRow& j = mine[0];
    EXPECT_EQ(j.kind, 1);
    EXPECT_EQ(j.register_number, 1);
    EXPECT_EQ(j.mark, 1);  // the back office reads the shared table itself
    // KT07 is blank-padded, so the trailing blanks are cut before comparing with the printed
    // signature.
    std::string sig = j.signature.substr(0, j.signature.find_last_not_of(' ') + 1);
    EXPECT_EQ(printed_signature(), sig);
    auto t = printed_texts();
    // The printed numbers are right-aligned: transaction 17 gets seven blanks to fill nine
    // columns, counter 40000 five blanks to fill ten.
    EXPECT_NE(std::find(t.begin(), t.end(), "TRANSAKTION" + std::string(9 - std::to_string(j.transaction).size(), ' ') +
                                                 std::to_string(j.transaction) + " SIGNATUR " +
                                                 std::string(10 - std::to_string(j.counter).size(), ' ') +
                                                 std::to_string(j.counter)),
              t.end());
    // The first nine ATSE values of two_lines' cash sale.
    const std::vector<double> values = {1, 1, 17.30, 0, 0, 0, 0, 17.30, 0};
    EXPECT_TRUE(openssl_verifies(device_folder + "/" + tse::kPublicKeyFile, signed_data(j, device_folder, values), sig));
  }
  size_t rows_of(int64_t number) {
    size_t n = 0;
    for (const auto& r : journal()) n += r.number == number;
    return n;
  }

  console::Headless* headless_ = nullptr;
  ScriptedUi ui_;
  testing_support::TempDir dir_;
  std::string folder_;
  std::string device_;
  tools::PrinterStandin printer_;
};

TEST_F(SigningTest, LocalDeviceSignsTheCashSaleAndARemovedDeviceLeavesTheNextUnsigned) {
  write_settings(local_settings());
  // The second button answers the set-up question for the new, empty device folder.
  ui_.answers = {2};  // "TSE Initialisieren?": "Ja"
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE) << log(".log");
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"TSE Initialisieren?"});
  // Set-up names the device with the "SWTSE-" prefix seen in its id.
  EXPECT_EQ(ctx().tse.CTSEID.rfind("SWTSE-", 0), 0u);
  EXPECT_TRUE(contains(log(".log"), "TSE " + ctx().tse.CTSEID + " Initialisiert"));
  EXPECT_TRUE(contains(log(".log"), "TSE Client Kasse1 RegisterNewClient"));
  ui_.alerts.clear();

  const int64_t first = cash_sale();
  expect_signed(first, device_);

  // The device goes away while the driver object lives: the next sale is booked, printed, unsigned.
  fs::remove_all(device_);
  const int64_t second = cash_sale();
  // No row for the sale after the device was removed: it stays booked and printed but unsigned.
  EXPECT_EQ(rows_of(second), 0u);
  EXPECT_EQ(printed_signature(), "");
  // The signing error log line has the receipt number, a blank and the fault text.
  EXPECT_TRUE(contains(log(".tse"), "ERROR TSE " + std::to_string(second) + " ")) << log(".tse");
  EXPECT_TRUE(contains(log(".log"), "ERROR TSE STACK_STARTFINISHTRANSACTION")) << log(".log");
  // The sale after the unsigned one gets the next number, so the register was not blocked.
  EXPECT_EQ(cash_sale(), second + 1);  // and it goes on
}

TEST_F(SigningTest, LocalStartUpFailuresShowTheirTexts) {
  // No device folder: no driver object.
  write_settings("DEVICE=" + dir_.file("missing") + "\r\n");
  // A missing folder yields no driver object, and only the driver error is shown.
  EXPECT_FALSE(ISTSE());
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR TSE DRIVER!"});
  // A new device left uninitialised ("Nein").
  write_settings(local_settings());
  ui_.alerts.clear();
  // The first button, "Nein", leaves the new device uninitialised.
  ui_.answers = {1};
  EXPECT_FALSE(ISTSE());
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"TSE Initialisieren?", "ERROR TSE UNINITIALIZED!"}));
  EXPECT_TRUE(contains(log(".log"), "ERROR TSE UNINITIALIZED!"));
  // CTSEID keeps the offline value, since ISTSE writes it only after every check passed.
  EXPECT_EQ(ctx().tse.CTSEID, "TSE-OFFLINE");
  // Wrong credentials for the self-test of a device set up with others.
  ui_.alerts.clear();
  ui_.answers = {2};
  // This run sets up the device with the right credentials; the next one tries it with others.
  ASSERT_TRUE(ISTSE());
  write_settings("DEVICE=" + device_ + "\r\nPUK=123456\r\nADMINPIN=99999\r\nTIMEADMINPIN=99999\r\nSECRETKEY=WRONGKEY\r\n");
  ui_.alerts.clear();
  EXPECT_FALSE(ISTSE());
  // Only one alert: the device is already initialised, so no set-up question comes before the
  // failure.
  ASSERT_EQ(ui_.alerts.size(), 1u);
  EXPECT_EQ(ui_.alerts[0].rfind("ERROR TSE ", 0), 0u) << ui_.alerts[0];
  EXPECT_EQ(ui_.alerts[0].back(), '!');
}

TEST_F(SigningTest, TransactionArraysOfEveryDocumentKind) {
  write_settings(local_settings());
  ui_.answers = {2};
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE);
  ReceiptState& r = ctx().receipt;
  r.NARTBAR = 999;
  r.NPOSNUM = 41;
  // ASUM[6] 11.90 to pay, ASUM[7] 10.00 at the full rate, ASUM[9] 1.90 untaxed.
  r.ASUM = {0, 0, 0, 0, 0, 11.90, 10.00, 0, 1.90};
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::vector<double> atse;
  };
  // Cash and card receipts differ only in where the amount to pay goes; deposit and payout carry
  // their own numbers 42 and 43.
  const std::vector<Case> cases = {
      {"cash receipt", [&] { r.CPOSTYP = "999-Bar"; return BONTSE(); }, {1, 1, 10, 0, 0, 0, 1.9, 11.9, 0, 41}},
      {"card receipt", [&] { r.CPOSTYP = "002-EC-Karte"; return BONTSE(); }, {1, 1, 10, 0, 0, 0, 1.9, 0, 11.9, 41}},
      {"delivery note", [&] { return AUFTSE(); }, {3, 2, 10, 0, 0, 0, 1.9, 0, 11.9, 41}},
      {"deposit", [&] { return EINTSE(42, 50.00); }, {1, 1, 0, 0, 0, 0, 50, 50, 0, 42}},
      {"payout", [&] { return AUSTSE(43, 20.00); }, {1, 1, 0, 0, 0, 0, -20, -20, 0, 43}},
  };
  size_t rows = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call()) << c.what;
    ASSERT_EQ(ctx().tse.ATSE.size(), 10u);
    for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(ctx().tse.ATSE[i], c.atse[i], 1e-9) << c.what << " element " << i + 1;
    auto j = journal();
    // Each call adds exactly one row, so rows counts the calls made so far.
    ASSERT_EQ(j.size(), ++rows) << c.what << log(".tse");
    // KT00 is ATSE[9] and KT05 is ATSE[0].
    EXPECT_EQ(j.back().number, static_cast<int64_t>(c.atse[9]));
    EXPECT_EQ(j.back().kind, static_cast<int64_t>(c.atse[0]));
    std::string sig = j.back().signature.substr(0, j.back().signature.find_last_not_of(' ') + 1);
    EXPECT_TRUE(openssl_verifies(device_ + "/" + tse::kPublicKeyFile, signed_data(j.back(), device_, c.atse), sig))
        << c.what;
  }
  // Without signing nothing at all happens.
  ctx().tse.LTSE = false;
  ctx().tse.ATSE.assign(10, 0.0);
  EXPECT_TRUE(EINTSE(44, 5));
  EXPECT_TRUE(AUSTSE(45, 5));
  // The zeros are untouched, which shows fill was never reached.
  EXPECT_EQ(ctx().tse.ATSE, std::vector<double>(10, 0.0));
  EXPECT_EQ(journal().size(), rows);
  EXPECT_EQ(log(".tse"), "");
}

TEST_F(SigningTest, AJournalThatCannotTakeTheRowKeepsTheSignatureInTheLog) {
  write_settings(local_settings());
  ui_.answers = {2};
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE);
  // Another program holds the journal's file lock: the append is refused after the device signed.
  {
    std::unique_ptr<dbf::Table> other;
    ASSERT_TRUE(dbf::Table::open(folder_ + "/DATEN/KT8000.DBF", false, other).ok());
    // The other handle's file lock refuses the append after the device has signed.
    ASSERT_TRUE(other->lock_file());
    ctx().tse.ATSE = {1, 1, 0, 0, 0, 0, 10, 10, 0, 8};
    EXPECT_FALSE(TSESAVE());
    // A refused journal row does not change the cash movement's result.
    EXPECT_TRUE(EINTSE(7, 10.0));  // the cash movement goes on all the same
  }
  EXPECT_EQ(journal().size(), 0u);
  // All six values of the signature: device id, numbers, the two times, the signature itself.
  std::string tse_log = log(".tse");
  // The first transaction of the fresh device is 1, so the entry begins with number 8, the device
  // id and "|1|".
  size_t at = tse_log.find("ERROR KT8000 8 " + ctx().tse.CTSEID + "|1|");
  ASSERT_NE(at, std::string::npos) << tse_log;
  std::string entry = tse_log.substr(at, tse_log.find("\r\n", at) - at);
  // Five separators mean all six values are in the entry.
  EXPECT_EQ(std::count(entry.begin(), entry.end(), '|'), 5) << entry;
  // The part after the last separator is the whole signature, well over 60 characters.
  EXPECT_GT(entry.size() - entry.rfind('|'), 60u) << entry;
  // The second refused row is transaction 2 of document 7.
  EXPECT_TRUE(contains(tse_log, "ERROR KT8000 7 " + ctx().tse.CTSEID + "|2|")) << tse_log;
  EXPECT_TRUE(contains(log(".log"), "ERROR KT8000 8"));
  // The journal cannot be opened at all: nothing is signed, the failure is on record.
  fs::remove(folder_ + "/INDEX/KT8002.NTX");
  // Closing every table makes the next open look for the removed index file.
  dbf::workspace().close_all();
  ctx().tse.ATSE = {1, 1, 0, 0, 0, 0, 10, 10, 0, 9};
  EXPECT_FALSE(TSESAVE());
  EXPECT_TRUE(contains(log(".tse"), "ERROR KT8000 9"));
  // The device journal holds no transaction with this array, so the device was never asked.
  EXPECT_FALSE(contains(testing_support::slurp(device_ + "/" + tse::kJournalFile), "\t;10;10;0;9\t"));
}

TEST_F(SigningTest, TseoutPrintsTheRowOfThisRegister) {
  {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(folder_ + "/DATEN/KT8000.DBF", false, t).ok());
    ASSERT_TRUE(t->add_index(folder_ + "/INDEX/KT8001.NTX").ok());
    ASSERT_TRUE(t->add_index(folder_ + "/INDEX/KT8002.NTX").ok());
    // Two rows for document 5, from register 2 and then register 1; only the row of register 1
    // (KASSE=1) may be printed.
    for (int64_t reg_no : {2, 1}) {
      ASSERT_TRUE(t->append().ok());
      t->put("KT00", Value(int64_t{5}));
      t->put("KT01", Value("DEV"));
      // Register 1's row has transaction 11 and counter 21, register 2's 12 and 22.
      t->put("KT02", Value(int64_t{10 + reg_no}));
      t->put("KT03", Value("2026-12-14T10:00:00"));
      t->put("KT04", Value("2026-12-14T10:00:01"));
      t->put("KT05", Value(int64_t{1}));
      t->put("KT06", Value(int64_t{20 + reg_no}));
      t->put("KT07", Value("SIGNATURE-OF-" + std::to_string(reg_no)));
      t->put("KT08", Value(reg_no));
      t->put("KT09", Value(int64_t{1}));
      ASSERT_TRUE(t->commit().ok());
    }
    ASSERT_TRUE(t->unlock_all().ok());
  }
  int port = printer_open();
  ASSERT_GT(port, 0);
  // Document 5 has a row of this register, so the block is printed and the call returns true.
  EXPECT_TRUE(TSEOUT(5, port));
  // Document 6 has no row, so false and nothing printed.
  EXPECT_FALSE(TSEOUT(6, port));
  printer_close(port, 0);
  ASSERT_TRUE(printer_.wait_for([](const PrinterEvent& e) { return e.kind == Kind::kText && e.text.rfind("TRANSAKTION", 0) == 0; }, 5));
  auto t = printed_texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "TRANSAKTION       11 SIGNATUR         21"), t.end());
  EXPECT_EQ(std::find(t.begin(), t.end(), "TRANSAKTION       12 SIGNATUR         22"), t.end());
}

TEST_F(SigningTest, TsesendUploadsWaitingRowsOnceAndMarksThem) {
  // NPATH 1 gives the rows the mark 0, so they wait for upload.
  ctx().paths.NPATH = 1;
  write_settings(local_settings());
  ui_.answers = {2};
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE);
  EINTSE(1, 5);
  AUSTSE(2, 6);
  std::vector<std::string> sent;
  bool accept = false;
  set_datsend_sender([&](const std::string& a) {
    sent.push_back(a);
    return accept;
  });
  // A refused request leaves both rows waiting, so the next call sends the same request again.
  EXPECT_FALSE(TSESEND());  // refused: both rows wait
  accept = true;
  EXPECT_TRUE(TSESEND());
  EXPECT_TRUE(TSESEND());  // nothing waits: no request
  set_datsend_sender(nullptr);
  ASSERT_EQ(sent.size(), 2u);
  // Both requests are identical because no row was marked in between.
  EXPECT_EQ(sent[0], sent[1]);
  const std::string prefix = "http://" + ctx().settings.CWSHOST + "/dat/data.html?type=993&wert=";
  ASSERT_EQ(sent[1].rfind(prefix, 0), 0u);
  // The wert value is base64 of a serialized list with one nine-value list per row; the second row
  // starts with 2, the payout's number.
  auto v = shared::deserialize_value(*xbase::base64_decode(sent[1].substr(prefix.size())));
  ASSERT_TRUE(v && v->is_list());
  ASSERT_EQ(v->as_list()->size(), 2u);
  EXPECT_EQ((*v->as_list())[0].as_list()->size(), 9u);
  EXPECT_EQ((*(*v->as_list())[1].as_list())[0].as_integer(), 2);
  // After the accepted upload every row is marked.
  for (const auto& r : journal()) EXPECT_EQ(r.mark, 1);
}

// ---------------------------------------------------------------------------------------------------------
// Through the signing service on its port.

// A stand-in for the service on the signing port: answers every request with `body`, or closes each
// connection at once when `body` is empty.
class FakeService {
 public:
  explicit FakeService(std::string body) : body_(std::move(body)) {
    // Waits until no service holds the signing port before binding it.
    orlimo::testing::Installation::wait_port_free();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(shared::kSigningPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ok_ stays false when the port cannot be bound, and no thread is started then.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~FakeService() {
    // The loop sees the stop flag within one 50 ms poll, so the join waits at most that plus a
    // connection in progress.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(m_);
    return heads_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short poll timeout is what lets the loop notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // With an empty body the connection is closed without a reply, so the register's transfer
      // fails.
      if (body_.empty()) {
        ::close(c);
        continue;
      }
      std::string head;
      char buf[4096];
      // Reads until the end of the request head; a stalled or closed client ends the read and the
      // partial head is recorded.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(m_);
        heads_.push_back(head);
      }
      // Content-Length and "Connection: close" let the client know where the body ends;
      // MSG_NOSIGNAL on the send keeps a client that already left from raising SIGPIPE.
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body_.size()) + "\r\n\r\n" + body_;
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  bool ok_ = false;
  // Atomic because the test thread writes it and the loop thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards heads_ between the loop thread and heads().
  std::mutex m_;
  std::vector<std::string> heads_;
};

std::string reply_with_data(const Value& data) {
  nlohmann::json j;
  // The value is serialized in CP850 and sent as UTF-8, which SIGORLIMO converts back.
  j["Data"] = xbase::cp850_to_utf8(shared::serialize_value(data));
  j["Result"] = "OK";
  return j.dump();
}

class ServiceTest : public SigningTest {
 protected:
  void SetUp() override {
    SigningTest::SetUp();
    // A HOST setting makes the register sign through the service.
    write_settings("HOST=127.0.0.1\r\n");
    ctx().settings.CTSHOST = "127.0.0.1";
    // NTSETYP 2 sends every signing through the service.
    ctx().tse.NTSETYP = 2;
  }
};

TEST_F(ServiceTest, CashSaleSignedThroughTheServiceThenEachFailureLeavesALoggedUnsignedSale) {
  orlimo::testing::Installation inst;
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.output();
  ctx().tse.LTSE = ISTSE();
  ASSERT_TRUE(ctx().tse.LTSE) << log(".log");
  // CTSEID comes from the Data of the service's info answer.
  EXPECT_EQ(ctx().tse.CTSEID, inst.device_id());
  EXPECT_TRUE(ui_.alerts.empty());

  const int64_t first = cash_sale();
  expect_signed(first, inst.device_folder());
  // The service logs the client and the document number of each signing.
  EXPECT_TRUE(contains(inst.service_log(), "SIG Kasse1 DAT " + std::to_string(first) + " OK"));
  ui_.alerts.clear();

  // A wrong Authorization prefix: refused by the service. The cashier is told once; the receipt says that
  // its signature is missing.
  write_settings("HOST=127.0.0.1\r\nAUTH=abc1:\r\n");
  const int64_t second = cash_sale();
  EXPECT_EQ(rows_of(second), 0u);
  EXPECT_EQ(printed_signature(), "");
  // The print question, then the signing alert once, on the first failure.
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Beleg drucken?", "Achtung TSE-Signatur fehlgeschlagen!"}));
  const auto texts = printed_texts();
  // The receipt states that its signature is missing.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "TSE-SIGNATUR FEHLT"), texts.end());
  ui_.alerts.clear();
  EXPECT_TRUE(contains(log(".tse"), "ERROR ORLIMO " + std::to_string(second)));
  EXPECT_TRUE(contains(log(".log"), "ERROR ORLIMO " + std::to_string(second)));
  EXPECT_TRUE(contains(inst.service_log(), "ERROR HTTP Kasse1"));

  // The service stopped.
  write_settings("HOST=127.0.0.1\r\n");
  // A stopped service refuses the connection, which is a logged failure like a refusal.
  inst.stop();
  const int64_t third = cash_sale();
  EXPECT_EQ(rows_of(third), 0u);
  EXPECT_TRUE(contains(log(".tse"), "ERROR ORLIMO " + std::to_string(third)));
  // Only the first sale's row exists so far.
  EXPECT_EQ(journal().size(), 1u);
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Beleg drucken?"});  // told once already
  ui_.alerts.clear();

  // The service back: signed again, and the cashier is told so once.
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready()) << inst.output();
  const int64_t fourth = cash_sale();
  expect_signed(fourth, inst.device_folder());
  // The first success after failures brings the single recovery alert.
  EXPECT_EQ(ui_.alerts, (std::vector<std::string>{"Beleg drucken?", "TSE-Signatur wieder in Ordnung!"}));
  ui_.alerts.clear();
  cash_sale();
  // A further success is silent, since the outcome did not flip.
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"Beleg drucken?"});
}

TEST_F(ServiceTest, MalformedRepliesAndAClosingServerAreLoggedFailures) {
  const Value good = Value::list({"SWTSE-0011223344AA", int64_t{3}, "20261214120000123", "20261214120000456",
                                  int64_t{3}, "MEUCIQDx"});
  struct Case {
    const char* what;
    std::string body;
  };
  // Each reply breaks a different step: transport, JSON parsing, Result, Data, or the check of the
  // six values.
  const std::vector<Case> cases = {
      {"closes at once", ""},
      {"no JSON", "<html>Fehler</html>"},
      {"JSON array", "[1,2]"},
      {"Data no serialized value", R"({"Data": "xyz", "Result": "OK"})"},
      {"Data a number", R"({"Data": 12, "Result": "OK"})"},
      {"no Data", R"({"Result": "OK"})"},
      {"Result a number", R"({"Data": "x", "Result": 1})"},
      {"five values", reply_with_data(Value::list({"D", 1, "20261214120000123", "20261214120000123", 1}))},
      {"16-digit time",
       reply_with_data(Value::list({"D", 1, "2026121412000012", "20261214120000123", 1, "MEUCIQDx"}))},
      {"signature too long",
       reply_with_data(Value::list({"D", 1, "20261214120000123", "20261214120000123", 1, std::string(201, 'A')}))},
      {"transaction as text",
       reply_with_data(Value::list({"D", "1", "20261214120000123", "20261214120000123", 1, "MEUCIQDx"}))},
  };
  ctx().tse.LTSE = true;
  int64_t number = 100;
  for (const auto& c : cases) {
    FakeService service(c.body);
    ASSERT_TRUE(service.ok());
    // A fresh document number per case keeps each log line apart.
    ctx().tse.ATSE = {1, 1, 10, 0, 0, 0, 0, 10, 0, static_cast<double>(++number)};
    EXPECT_FALSE(TSESAVE()) << c.what;
    EXPECT_TRUE(contains(log(".tse"), "ERROR ORLIMO " + std::to_string(number))) << c.what;
    EXPECT_TRUE(contains(log(".log"), "ERROR ORLIMO " + std::to_string(number))) << c.what;
  }
  // No failed case left a row.
  EXPECT_EQ(journal().size(), 0u);
  // A well-formed reply is journaled, and the request carried the register's header fields in order.
  FakeService service(reply_with_data(good));
  ctx().tse.ATSE = {1, 1, 10, 0, 0, 0, 0, 10, 0, 200};
  EXPECT_TRUE(TSESAVE());
  auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  // The 17-digit start time is journaled to the second in the dashed form.
  EXPECT_EQ(j[0].start, "2026-12-14T12:00:00");
  auto heads = service.heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& h = heads[0];
  EXPECT_EQ(h.rfind("GET /getdata.php?info=2&data=", 0), 0u) << h;
  // With no AUTH setting the Authorization value is the default prefix followed by "Kasse1".
  size_t ct = h.find("Content-Type: application/json\r\n"), date = h.find("Date: "),
         auth = h.find("Authorization: orl1:Kasse1\r\n");
  EXPECT_TRUE(ct != std::string::npos && ct < date && date < auth) << h;
  EXPECT_TRUE(contains(h, "User-Agent: Client (MSIE 6.0)\r\n")) << h;
}

TEST_F(ServiceTest, StartUpRefusalIsLoggedBeforeOffline) {
  {
    // A non-OK Result makes ISORLIMO log the service's text before ISTSE logs and shows the
    // offline error.
    FakeService service(R"({"Result": "ERROR LOCK Kasse1"})");
    EXPECT_FALSE(ISTSE());
  }
  std::string l = log(".log");
  size_t refusal = l.find("ERROR LOCK Kasse1"), offline = l.find("ERROR ORLIMO OFFLINE!");
  // The refusal has to come before the offline line in the log.
  EXPECT_TRUE(refusal != std::string::npos && refusal < offline) << l;
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR ORLIMO OFFLINE!"});
  // Nothing listens at all.
  ASSERT_TRUE(orlimo::testing::Installation::wait_port_free());
  ui_.alerts.clear();
  EXPECT_FALSE(ISTSE());
  EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR ORLIMO OFFLINE!"});
  // CTSEID keeps its offline value after a failed start-up check.
  EXPECT_EQ(ctx().tse.CTSEID, "TSE-OFFLINE");
}

TEST_F(ServiceTest, PresenceCheckReadsTheRunningProcesses) {
  // The program is not in the register's folder yet, so the check fails with no alert.
  EXPECT_FALSE(ORLIMO());  // not installed beside the register: silent
  EXPECT_TRUE(ui_.alerts.empty());
  // Copying the service program beside the register makes it count as installed.
  fs::copy_file(ORLIMO_EXE, dir_.file("orlimo"));
  orlimo::testing::Installation inst;
  inst.start("C");
  ASSERT_TRUE(inst.wait_ready());
  EXPECT_TRUE(ORLIMO());
  EXPECT_TRUE(ui_.alerts.empty());
  inst.stop();
  // Other engineers' services may run on this machine; without one the alert is shown and logged.
  bool others = contains(testing_support::run_command("ps -e -o comm="), "orlimo");
  if (!others) {
    EXPECT_FALSE(ORLIMO());
    EXPECT_EQ(ui_.alerts, std::vector<std::string>{"ERROR SERVICE ORLIMO"});
    EXPECT_TRUE(contains(log(".log"), "ERROR SERVICE ORLIMO"));
  }
}

}  // namespace
}  // namespace reg
