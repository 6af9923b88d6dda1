/*
 * Tests the four logs, with the program path pointed into a temporary folder: the time stamp and
 * CR LF of each entry, DEBBUCH's multi-line rule, the silent loss of an entry when the folder is
 * missing, and how log names follow an existing file and the upper-case setting.
 */
#include "shared/logs.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/system/paths.h"
#include "shared/testing/temp_dir.h"

namespace shared {
namespace {

using testing_support::slurp;

TEST(Logs, LinesCarryDateTimeAndCrLf) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  LOGBUCH("START | eins");
  LOGBUCH("zwei");
  TSEBUCH("tse");
  ERRBUCH("FILE ks1000");
  std::string log = slurp(dir.file("kasse.log"));
  // regex_match must match the whole file, so there are exactly these two entries, in this order.
  std::regex line(R"(\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d START \| eins\r\n\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d zwei\r\n)");
  EXPECT_TRUE(std::regex_match(log, line)) << log;
  EXPECT_NE(slurp(dir.file("kasse.tse")).find(" tse\r\n"), std::string::npos);
  EXPECT_NE(slurp(dir.file("kasse.err")).find(" FILE ks1000\r\n"), std::string::npos);
}

TEST(Logs, DebugLogTakesSeveralLinesAndAddsCrLfOnlyWhenMissing) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  DEBBUCH("Runtime error\r\n\r\nGencode: 1\r\n");
  DEBBUCH("ohne Ende");
  LOGBUCH("mit Ende\r\n");
  std::string deb = slurp(dir.file("kasse.deb"));
  // Both stamps are 18 characters; the second DEBBUCH entry is expected to carry the same stamp as
  // the first, and only it gets CR LF added.
  EXPECT_EQ(deb.substr(18), "Runtime error\r\n\r\nGencode: 1\r\n" + deb.substr(0, 18) + "ohne Ende\r\n");
  std::string log = slurp(dir.file("kasse.log"));
  // LOGBUCH is not multi-line, so it adds CR LF even after a text that already ends with one.
  EXPECT_EQ(log.substr(18), "mit Ende\r\n\r\n");
}

TEST(Logs, UnwritableLogLosesTheEntrySilently) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("missing-folder/kasse"));
  LOGBUCH("lost");
  // Writing a log never creates the missing folder.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-folder")));
}

TEST(Logs, ExistingFileIsFoundIgnoringCaseAndNewOnesAreUpperCased) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  std::ofstream(dir.file("KASSE.LOG")) << "";
  LOGBUCH("a");
  // The existing upper-case file is found, so no lower-case twin is created beside it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("kasse.log")));
  EXPECT_NE(slurp(dir.file("KASSE.LOG")).find(" a\r\n"), std::string::npos);
  sys::set_upper_case_names(true);
  ERRBUCH("b");
  sys::set_upper_case_names(false);
  EXPECT_TRUE(std::filesystem::exists(dir.file("KASSE.ERR")));
}

}  // namespace
}  // namespace shared
