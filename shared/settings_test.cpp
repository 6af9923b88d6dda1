#include "shared/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/system/paths.h"
#include "shared/testing/temp_dir.h"

namespace shared {
namespace {

using testing_support::slurp;
using testing_support::spit;

using xbase::Value;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys::set_program_path(dir.file("kasse"));
    ini = dir.file("kasse.ini");
  }
  testing_support::TempDir dir;
  std::string ini;
};

TEST_F(SettingsTest, ReadsTakeTheDefaultsType) {
  spit(ini,
       "[system]\r\nKasse=3\r\nPrice = 12abc \r\nRate=19.5\r\nEmpty=\r\nBlank=   \r\n"
       "Day=20210913\r\nOld=13.09.21\r\nName=\"Laden Nord\"\r\n");
  EXPECT_EQ(settings_file(), ini);
  Value v = GETINI("SYSTEM", "KASSE", 1);
  EXPECT_TRUE(v.is_integer());
  EXPECT_EQ(v, Value(3));
  EXPECT_EQ(GETINI("SYSTEM", "PRICE", 0), Value(12));
  EXPECT_TRUE(GETINI("SYSTEM", "RATE", 0).is_float());
  EXPECT_EQ(GETINI("SYSTEM", "RATE", 0), Value(19.5));
  EXPECT_EQ(GETINI("SYSTEM", "NAME", ""), Value("Laden Nord"));
  EXPECT_EQ(GETINI("SYSTEM", "EMPTY", 7), Value(7));
  EXPECT_EQ(GETINI("SYSTEM", "BLANK", "x"), Value("x"));
  EXPECT_EQ(GETINI("SYSTEM", "DAY", xbase::Date{}), Value(xbase::Date::from_ymd(2021, 9, 13)));
  EXPECT_TRUE(GETINI("SYSTEM", "OLD", xbase::Date{}).is_date());
  EXPECT_TRUE(GETINI("SYSTEM", "OLD", xbase::Date{}).as_date().empty());
  EXPECT_EQ(GETINI("SYSTEM", "NAME"), Value("Laden Nord"));
  EXPECT_EQ(GETINI("SYSTEM", "MISSING"), Value(""));
  EXPECT_EQ(GETINI("ONLINE", "KASSE", 1), Value(1));
}

// An administrator may keep the settings elsewhere and link them beside the program: they are read through
// the link (a write replaces the link by a file of its own, never writing through it).
TEST_F(SettingsTest, ASettingsFileThatIsALinkIsRead) {
  testing_support::TempDir elsewhere;
  const std::string shared_ini = elsewhere.file("shop.ini");
  spit(shared_ini, "[SYSTEM]\r\nKASSE=4\r\n");
  ASSERT_EQ(::symlink(shared_ini.c_str(), ini.c_str()), 0);
  EXPECT_EQ(GETINI("SYSTEM", "KASSE", 1), Value(4));
  EXPECT_EQ(settings_problem(ini), "");
  SETINI("SYSTEM", "PREIS", Value(2));
  EXPECT_EQ(slurp(shared_ini), "[SYSTEM]\r\nKASSE=4\r\n");
  EXPECT_EQ(GETINI("SYSTEM", "KASSE", 1), Value(4));
  EXPECT_EQ(GETINI("SYSTEM", "PREIS", 1), Value(2));
}

TEST_F(SettingsTest, AbsentFileGivesDefaults) {
  Value v = GETINI("SYSTEM", "KASSE", 1);
  EXPECT_TRUE(v.is_integer());
  EXPECT_EQ(v, Value(1));
  EXPECT_EQ(GETINISTR("SYSTEM", std::string("X"), std::string("d"), ini), "d");
}

TEST_F(SettingsTest, ADamagedFileIsNamedWithItsLineAndAMissingOneIsNone) {
  struct Case {
    std::string what;
    std::string text;
    int line;  // 0: sound
  };
  const std::vector<Case> cases = {
      {"sections, keys, comments and blank lines", "; kasse\r\n\r\n[SYSTEM]\r\nKASSE=3\r\n  \r\n[ONLINE]\nHOST=\n", 0},
      {"a section without keys", "[SYSTEM]", 0},
      {"empty", "", 1},
      {"only blank lines", "\r\n  \r\n", 1},
      {"keys without a section", "KASSE=3\r\nDEBUG=2\r\n", 1},
      {"a key before the first section", "; kasse\r\nKASSE=3\r\n[SYSTEM]\r\nKASSE=3\r\n", 2},
      {"a line that is no key", "[SYSTEM]\r\nKASSE=3\r\nKASSE 3\r\n", 3},
      {"an open section header", "[SYSTEM]\r\n[ONLINE\r\nHOST=x\r\n", 2},
      {"garbage", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), 1},
      {"a NUL byte in a value", std::string("[SYSTEM]\r\nKASSE=3\0\r\n", 20), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    spit(ini, c.text);
    const std::string problem = settings_problem(ini);
    if (c.line == 0) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_EQ(problem.rfind(ini + " line " + std::to_string(c.line) + ":", 0), 0u) << problem;
    }
  }
  EXPECT_EQ(settings_problem(dir.file("missing.ini")), "");
}

