// The register program itself at its start: a waiting program whose signature verifies against the key
// the settings name is installed before anything else happens and takes over the same terminal, in place
// of the register. Skipped when tmux is not installed.
#include <gtest/gtest.h>

#include <filesystem>

#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"

namespace {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spit;

TEST(UpdateRun, TheRegisterHandsItsTerminalToAWaitingSignedProgram) {
  if (!testing_support::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  testing_support::TempDir dir;
  const std::string program = dir.file("kasse");
  fs::copy_file(KASSE_PATH, program);
  // The publisher's key pair and a signed new program, made with the openssl lines a publisher uses.
  const std::string key = dir.file("publisher.key"), pub = dir.file("publisher.pub");
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + key + " 2>/dev/null").c_str()), 0);
  ASSERT_EQ(std::system(("openssl pkey -in " + key + " -pubout -out " + pub + " 2>/dev/null").c_str()), 0);
  const std::string fresh = "#!/bin/sh\nprintf 'NEUES PROGRAMM %s\\n' \"$#\"\nread x\n";
  spit(dir.file("kasse.upd"), fresh);
  // The release's manifest (version date and program hash) is what is signed; the waiting program carries
  // its version, tomorrow, later than the program copied today, as its date.
  const std::string upd = dir.file("kasse.upd"), manifest = dir.file("manifest");
  ASSERT_EQ(std::system(("touch -d 'tomorrow 12:00' " + upd + " && printf 'kasse %s %s\\n' \"$(date -d tomorrow +%Y%m%d)\" " +
                         "\"$(sha256sum " + upd + " | cut -d' ' -f1)\" > " + manifest +
                         " && openssl pkeyutl -sign -rawin -inkey " + key + " -in " + manifest + " -out " +
                         dir.file("kasse.sig") + " 2>/dev/null")
                            .c_str()),
            0);
  // The daily check is off (no DATE): only the waiting program counts. No DAT folder either: without the
  // update the start would end with "Fehler Programmdaten!".
  spit(dir.file("kasse.ini"), "[UPDATE]\r\nKEYFILE=" + pub + "\r\n");

  testing_support::TmuxSession t("update");
  ASSERT_TRUE(t.start(program));
  std::string screen = t.wait_for("NEUES PROGRAMM 0");
  EXPECT_NE(screen.find("NEUES PROGRAMM 0"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Fehler"), std::string::npos) << screen;
  t.send("Enter");
  EXPECT_TRUE(t.wait_gone());

  EXPECT_EQ(slurp(program), fresh);
  EXPECT_EQ(fs::file_size(dir.file("kasse.old")), fs::file_size(KASSE_PATH));
  EXPECT_FALSE(fs::exists(dir.file("kasse.upd")));
  EXPECT_FALSE(fs::exists(dir.file("kasse.sig")));
  EXPECT_NE(slurp(dir.file("kasse.log")).find(" UPDATE "), std::string::npos);
}

}  // namespace
