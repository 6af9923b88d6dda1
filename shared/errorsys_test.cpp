#include "shared/errorsys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/system/paths.h"
#include "shared/testing/temp_dir.h"

namespace shared {
namespace {

using testing_support::slurp;

RuntimeError raise_inner() {
  KASSE_OP("POSKEY");
  return RuntimeError(1, 1003, "Variable does not exist", "", "CPOSX");
}

RuntimeError raise_nested() {
  KASSE_OP("POSBROW");
  return raise_inner();
}

TEST(ErrorSys, ReportCarriesTheTraceInnermostFirst) {
  KASSE_OP("MAIN");
  int main_line = __LINE__ - 1;
  RuntimeError e = raise_nested();
  std::string r = error_report(e);
  std::string expected = "Runtime error\r\n\r\nGencode: 1\r\nDesc: Variable does not exist: CPOSX\r\n"
                         "Sub-system: 1003\r\n\r\nCall trace:\r\n\r\n";
  ASSERT_EQ(r.substr(0, expected.size()), expected);
  std::string trace = r.substr(expected.size());
  EXPECT_EQ(trace.find("POSKEY("), 0u) << trace;
  EXPECT_NE(trace.find(")\r\nPOSBROW("), std::string::npos);
  EXPECT_NE(trace.find("MAIN(" + std::to_string(main_line) + ")\r\n"), std::string::npos);
  EXPECT_EQ(current_trace().size(), 1u);
}

TEST(ErrorSys, DescriptionFallsBackToErrorAndFileWinsOverOperation) {
  EXPECT_NE(error_report(RuntimeError(9, 0, "")).find("Desc: ERROR\r\n"), std::string::npos);
  EXPECT_NE(error_report(RuntimeError(21, 1001, "Open error", "KS1000.DBF", "DBUSEAREA"))
                .find("Desc: Open error: KS1000.DBF\r\n"),
            std::string::npos);
}

TEST(ErrorSys, SurvivableFaultsAnswerWithoutReport) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  set_network_error(false);
  EXPECT_EQ(MYERROR(RuntimeError(kGenZeroDiv, 1340, "Zero divisor")), xbase::Value(0));
  EXPECT_FALSE(network_error());
  EXPECT_EQ(MYERROR(RuntimeError(kGenOpen, 1001, "Open error", "KS1000.DBF", "", true)), xbase::Value(false));
  EXPECT_TRUE(network_error());
  set_network_error(false);
  EXPECT_EQ(MYERROR(RuntimeError(kGenAppendLock, 1024, "Append lock", "", "", true)), xbase::Value(false));
  EXPECT_TRUE(network_error());
  set_network_error(false);
  EXPECT_FALSE(std::filesystem::exists(dir.file("kasse.deb")));
}

TEST(ErrorSysDeathTest, OtherFaultsWriteTheReportAndEndTheProgram) {
  testing_support::TempDir dir;
  std::string deb = dir.file("kasse.deb");
  EXPECT_EXIT(
      {
        sys::set_program_path(dir.file("kasse"));
        KASSE_OP("BONSAVE");
        MYERROR(RuntimeError(kGenOpen, 1001, "Open error", "KT2000.DBF", "", false));
      },
      ::testing::ExitedWithCode(1), "");
  std::string report = slurp(deb);
  EXPECT_NE(report.find("Gencode: 21\r\nDesc: Open error: KT2000.DBF\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("BONSAVE("), std::string::npos);
}

TEST(ErrorSysDeathTest, UncaughtFaultEndsThroughTheHandler) {
  testing_support::TempDir dir;
  std::string deb = dir.file("kasse.deb");
  EXPECT_EXIT(
      {
        sys::set_program_path(dir.file("kasse"));
        ERRORSYS();
        // An exception leaving a thread's function reaches the terminate handler, as an uncaught one does.
        std::thread([] {
          KASSE_OP("POSBUCH");
          throw RuntimeError(2, 0, "Argument error", "", "+");
        }).join();
      },
      ::testing::ExitedWithCode(1), "");
  std::string report = slurp(deb);
  EXPECT_NE(report.find("Desc: Argument error: +\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("POSBUCH("), std::string::npos);
}

}  // namespace
}  // namespace shared