// Something in the settings file's place that is no file that can be read gives the defaults on every
// read, as a missing file does; settings_unreadable tells the two apart, so that a program that cannot do
// with defaults names the file. A FIFO is not waited on for a writer.
TEST_F(SettingsTest, AFileThatCannotBeReadIsToldFromAMissingOne) {
  testing_support::TempDir elsewhere;
  spit(elsewhere.file("shop.ini"), "[SYSTEM]\r\nKASSE=4\r\n");
  struct Case {
    std::string kind;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"file", false},  {"link to a file", false}, {"missing", false},         {"folder", true},
      {"fifo", true},   {"dangling link", true},   {"link to a folder", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    std::filesystem::remove_all(ini);
    if (c.kind == "file") spit(ini, "[SYSTEM]\r\nKASSE=4\r\n");
    if (c.kind == "link to a file") std::filesystem::create_symlink(elsewhere.file("shop.ini"), ini);
    if (c.kind == "folder") std::filesystem::create_directory(ini);
    if (c.kind == "fifo") ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0);
    if (c.kind == "dangling link") std::filesystem::create_symlink(elsewhere.file("gone.ini"), ini);
    if (c.kind == "link to a folder") std::filesystem::create_symlink(elsewhere.path(), ini);
    EXPECT_EQ(settings_unreadable(ini), c.unreadable);
    const bool read = c.kind == "file" || c.kind == "link to a file";
    EXPECT_EQ(GETINI("SYSTEM", "KASSE", 1), Value(read ? 4 : 1));
  }
}

// A file the program may not read. Root reads every file whatever its permissions, so a test run as root
// asks from a child process that runs as another user.
TEST_F(SettingsTest, AFileWithoutReadPermissionCannotBeRead) {
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  const std::string open_ini = dir.file("open.ini");
  spit(ini, "[SYSTEM]\r\nKASSE=4\r\n");
  spit(open_ini, "[SYSTEM]\r\nKASSE=4\r\n");
  ASSERT_EQ(::chmod(ini.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(open_ini.c_str(), 0644), 0);
  // 0: as expected; 1: the closed file was taken as readable; 2: the open one as unreadable.
  auto check = [&] {
    if (!settings_unreadable(ini) || !(GETINI("SYSTEM", "KASSE", 1, ini) == Value(1))) return 1;
    if (settings_unreadable(open_ini) || !(GETINI("SYSTEM", "KASSE", 1, open_ini) == Value(4))) return 2;
    return 0;
  };
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(ini.c_str(), 0), 0);
    EXPECT_EQ(check(), 0);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::access(dir.path().c_str(), X_OK) != 0) ::_exit(4);  // the temporary folder lies out of its reach
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "another user cannot reach " << dir.path();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SettingsTest, LongValuesAreCutOnReading) {
  std::string long_value(3000, 'v');
  SETINI("SYSTEM", "LONG", long_value);
  EXPECT_EQ(GETINI("SYSTEM", "LONG", "").as_text(), std::string(2047, 'v'));
  EXPECT_NE(slurp(ini).find(long_value), std::string::npos);  // stored whole
}

