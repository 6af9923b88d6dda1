/*
 * Tests the run-time error handler through its public calls: the trace that KASSE_OP scopes build,
 * the report text of error_report, the faults MYERROR survives, and the deaths where MYERROR, an
 * uncaught exception or a fatal signal writes the ".deb" report and ends with exit code 1. Each
 * death test creates its temporary folder in the parent but sets the program path inside the
 * child, so the child's report lands there and the parent reads it back once the child has ended.
 */
#include "shared/errorsys.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/system/paths.h"
#include "shared/testing/temp_dir.h"

namespace shared {
namespace {

using testing_support::slurp;

// raise_inner and raise_nested build the error two operations deep, so its captured trace holds
// POSKEY, then POSBROW, then the caller's frames.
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
  // KASSE_OP records the __LINE__ of its own line, one above this one, so the report must name
  // MAIN at exactly that line.
  int main_line = __LINE__ - 1;
  RuntimeError e = raise_nested();
  std::string r = error_report(e);
  std::string expected = "Runtime error\r\n\r\nGencode: 1\r\nDesc: Variable does not exist: CPOSX\r\n"
                         "Sub-system: 1003\r\n\r\nCall trace:\r\n\r\n";
  ASSERT_EQ(r.substr(0, expected.size()), expected);
  std::string trace = r.substr(expected.size());
  // The trace starts right after the blank line that follows "Call trace:", so the innermost frame
  // POSKEY must open it at offset 0.
  EXPECT_EQ(trace.find("POSKEY("), 0u) << trace;
  EXPECT_NE(trace.find(")\r\nPOSBROW("), std::string::npos);
  EXPECT_NE(trace.find("MAIN(" + std::to_string(main_line) + ")\r\n"), std::string::npos);
  // raise_nested has returned and its scopes have ended, so only this test's MAIN frame is left on
  // the thread.
  EXPECT_EQ(current_trace().size(), 1u);
}

TEST(ErrorSys, DescriptionFallsBackToErrorAndFileWinsOverOperation) {
  // An empty description is reported as "ERROR"; when both a file and an operation are given, the
  // file name follows the colon.
  EXPECT_NE(error_report(RuntimeError(9, 0, "")).find("Desc: ERROR\r\n"), std::string::npos);
  EXPECT_NE(error_report(RuntimeError(21, 1001, "Open error", "KS1000.DBF", "DBUSEAREA"))
                .find("Desc: Open error: KS1000.DBF\r\n"),
            std::string::npos);
}

TEST(ErrorSys, SurvivableFaultsAnswerWithoutReport) {
  testing_support::TempDir dir;
  sys::set_program_path(dir.file("kasse"));
  // The flag is cleared before each soft failure, so each check sees only what its own call set.
  set_network_error(false);
  // Division by zero answers 0 and leaves the network flag alone.
  EXPECT_EQ(MYERROR(RuntimeError(kGenZeroDiv, 1340, "Zero divisor")), xbase::Value(0));
  EXPECT_FALSE(network_error());
  EXPECT_EQ(MYERROR(RuntimeError(kGenOpen, 1001, "Open error", "KS1000.DBF", "", true)), xbase::Value(false));
  EXPECT_TRUE(network_error());
  set_network_error(false);
  EXPECT_EQ(MYERROR(RuntimeError(kGenAppendLock, 1024, "Append lock", "", "", true)), xbase::Value(false));
  EXPECT_TRUE(network_error());
  set_network_error(false);
  // None of the survivable faults writes a report, so no ".deb" file may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.file("kasse.deb")));
}

TEST(ErrorSysDeathTest, OtherFaultsWriteTheReportAndEndTheProgram) {
  testing_support::TempDir dir;
  std::string deb = dir.file("kasse.deb");
  // The same open failure without can_default is not survivable: the child writes the report and
  // exits with code 1.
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
          // The error is raised inside POSBUCH's scope on the new thread, and the report must show
          // that thread's trace.
          throw RuntimeError(2, 0, "Argument error", "", "+");
        }).join();
      },
      ::testing::ExitedWithCode(1), "");
  std::string report = slurp(deb);
  EXPECT_NE(report.find("Desc: Argument error: +\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("POSBUCH("), std::string::npos);
}

// Deep enough to run out of any stack; the volatile pad keeps every frame real.
volatile int g_stop_depth = 1 << 30;
// Each call adds a 512-byte frame and in practice never reaches g_stop_depth, so the stack runs
// out and SIGSEGV arrives with no stack left; the addition after the call keeps the call from
// becoming a jump.
int overflow(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_stop_depth) return pad[0];
  return overflow(depth + 1) + pad[0];
}

// A fatal signal writes the report (also when the stack is gone), runs the exit hook after it and ends
// with exit code 1.
TEST(ErrorSysDeathTest, FatalSignalsWriteTheReportAndEndTheProgram) {
  // The fault is a plain function pointer taken from a captureless lambda; desc holds the expected
  // Desc and Sub-system lines, where the Sub-system line carries the signal number.
  struct Case {
    const char* name;
    void (*fault)();
    const char* desc;
  } cases[] = {
      {"stack overflow", [] { overflow(0); }, "Desc: SIGSEGV\r\nSub-system: 11\r\n"},
      {"raised", [] { std::raise(SIGFPE); }, "Desc: SIGFPE\r\nSub-system: 8\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    std::string deb = dir.file("kasse.deb");
    // The hook writes this marker file in the child; finding "ran" in it shows the hook was run on
    // the signal path.
    std::string hook_mark = dir.file("hook");
    EXPECT_EXIT(
        {
          sys::set_program_path(dir.file("kasse"));
          ERRORSYS();
          set_fatal_exit_hook([&] { std::ofstream(hook_mark) << "ran"; });
          KASSE_OP("POSREK");
          c.fault();
        },
        ::testing::ExitedWithCode(1), "");
    std::string report = slurp(deb);
    // "dd.mm.yy hh:mm:ss " and then the report.
    ASSERT_GT(report.size(), 18u) << report;
    // The report opens with the 18-character stamp "dd.mm.yy hh:mm:ss ": '.' at index 2, a blank
    // at 8, ':' at 11.
    EXPECT_EQ(report[2], '.');
    EXPECT_EQ(report[8], ' ');
    EXPECT_EQ(report[11], ':');
    // A signal report always carries Gencode 0.
    EXPECT_EQ(report.substr(18, 33), "Runtime error\r\n\r\nGencode: 0\r\nDesc") << report;
    EXPECT_NE(report.find(c.desc), std::string::npos) << report;
    EXPECT_NE(report.find("Call trace:\r\n\r\nPOSREK("), std::string::npos) << report;
    // The report must end with the last frame's ")\r\n", with nothing after the trace.
    EXPECT_EQ(report.substr(report.size() - 3), ")\r\n");
    EXPECT_EQ(slurp(hook_mark), "ran");
  }
}

TEST(ErrorSys, DeepTracesKeepEveryFrame) {
  std::vector<std::unique_ptr<OpScope>> scopes;
  for (int i = 0; i < 300; ++i) scopes.push_back(std::make_unique<OpScope>("DEEP", i));
  // at() moves only the innermost scope: the front becomes 1000 while the next one keeps 298.
  scopes.back()->at(1000);
  auto trace = current_trace();
  ASSERT_EQ(trace.size(), 300u);
  EXPECT_EQ(trace.front().line, 1000);
  EXPECT_EQ(trace[1].line, 298);
  EXPECT_EQ(trace.back().line, 0);
  while (!scopes.empty()) scopes.pop_back();
  // Popping from the back ends the innermost scope first, as unwinding would, and leaves the
  // thread's trace empty.
  EXPECT_TRUE(current_trace().empty());
}

}  // namespace
}  // namespace shared
