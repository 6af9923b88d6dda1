#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/http/test_client.h"

namespace http {
namespace {

using test::exchange;

// Echoes what the server parsed: method, then the query or form parameters as "k=v;".
void echo(const Request& req, Response& res) {
  if (req.target.starts_with("/fault")) throw std::runtime_error("fault");
  res.content_type = "text/plain";
  res.body = req.method + " ";
  for (const auto& [k, v] : req.method == "POST" ? req.form : req.query) res.body += k + "=" + v + ";";
}

class ServerTest : public ::testing::Test {
 protected:
  void run(Options o, Handler h = echo) {
    o.address = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<Server>(o, std::move(h));
    server_->set_idle_task([this] { ++idle_; });
    server_->set_access_log([this](const Request& r, int status, size_t len) {
      std::lock_guard lock(log_mutex_);
      log_ += r.peer + " \"" + r.request_line + "\" " + std::to_string(status) + " " + std::to_string(len) + "\n";
    });
    ASSERT_TRUE(server_->start()) << server_->error();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  std::string log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::atomic<int> idle_{0};
  std::mutex log_mutex_;
  std::string log_;
};

TEST_F(ServerTest, AnswersRequestsAndRefusesWhatItCannotServe) {
  run(Options{});
  struct Case {
    std::string request;
    int status;
    std::string body;
    std::string connection;
  } cases[] = {
      {"GET /getdata.php?info=2&data=a%2Bb%3D+c&x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
       "GET info=2;data=a+b= c;x=;", "close"},
      {"GET /?a=%zz%4 HTTP/1.0\r\n\r\n", 200, "GET a=%zz%4;", "close"},
      {"POST /x?info=9 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=x\r\n"
       "Content-Length: 16\r\nConnection: close\r\n\r\ninfo=1&data=A%2B",
       200, "POST info=1;data=A+;", "close"},
      {"POST /x HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\ninfo=1", 200,
       "POST ", "close"},
      {"BREW /pot HTTP/1.1\r\n\r\n", 501, "", "close"},
      {"PUT /x HTTP/1.1\r\n\r\n", 501, "", "close"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "", "close"},
      {"GET / HTTP/1.x\r\n\r\n", 505, "", "close"},
      {"GET / HTXP/1.1\r\n\r\n", 400, "", "close"},
      {"garbage\r\n\r\n", 400, "", "close"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "", "close"},
      {"GET /fault HTTP/1.1\r\n\r\n", 500, "", "close"},
  };
  for (const auto& c : cases) {
    auto r = exchange(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.field("Connection"), c.connection) << c.request;
    EXPECT_EQ(r.field("Content-Length"), std::to_string(c.body.size())) << c.request;
    EXPECT_EQ(r.field("Date").size(), 29u) << c.request;
  }
  std::string l = log();
  EXPECT_NE(l.find("127.0.0.1 \"GET /getdata.php?info=2&data=a%2Bb%3D+c&x HTTP/1.1\" 200 26\n"), std::string::npos)
      << l;
  EXPECT_NE(l.find("\"garbage\" 400 0\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\"GET / HTTP/1.1\" 400 0\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\"BREW /pot HTTP/1.1\" 501 0\n"), std::string::npos) << l;
}

TEST_F(ServerTest, KeepsHttp11ConnectionsOpenAndAnswersHead) {
  run(Options{});
  int fd = test::connect_local(port());
  ASSERT_GE(fd, 0);
  std::string pending;
  ASSERT_TRUE(test::send_all(fd, "GET /?a=1 HTTP/1.1\r\nHost: h\r\n\r\nHEAD /?a=22 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto first = test::read_reply(fd, pending);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET a=1;");
  EXPECT_EQ(first.field("Connection"), "keep-alive");
  auto second = test::read_reply(fd, pending, true);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.field("Content-Length"), "10");  // the length of "HEAD a=22;", which is not sent
  ASSERT_TRUE(test::send_all(fd, "GET /?b=2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto third = test::read_reply(fd, pending);
  EXPECT_EQ(third.body, "GET b=2;");
  EXPECT_EQ(pending, "");  // HEAD sent no body
  EXPECT_TRUE(test::wait_closed(fd));
  ::close(fd);
}

TEST_F(ServerTest, ClosesConnectionsWhoseHeaderOrBodyStalls) {
  Options o;
  o.header_timeout = std::chrono::milliseconds(200);
  o.body_timeout = std::chrono::milliseconds(200);
  run(o);
  for (const char* partial : {"GET / HTTP/1.1\r\nHost:", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"}) {
    int fd = test::connect_local(port());
    ASSERT_TRUE(test::send_all(fd, partial));
    std::string pending;
    EXPECT_EQ(test::read_reply(fd, pending).status, 0) << partial;  // closed without a reply
    ::close(fd);
  }
  EXPECT_EQ(exchange(port(), "GET /?a=1 HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(ServerTest, GrowsWorkersWhileAllAreBusyUpToTheMaximum) {
  Options o;
  o.workers_start = 3;
  o.workers_max = 6;
  run(o);
  for (int i = 0; i < 200 && server_->worker_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->worker_count(), 3);
  std::vector<int> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(test::connect_local(port()));
    ASSERT_TRUE(test::send_all(stalled.back(), "GET / HTTP/1.1\r\n"));
  }
  // All six workers are now held; a seventh request waits until one of them is free again.
  std::atomic<int> status{0};
  std::thread late([&] { status = exchange(port(), "GET /?late=1 HTTP/1.0\r\n\r\n").status; });
  for (int i = 0; i < 200 && server_->worker_count() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->worker_count(), 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(status.load(), 0);
  ::close(stalled[0]);
  late.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(server_->worker_count(), 6);
  for (size_t i = 1; i < stalled.size(); ++i) ::close(stalled[i]);
}

TEST_F(ServerTest, RunsTheIdleTaskOnlyWithoutConnections) {
  Options o;
  o.accept_timeout = std::chrono::milliseconds(20);
  run(o);
  for (int i = 0; i < 500 && idle_ < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(idle_.load(), 3);
}

TEST_F(ServerTest, StopsFromInsideAHandlerAfterAnsweringIt) {
  Server* self = nullptr;
  run(Options{}, [&self](const Request& req, Response& res) {
    res.body = "bye";
    self->stop();
  });
  self = server_.get();
  auto r = exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.field("Connection"), "keep-alive");
  thread_.join();  // run() returned by itself
  EXPECT_EQ(test::connect_local(port()), -1);
}

TEST(ServerStart, FailsWhenThePortIsTaken) {
  Options o;
  o.address = "127.0.0.1";
  o.port = 0;
  Server first(o, echo);
  ASSERT_TRUE(first.start());
  o.port = first.port();
  Server second(o, echo);
  EXPECT_FALSE(second.start());
  EXPECT_NE(second.error(), "");
  o.address = "no address";
  Server third(o, echo);
  EXPECT_FALSE(third.start());
}

TEST(UrlDecode, DecodesPlusAndValidPercentSequences) {
  EXPECT_EQ(url_decode("a+b%41%4a%zz%4"), "a bAJ%zz%4");
  Fields f = parse_params("a=1&&b&c=x=y");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"c", "x=y"}));
}

}  // namespace
}  // namespace http