TEST_F(SettingsTest, WritesKeepEveryOtherLine) {
  std::string original =
      "; comment\r\ngarbage before sections\r\n[SYSTEM]\r\nKASSE=2\r\n\xff\xfe binary\x01 line\r\n"
      "no equals sign\r\n\r\n[ONLINE]\r\nHOST=1.2.3.4:80\r\n";
  spit(ini, original);
  SETINI("online", "date", xbase::Date::from_ymd(2026, 12, 14));
  SETINI("SYSTEM", "KASSE", 5);
  SETINI("UPDATE", "DATE", xbase::Date::from_ymd(2026, 1, 2));
  SETINI("SYSTEM", "RATE", 7.5);
  EXPECT_EQ(slurp(ini),
            "; comment\r\ngarbage before sections\r\n[SYSTEM]\r\nKASSE=5\r\n\xff\xfe binary\x01 line\r\n"
            "no equals sign\r\nRATE=7.5\r\n\r\n[ONLINE]\r\nHOST=1.2.3.4:80\r\ndate=20261214\r\n"
            "[UPDATE]\r\nDATE=20260102\r\n");
  EXPECT_EQ(GETINI("ONLINE", "DATE", xbase::Date{}), Value(xbase::Date::from_ymd(2026, 12, 14)));
  SETINI("X", "NEWLINE", "a\r\nKASSE=9");
  EXPECT_EQ(GETINI("SYSTEM", "KASSE", 1), Value(5));
  EXPECT_EQ(GETINI("X", "NEWLINE", "").as_text(), "a  KASSE=9");
  // Removing a key and a section.
  SETINISTR("SYSTEM", std::string("RATE"), std::nullopt, ini);
  SETINISTR("UPDATE", std::nullopt, std::nullopt, ini);
  std::string now = slurp(ini);
  EXPECT_EQ(now.find("RATE="), std::string::npos);
  EXPECT_EQ(now.find("[UPDATE]"), std::string::npos);
  EXPECT_EQ(GETINISTR("SYSTEM", std::nullopt, std::nullopt, ini), std::string("KASSE\0", 6));
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenStaysUnchanged) {
  std::string readonly_dir = dir.file("ro");
  std::filesystem::create_directory(readonly_dir);
  std::string file = readonly_dir + "/kasse.ini";
  spit(file, "[SYSTEM]\nKASSE=2\n");
  std::filesystem::permissions(readonly_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  SETINI("SYSTEM", "KASSE", 3, file);
  std::filesystem::permissions(readonly_dir, std::filesystem::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_EQ(slurp(file), "[SYSTEM]\nKASSE=2\n");
  }
  // A folder that does not exist: nothing is created and nothing is reported.
  SETINI("SYSTEM", "KASSE", 3, dir.file("missing/kasse.ini"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

// A lock file that is not a regular file of its own stops every write: the settings file and whatever the
// link leads to stay as they were, and the error log names the lock file once, not once per write.
TEST_F(SettingsTest, ALockFileThatIsNoFileOfItsOwnIsNamedOnceInTheErrorLog) {
  const std::string victim = dir.file("victim"), bytes(30000, 'v');
  spit(victim, bytes);
  for (const std::string kind : {"fifo", "link", "folder"}) {
    SCOPED_TRACE(kind);
    const std::string file = dir.file(kind + ".ini"), lock = file + ".lck";
    spit(file, "[ONLINE]\r\nDATUM=01.01.26\r\n");
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
    }
    if (kind == "link") std::filesystem::create_symlink(victim, lock);
    if (kind == "folder") std::filesystem::create_directory(lock);
    const auto before = testing_support::files_below(dir.path(), {"kasse.err"});
    SETINISTR("ONLINE", "DATUM", "16.12.26", file);
    SETINI("ONLINE", "DATE", 3, file);
    EXPECT_EQ(testing_support::changed_files(before, testing_support::files_below(dir.path(), {"kasse.err"})),
              std::vector<std::string>{});
    EXPECT_TRUE(slurp(victim) == bytes) << "the file behind the link changed";
    const std::string errors = slurp(dir.file("kasse.err"));
    const std::string line = " " + lock + " ERROR\r\n";
    const size_t at = errors.find(line);
    EXPECT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(line, at + 1), std::string::npos) << errors;
  }
}

TEST_F(SettingsTest, LineEndingsOfTheFileAreKept) {
  spit(ini, "[SYSTEM]\nKASSE=2\n");
  SETINI("SYSTEM", "PRINT", "COM1");
  EXPECT_EQ(slurp(ini), "[SYSTEM]\nKASSE=2\nPRINT=COM1\n");
  spit(ini, "[SYSTEM]\nKASSE=2");  // no line end at the end
  SETINI("SYSTEM", "PRINT", "COM1");
  EXPECT_EQ(slurp(ini), "[SYSTEM]\nKASSE=2\nPRINT=COM1\n");
}

// Two processes writing different keys at the same time: each write reads the file, changes its line and
// renames a new file over it, so without a lock between the processes one would drop the other's keys.
TEST_F(SettingsTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kKeys = 100;
  spit(ini, "[SYSTEM]\r\nKASSE=1\r\n");
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      const char* section = p == 0 ? "SYSTEM" : "ONLINE";
      for (int k = 0; k < kKeys; ++k) {
        SETINISTR(section, std::string(1, static_cast<char>('A' + p)) + std::to_string(k), std::to_string(k), ini);
      }
      ::_exit(0);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  int kept = 0;
  for (int p = 0; p < 2; ++p) {
    const char* section = p == 0 ? "SYSTEM" : "ONLINE";
    for (int k = 0; k < kKeys; ++k) {
      std::string key = std::string(1, static_cast<char>('A' + p)) + std::to_string(k);
      kept += GETINISTR(section, key, std::nullopt, ini) == std::to_string(k);
    }
  }
  EXPECT_EQ(kept, 2 * kKeys);
  EXPECT_EQ(GETINI("SYSTEM", "KASSE", 0), Value(1));
}

}  // namespace
}  // namespace shared
