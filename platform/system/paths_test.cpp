// The file helpers the program opens its own files with: a link, a FIFO or a folder in a file's place is
// refused at once and never written through.
#include "platform/system/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/testing/temp_dir.h"

namespace sys {
namespace {

namespace fs = std::filesystem;

class OwnFileTest : public ::testing::Test {
 protected:
  // A file elsewhere that a link planted in the program's place leads to.
  void SetUp() override { testing_support::spit(victim_, std::string(30000, 'v')); }
  void TearDown() override { EXPECT_EQ(testing_support::slurp(victim_), std::string(30000, 'v')); }

  // Puts `kind` at `path`: "link" to the victim, "dangling link", "fifo" or "folder".
  void plant(const std::string& kind, const std::string& path) {
    if (kind == "link") fs::create_symlink(victim_, path);
    if (kind == "dangling link") fs::create_symlink(dir_.file("nowhere"), path);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
    if (kind == "folder") fs::create_directory(path);
  }

  testing_support::TempDir dir_;
  const std::string victim_ = dir_.file("victim");
};

TEST_F(OwnFileTest, SomethingElseInTheFilesPlaceIsRefusedAtOnceAndNamedForeign) {
  const std::vector<int> flags = {O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC};
  for (const char* kind : {"link", "dangling link", "fifo", "folder"}) {
    for (int f : flags) {
      SCOPED_TRACE(std::string(kind) + " flags " + std::to_string(f));
      const std::string path = dir_.file("kasse.p02");
      plant(kind, path);
      bool foreign = false;
      // Returns at once: a FIFO opened to be read would otherwise wait for a writer for ever.
      const int fd = open_own_file(path, f, 0644, &foreign);
      EXPECT_LT(fd, 0);
      if (fd >= 0) ::close(fd);
      EXPECT_TRUE(foreign);
      std::string text;
      EXPECT_FALSE(read_file(path, text));
      fs::remove(path);
    }
  }
  EXPECT_FALSE(fs::exists(dir_.file("nowhere")));
}

TEST_F(OwnFileTest, ARegularFileOrNoneIsOpenedAsAsked) {
  const std::string path = dir_.file("kasse.RUN");
  bool foreign = true;
  int fd = open_own_file(path, O_RDONLY, 0644, &foreign);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(foreign);  // missing, nothing foreign
  testing_support::spit(path, "old contents");
  fd = open_own_file(path, O_RDWR | O_CREAT | O_TRUNC, 0644, &foreign);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(foreign);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  EXPECT_EQ(testing_support::slurp(path), "x");
  std::string text;
  EXPECT_TRUE(read_file(path, text));
  EXPECT_EQ(text, "x");
  // A file the operator names may be a link, and is read through it when asked.
  fs::create_symlink(path, dir_.file("named"));
  EXPECT_FALSE(read_file(dir_.file("named"), text));
  EXPECT_TRUE(read_file(dir_.file("named"), text, SIZE_MAX, true));
  EXPECT_EQ(text, "x");
}

// A link planted under the temporary name the old writer used, and a link at the file's own name: the
// write replaces the link with the file and leads nothing elsewhere.
TEST_F(OwnFileTest, AnAtomicWriteNeverWritesThroughALink) {
  const std::string path = dir_.file("kasse.ini");
  fs::create_symlink(victim_, path + ".tmp" + std::to_string(::getpid()));
  fs::create_symlink(victim_, path);
  ASSERT_TRUE(write_file_atomic(path, "[ONLINE]\r\n"));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(testing_support::slurp(path), "[ONLINE]\r\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kasse.ini", "kasse.ini.tmp" + std::to_string(::getpid()), "victim"}));
}

}  // namespace
}  // namespace sys
