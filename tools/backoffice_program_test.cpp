// The back-office stand-in program of the demo: it listens on the port it is given and a download
// returns the files of every folder it was given, in one archive.
#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/xbase/base64.h"
#include "shared/testing/temp_dir.h"
#include "tools/backoffice_standin.h"

namespace {

// The probe is destroyed on return, which gives its port back so the program under test can bind
// it.
uint16_t free_port() {
  tools::BackofficeStandin probe;  // lets the system choose, then gives the port back
  return probe.port();
}

// Sends one HTTP GET to the loopback address and returns the raw reply, headers included;
// Connection: close makes the server end the stream, which ends the read loop, and a failed
// connect or send gives an empty string.
std::string get(uint16_t port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string rq = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, rq.data(), rq.size(), 0) == static_cast<ssize_t>(rq.size())) {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(BackofficeProgram, ServesTheFilesOfEveryFolderOnTheGivenPort) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.file("DATEN"));
  std::filesystem::create_directories(dir.file("INDEX"));
  std::ofstream(dir.file("DATEN/LA1000.DBF")) << "table";
  std::ofstream(dir.file("INDEX/LA1004.NTX")) << "index";
  const uint16_t port = free_port();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  // In the child, standard output goes into the pipe so the test can read what the program prints
  // line by line; exit code 127 means the exec failed.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(KASSE_BACKOFFICE_PATH, "kasse-backoffice", std::to_string(port).c_str(), dir.file("DATEN").c_str(),
            dir.file("INDEX").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* lines = ::fdopen(out[0], "r");
  char line[256] = {};
  // The first line shows that the program is listening before any request is sent, and that it
  // took the given port.
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line), "listening on 127.0.0.1:" + std::to_string(port) + "\n");

  // Type 998 is an upload and is answered with OK whatever its payload.
  EXPECT_NE(get(port, "/dat/data.html?type=998&wert=abc").find("{\"wert\":\"OK\"}"), std::string::npos);
  const std::string reply = get(port, "/dat/data.html?type=999&wert=x&code=y");
  const size_t start = reply.find("{\"wert\":\"");
  ASSERT_NE(start, std::string::npos) << reply;
  // The base64 zip lies between the quote that ends the 9 characters of {"wert":" and the last
  // quote of the reply; names in a zip are stored uncompressed, so finding both shows that both
  // folders went into one archive.
  auto zip = xbase::base64_decode(reply.substr(start + 9, reply.rfind('"') - start - 9));
  ASSERT_TRUE(zip);
  EXPECT_NE(zip->find("LA1000.DBF"), std::string::npos);
  EXPECT_NE(zip->find("LA1004.NTX"), std::string::npos);
  // Request lines come out in order, so the first one after the listening line is the upload's: 3
  // characters from wert=abc and none from code.
  ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
  EXPECT_EQ(std::string(line), "type 998 payload 3 characters\n");

  ::kill(pid, SIGTERM);
  // SIGTERM sets the program's stop flag, so it leaves its loop and returns 0 instead of dying by
  // the signal.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(lines);
}

// The demo serves its installation's tables through links in the stand-in's folder: the archive carries
// what they lead to.
TEST(BackofficeProgram, AFolderOfLinksIsServedWithTheFilesTheyLeadTo) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir.file("DATEN"));
  std::filesystem::create_directories(dir.file("BACKOFFICE"));
  std::ofstream(dir.file("DATEN/LA1000.DBF")) << "the article table";
  std::filesystem::create_symlink(dir.file("DATEN/LA1000.DBF"), dir.file("BACKOFFICE/LA1000.DBF"));
  // zip_folder is called directly, without the program, on a folder that holds only a link.
  const std::string zip = tools::BackofficeStandin::zip_folder(dir.file("BACKOFFICE"));
  std::map<std::string, std::string> files;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  ASSERT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  // Each entry's bytes go into a map under its name, so the check compares what the link leads to,
  // not just the name.
  for (archive_entry* e; archive_read_next_header(a, &e) == ARCHIVE_OK;) {
    std::string bytes;
    char buf[4096];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    files[archive_entry_pathname(e)] = bytes;
  }
  archive_read_free(a);
  EXPECT_EQ(files["LA1000.DBF"], "the article table");
}

}  // namespace
