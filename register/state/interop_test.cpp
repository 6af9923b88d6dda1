// The tables and index files the register creates, read by another dBase reader (a Perl module):
// the same fields, the same contents, index keys in order pointing at the right records. Skipped when the
// module is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/dbf/workspace.h"
#include "register/state/context.h"
#include "register/state/identity.h"
#include "register/state/tables.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"

namespace reg {
namespace {

namespace fs = std::filesystem;

// The first value of each line the script prints for KT1000 and KT5000 is the deletion flag that
// XBase's get_record puts before the named fields, 0 for a live record.
TEST(Interop, OwnTablesReadByAnotherDbaseReader) {
  // Runs perl with both modules loaded and an empty program, so a nonzero exit means a module is
  // not installed and the test is skipped rather than failed.
  if (std::system("perl -MXBase -MXBase::Index -e1 2>/dev/null") != 0) GTEST_SKIP() << "Perl XBase missing";
  testing_support::TempDir dir;
  std::string data = dir.file("DAT");
  fs::create_directories(data);
  reset_context();
  dbf::workspace().close_all();
  // Both the data path and the index path point into the temp folder, so every table and index
  // file lands where the script looks.
  shared::table_paths().CPATH_DA = shared::table_paths().CPATH_IN = data;
  ASSERT_TRUE(dbf::Table::create(data + "/KS1000.DBF", {{"KS04", 'N', 7, 0}}).ok());
  ctx().settings.NKASSE = 2;
  ASSERT_TRUE(DBFTEST());
  EXPECT_EQ(BONIDNR(true), 1);
  {
    std::unique_ptr<dbf::Table> t;
    ASSERT_TRUE(dbf::Table::open(data + "/KT5000.DBF", false, t).ok());
    ASSERT_TRUE(t->add_index(data + "/KT5001.NTX").ok());
    ASSERT_TRUE(t->add_index(data + "/KT5002.NTX").ok());
    // Records are appended as 30, 10, 20, so record numbers (1, 2, 3) differ from key order, and
    // the check of KT5001 proves the keys are sorted and point at the right records.
    for (int n : {30, 10, 20}) {
      ASSERT_TRUE(t->append().ok());
      // Only the record for 20 gets an empty KT00, so one record falls outside the condition
      // !Empty(KT00) stored in KT5002.
      t->put("KT00", xbase::Value(n == 20 ? "" : "OFFLINE"));
      t->put("KT01", xbase::Value(xbase::Date::from_ymd(2026, 12, 14)));
      t->put("KT04", xbase::Value(n));
      t->put("KT07", xbase::Value("Einlage B\x84" "ckerei"));
      // KT12 is n * 1.5, so record 0 (n = 30) reads 45 and record 2 (n = 20) reads 30.
      t->put("KT12", xbase::Value(n * 1.5));
      // The enclosing scope destroys the table before the script reads the files.
      ASSERT_TRUE(t->commit().ok());
    }
  }
  std::string script = dir.file("read.pl");
  std::ofstream(script) << R"PERL(
use XBase; use XBase::Index;
my ($data) = @ARGV;
my $t = XBase->new("$data/KT1000.DBF") or die XBase->errstr;
print "KT1000 ", join(",", map { $_ . ":" . $t->field_type($_) . $t->field_length($_) . "." . $t->field_decimal($_) } $t->field_names), "\n";
for my $i (0 .. $t->last_record) { my @r = $t->get_record($i, "KT04", "KT05", "KT11"); print "row $i: ", join("|", map { defined $_ ? $_ : "" } @r), "\n"; }
my $c = XBase->new("$data/KT5000.DBF") or die XBase->errstr;
for my $i (0 .. $c->last_record) { my @r = $c->get_record($i, "KT00", "KT01", "KT04", "KT07", "KT12"); print "cash $i: ", join("|", @r), "\n"; }
for my $ix (["KT5001", "N"]) {
  my $x = XBase::Index->new("$data/$ix->[0].NTX", type => $ix->[1]) or die XBase->errstr;
  $x->prepare_select; my @k;
  while (my ($k, $v) = $x->fetch) { $k =~ s/\s+$//; push @k, "$k=$v"; }
  print "$ix->[0] ", join(",", @k), "\n";
}
)PERL";
  // Standard error is merged into the output, so a die message from the script shows in any
  // failure text.
  std::string out = testing_support::run_command("perl " + script + " " + data + " 2>&1");
  EXPECT_NE(out.find("KT1000 KT00:C20.0,KT01:D8.0,KT02:C20.0,KT03:D8.0,KT04:N7.0,KT05:C38.0,KT06:C20.0,"
                     "KT07:C20.0,KT08:C20.0,KT09:N3.0,KT10:N3.0,KT11:M10.0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("row 0: 0||9999999 Barkunde|Vielen Dank f\x81r Ihren Einkauf\n"), std::string::npos) << out;
  EXPECT_NE(out.find("row 1: 0|1|9999999 Barkunde|Vielen Dank f\x81r Ihren Einkauf\n"), std::string::npos) << out;
  // The date reads back as eight digits, year, month and day, and record 2's empty KT00 reads as
  // an empty field.
  EXPECT_NE(out.find("cash 0: 0|OFFLINE|20261214|30|Einlage B\x84" "ckerei|45\n"), std::string::npos) << out;
  EXPECT_NE(out.find("cash 2: 0||20261214|20|Einlage B\x84" "ckerei|30\n"), std::string::npos) << out;
  // Key order with record numbers: 10 is record 2, 20 is record 3, 30 is record 1.
  EXPECT_NE(out.find("KT5001 10=2,20=3,30=1\n"), std::string::npos) << out;
  // That reader knows no index with a FOR condition; the stored texts are checked in the file itself:
  // key at offset 22, condition at 282, both NUL-terminated, as other programs read them.
  std::ifstream ntx(data + "/KT5002.NTX", std::ios::binary);
  std::string header(1024, '\0');
  // Only the first 1024 bytes are read, and c_str() plus an offset yields the text up to its NUL.
  ntx.read(header.data(), 1024);
  EXPECT_EQ(std::string(header.c_str() + 22), "KT00");
  EXPECT_EQ(std::string(header.c_str() + 282), "!Empty(KT00)");
  // Closes every table still held, including those opened by DBFTEST.
  dbf::workspace().close_all();
}

}  // namespace
}  // namespace reg
