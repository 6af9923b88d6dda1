// The register program itself in a real terminal, on a demo back-office installation made by the demo
// generator, as the README's run command starts it. Skipped when tmux is not installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"

namespace {

namespace fs = std::filesystem;

TEST(TerminalRun, RegisterShowsItsScreenAndEndsOnEscJa) {
  if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TempDir dir;
  std::string qdn = dir.file("QDN");
  ASSERT_EQ(std::system((std::string(DEMO_DATA_PATH) + " --quiet --articles 50 " + qdn + " >/dev/null").c_str()), 0);
  fs::create_directories(qdn + "/KASSE");
  fs::copy_file(KASSE_PATH, qdn + "/KASSE/kasse");
  std::ofstream(qdn + "/KASSE/kasse.ini") << "[SYSTEM]\r\nKASSE=1\r\n";

  testing_support::TmuxSession t("register");
  ASSERT_TRUE(t.start(qdn + "/KASSE/kasse"));
  // No signing device is set up for this installation: the start-up says so and goes on.
  std::string alert = t.wait_for("ERROR TSE DRIVER!");
  ASSERT_NE(alert.find("ERROR TSE DRIVER!"), std::string::npos) << alert;
  t.send("Enter");
  // The bottom row is the last one the terminal draws.
  std::string screen = t.wait_for("┴─────────────────┘");
  EXPECT_NE(screen.find("│NUMMER       1│KUNDE 9999999 Barkunde"), std::string::npos) << screen;
  EXPECT_NE(screen.find("ZAHLART 999-Bar"), std::string::npos) << screen;
  EXPECT_NE(screen.find("└──────"), std::string::npos) << screen;
  EXPECT_TRUE(fs::exists(qdn + "/KASSE/kasse.RUN"));
  t.send("Escape");
  screen = t.wait_for("Kasse beenden?");
  ASSERT_NE(screen.find("Kasse beenden?"), std::string::npos) << screen;
  t.send("J");
  EXPECT_TRUE(t.wait_gone());
  const std::string log = testing_support::slurp(qdn + "/KASSE/KASSE.LOG");
  EXPECT_NE(log.find(" START |"), std::string::npos) << log;
  EXPECT_NE(log.find(" ENDE\r\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(qdn + "/KASSE/kasse.RUN"));
}

}  // namespace
