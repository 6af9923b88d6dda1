#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/test_client.h"

namespace http {
namespace {

using test::exchange;

// Echoes what the server parsed: method, then the query or form parameters as "k=v;".
void echo(const Request& req, Response& res) {
  // Paths beginning "/fault" throw, to check that a throwing handler gives 500 while the server
  // goes on.
  if (req.target.starts_with("/fault")) throw std::runtime_error("fault");
  res.content_type = "text/plain";
  res.body = req.method + " ";
  // POST echoes the form and ignores the query, so a POST whose body is not form-encoded echoes
  // only "POST ".
  for (const auto& [k, v] : req.method == "POST" ? req.form : req.query) res.body += k + "=" + v + ";";
}

// A handler that holds every request until the gate opens, and counts the requests that entered it.
class Gate {
 public:
  Handler handler() {
    // Each call counts itself as entered before it blocks, so wait_entered(n) returns only once n
    // calls are inside handlers at the same time, each holding a worker.
    return [this](const Request& req, Response& res) {
      std::unique_lock lock(m_);
      ++entered_;
      // Wakes wait_entered, which shares this condition variable with the calls waiting for open_.
      cv_.notify_all();
      // Once opened, the gate stays open and later calls pass straight through.
      cv_.wait(lock, [&] { return open_; });
      echo(req, res);
    };
  }
  // Blocks the test thread until at least n handler calls have entered; there is no time-out, so a
  // server that never runs n handlers at once hangs the test.
  void wait_entered(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // entered_ and open_ are read and written only under m_.
  int entered_ = 0;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  // Address and port are forced so that tests run on loopback and never clash over a port; the
  // port actually bound is read back through port().
  void run(Options o, Handler h = echo) {
    o.address = "127.0.0.1";
    o.port = 0;
    server_ = std::make_unique<Server>(o, std::move(h));
    // Runs on the listening thread; it is atomic because tests read it from their own thread.
    server_->set_idle_task([this] { ++idle_; });
    server_->set_access_log([this](const Request& r, int status, size_t len) {
      std::lock_guard lock(log_mutex_);
      // One line per request, as peer "request line" status length, which the tests search with
      // find().
      log_ += r.peer + " \"" + r.request_line + "\" " + std::to_string(status) + " " + std::to_string(len) + "\n";
    });
    // On failure error() is printed and thread_ is never started, so TearDown has nothing to join.
    ASSERT_TRUE(server_->start()) << server_->error();
    // run() blocks until stop(), so it gets its own thread while the test body acts as the client.
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    // Tests that joined thread_ themselves leave it unjoinable here.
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
    // A new connection for each case, so a case that makes the server close its connection cannot
    // affect the next.
    auto r = exchange(port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    // Every case expects "close": it is HTTP/1.0, asks for "Connection: close", or gets an error
    // status.
    EXPECT_EQ(r.field("Connection"), c.connection) << c.request;
    // Content-Length is sent for errors too, as 0 with an empty body.
    EXPECT_EQ(r.field("Content-Length"), std::to_string(c.body.size())) << c.request;
    // 29 is the length of the fixed-width HTTP date, as in "Sun, 06 Nov 1994 08:49:37 GMT".
    EXPECT_EQ(r.field("Date").size(), 29u) << c.request;
  }
  std::string l = log();
  // 26 is the echoed body's length: "GET " 4, "info=2;" 7, "data=a+b= c;" 12 and "x=;" 3.
  EXPECT_NE(l.find("127.0.0.1 \"GET /getdata.php?info=2&data=a%2Bb%3D+c&x HTTP/1.1\" 200 26\n"), std::string::npos)
      << l;
  EXPECT_NE(l.find("\"garbage\" 400 0\n"), std::string::npos) << l;
  // The request with "No colon here" is logged by its request line although its header failed,
  // with status 400 and length 0.
  EXPECT_NE(l.find("\"GET / HTTP/1.1\" 400 0\n"), std::string::npos) << l;
  EXPECT_NE(l.find("\"BREW /pot HTTP/1.1\" 501 0\n"), std::string::npos) << l;
}

TEST_F(ServerTest, KeepsHttp11ConnectionsOpenAndAnswersHead) {
  run(Options{});
  int fd = test::connect_local(port());
  ASSERT_GE(fd, 0);
  std::string pending;
  // Both requests go out in one send, so the server has to split pipelined requests itself.
  ASSERT_TRUE(test::send_all(fd, "GET /?a=1 HTTP/1.1\r\nHost: h\r\n\r\nHEAD /?a=22 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // pending keeps the bytes read past one reply for the next read_reply call.
  auto first = test::read_reply(fd, pending);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET a=1;");
  EXPECT_EQ(first.field("Connection"), "keep-alive");
  // head_only makes read_reply take no body bytes despite the Content-Length field.
  auto second = test::read_reply(fd, pending, true);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.field("Content-Length"), "10");  // the length of "HEAD a=22;", which is not sent
  ASSERT_TRUE(test::send_all(fd, "GET /?b=2 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto third = test::read_reply(fd, pending);
  EXPECT_EQ(third.body, "GET b=2;");
  // Body bytes sent after the HEAD reply would still be in pending here.
  EXPECT_EQ(pending, "");  // HEAD sent no body
  EXPECT_TRUE(test::wait_closed(fd));
  ::close(fd);
}

TEST_F(ServerTest, ClosesConnectionsWhoseHeaderOrBodyStalls) {
  Options o;
  // Short time-outs keep the test quick; each partial request waits out its 200 ms before the
  // server closes it.
  o.header_timeout = std::chrono::milliseconds(200);
  o.body_timeout = std::chrono::milliseconds(200);
  run(o);
  // One header cut off inside a field, and one body that sends 3 of its 10 announced bytes.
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
  Gate gate;
  run(o, gate.handler());
  // Workers start asynchronously; up to 200 polls of 10 ms wait for the first three.
  for (int i = 0; i < 200 && server_->worker_count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->worker_count(), 3);
  std::vector<std::thread> held;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    // HTTP/1.0, so each connection ends after one reply; answered counts only replies with status
    // 200.
    held.emplace_back([&] { answered += exchange(port(), "GET /?held=1 HTTP/1.0\r\n\r\n").status == 200; });
  }
  // Six handlers can be inside the gate at once only if the pool grew from three to six.
  gate.wait_entered(6);
  // All six workers are now held by their handlers; a seventh request waits until one of them is free.
  std::atomic<int> status{0};
  std::thread late([&] { status = exchange(port(), "GET /?late=1 HTTP/1.0\r\n\r\n").status; });
  // 100 ms for the server to read the seventh request; with six the maximum and all six held, no
  // worker may be added and no reply may come.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_->worker_count(), 6);
  EXPECT_EQ(status.load(), 0);
  gate.open();
  late.join();
  for (auto& t : held) t.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_EQ(answered.load(), 6);
  // Workers left idle after the gate opens are not ended, so the count stays at its maximum.
  EXPECT_EQ(server_->worker_count(), 6);
}

TEST_F(ServerTest, IdleAndStalledConnectionsHoldNoWorker) {
  Options o;
  o.workers_start = 1;
  o.workers_max = 2;
  run(o);
  // Silent connections, half headers, bodies shorter than their Content-Length, chunked bodies without
  // their end, and kept-alive connections after one request: none of them may take a worker.
  std::vector<int> open;
  // Taken in turn, this gives fifty connections of each kind: silent, half header, short body,
  // unfinished chunked body.
  const char* partials[] = {"", "GET / HTTP/1.1\r\nHost:", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
                            "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"};
  for (int i = 0; i < 200; ++i) {
    int fd = test::connect_local(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, partials[i % 4]));
    open.push_back(fd);
  }
  for (int i = 0; i < 20; ++i) {
    int fd = test::connect_local(port());
    std::string pending;
    ASSERT_TRUE(test::send_all(fd, "GET /?k=1 HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(test::read_reply(fd, pending).status, 200);
    open.push_back(fd);
  }
  // Fifty full requests must each be answered by at most two workers while 220 connections stay
  // open.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(exchange(port(), "GET /?a=1 HTTP/1.0\r\n\r\n").body, "GET a=1;") << i;
  EXPECT_LE(server_->worker_count(), 2);
  for (int fd : open) ::close(fd);
}

TEST_F(ServerTest, AnswersEveryLimitOfTheParserWithAnError) {
  Options o;
  // A small body limit, so bodies and chunks of a few thousand bytes exceed it.
  o.body_limit = 1000;
  run(o);
  // The chunked body itself is 3 bytes; only the trailer field after the last chunk is oversized.
  std::string big_trailer = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: " +
                            std::string(70000, 'a') + "\r\n\r\n";
  std::string big_header = "GET / HTTP/1.1\r\nX-H: " + std::string(70000, 'b') + "\r\n\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\n";
  // Each field is short; only their number is meant to hit a limit.
  for (int i = 0; i < 3000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      {"trailer field of 70000 bytes", big_trailer, 400},
      {"header field of 70000 bytes", big_header, 400},
      {"3000 header fields", many_fields, 400},
      {"body beyond the limit", "POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'c'), 400},
      {"chunk beyond the limit", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
                                     std::string(0x2000, 'd') + "\r\n0\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"request line of 70000 bytes", "GET /" + std::string(70000, 'e') + " HTTP/1.1\r\n\r\n", 400},
      {"chunked body with a small trailer", "POST /?t=1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
                                            "0\r\nX-T: 1\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(port(), c.request).status, c.status) << c.name;
  }
  EXPECT_EQ(exchange(port(), "GET /?a=1 HTTP/1.0\r\n\r\n").status, 200);  // still serving
}

TEST_F(ServerTest, AnyTransferCodingButALoneChunkedIsRefusedAndWhatFollowsIsNoRequest) {
  std::atomic<int> handled{0};
  // handled counts the calls that reach the handler; refused requests must never raise it.
  run(Options{}, [&](const Request& req, Response& res) {
    ++handled;
    echo(req, res);
  });
  const std::string second = "GET /?second=1 HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string name, coding;
    bool with_length;
  } cases[] = {
      {"unknown coding", "Transfer-Encoding: xchunked\r\n", true},
      {"unknown coding without length", "Transfer-Encoding: xchunked\r\n", false},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", true},
      {"identity, then chunked", "Transfer-Encoding: identity, chunked\r\n", true},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", true},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = handled;
    int fd = test::connect_local(port());
    ASSERT_GE(fd, 0);
    // After the header comes "0\r\n\r\n", a complete empty chunked body, and then a second full
    // request that must not be served.
    ASSERT_TRUE(test::send_all(fd, "POST /?first=1 HTTP/1.1\r\nHost: h\r\n" + c.coding +
                                       (c.with_length ? "Content-Length: 0\r\n" : "") + "\r\n0\r\n\r\n" + second));
    std::string pending;
    test::Reply r = test::read_reply(fd, pending);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.field("Connection"), "close");
    // Nothing after the refused request is read as a request of its own.
    EXPECT_EQ(test::read_reply(fd, pending).status, 0);
    ::close(fd);
    EXPECT_EQ(handled, before);
  }
  // The access log has no line for the second request either.
  EXPECT_EQ(log().find("second=1"), std::string::npos) << log();
  // A lone chunked, in any case, is the one coding taken.
  auto r = test::exchange(port(), "POST /?t=1 HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
                                  "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  // 1, since each case above was refused before it reached the handler.
  EXPECT_EQ(handled, 1);
}

TEST_F(ServerTest, AnswersWith503WhenTheQueueIsFull) {
  Options o;
  o.workers_start = 1;
  o.workers_max = 1;
  // One worker and one queue slot make the counts exact: one request in work, one waiting, the
  // rest refused.
  o.queue_limit = 1;
  Gate gate;
  run(o, gate.handler());
  std::atomic<int> first{0};
  std::thread t1([&] { first = exchange(port(), "GET /?n=1 HTTP/1.0\r\n\r\n").status; });
  gate.wait_entered(1);  // the one worker is held
  // Of three more requests one waits in the queue; the queue is then full for the other two.
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    fds.push_back(test::connect_local(port()));
    ASSERT_TRUE(test::send_all(fds.back(), "GET /?n=2 HTTP/1.0\r\n\r\n"));
  }
  // Gives the I/O thread time to read all three requests while the worker is still held; opening
  // earlier could free the queue slot for a request meant to get 503.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  gate.open();
  t1.join();
  EXPECT_EQ(first.load(), 200);
  std::map<int, int> statuses;
  for (int fd : fds) {
    std::string pending;
    ++statuses[test::read_reply(fd, pending).status];
    ::close(fd);
  }
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {503, 2}}));
}

TEST_F(ServerTest, BacksOffWhileOutOfFileDescriptorsAndRecovers) {
#ifdef KASSE_SANITIZED
  GTEST_SKIP() << "the sanitizers' checks fail in a process without free file descriptors";
#endif
  run(Options{});
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 0;
  // Finds the highest open descriptor below 4096, so that the soft limit leaves 40 descriptors
  // free above it.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) low.rlim_cur = static_cast<rlim_t>(fd) + 1;
  }
  low.rlim_cur += 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> open;
  // Connects until connect fails; the client and the server end of each connection both count
  // against this process's limit.
  for (int fd; (fd = test::connect_local(port())) >= 0;) open.push_back(fd);
  // Two more connections that wait in the backlog: the server has no descriptor left to accept them, and
  // retrying the accept at once would burn a whole processor for as long as this lasts.
  for (int i = 0; i < 2 && !open.empty(); ++i) {
    ::close(open.back());
    open.pop_back();
  }
  for (int i = 0; i < 2; ++i) {
    int fd = test::connect_local(port());
    if (fd >= 0) open.push_back(fd);
  }
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::getrusage(RUSAGE_SELF, &after);
  // User plus system time in milliseconds: 1 s and 500000 µs in all give 1500.
  auto cpu_ms = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  double spent = cpu_ms(after) - cpu_ms(before);
  for (int fd : open) ::close(fd);
  // The limit is restored before the last request, so the server can accept again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Less than half of the 500 ms waited; an accept retried without a pause would spend nearly all
  // of it on one processor.
  EXPECT_LT(spent, 250.0) << "processor time while out of descriptors";
  EXPECT_EQ(exchange(port(), "GET /?a=1 HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(ServerTest, RunsTheIdleTaskAlsoUnderContinuousTraffic) {
  Options o;
  // 20 ms lets several idle runs fall within the wait below.
  o.idle_interval = std::chrono::milliseconds(20);
  run(o);
  std::atomic<bool> done{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done) exchange(port(), "GET /?a=1 HTTP/1.0\r\n\r\n");
    });
  }
  // Lets the clients' traffic get going before the count is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int before = idle_.load();
  // Waits at most 5 s for three more runs under traffic.
  for (int i = 0; i < 500 && idle_ < before + 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(idle_.load(), before + 3);
}

TEST_F(ServerTest, StopClosesWaitingConnectionsAndAnswersRequestsInHand) {
  Gate gate;
  run(Options{}, gate.handler());
  // silent sends nothing, so it is a connection waiting for a request.
  int silent = test::connect_local(port());
  int kept = test::connect_local(port());
  ASSERT_TRUE(test::send_all(kept, "GET /?k=1 HTTP/1.1\r\n\r\n"));
  gate.wait_entered(1);
  // stop() returns while the handler is still held; the request in hand must still be answered.
  server_->stop();
  gate.open();
  std::string pending;
  auto r = test::read_reply(kept, pending);
  EXPECT_EQ(r.status, 200);
  // Although this is HTTP/1.1 without "close", the server ends the connection after the answer
  // because it is stopping.
  EXPECT_TRUE(test::wait_closed(kept));
  EXPECT_TRUE(test::wait_closed(silent));
  // run() returns once the last request is answered and the workers are joined.
  thread_.join();
  ::close(silent);
  ::close(kept);
}

TEST_F(ServerTest, StopsFromInsideAHandlerAfterAnsweringIt) {
  Server* self = nullptr;
  // self is set only after run() has started, but the handler runs only for the request sent after
  // that, so it is set by then.
  run(Options{}, [&self](const Request& req, Response& res) {
    res.body = "bye";
    self->stop();
  });
  self = server_.get();
  auto r = exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "bye");
  // The reply still says keep-alive; stop() from inside the handler does not change the answer in
  // hand.
  EXPECT_EQ(r.field("Connection"), "keep-alive");
  thread_.join();  // run() returned by itself
  // The listening socket is closed once run() has returned, so a connect is refused.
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
  // first holds the port, so second cannot bind it.
  EXPECT_FALSE(second.start());
  EXPECT_NE(second.error(), "");
  // An address that is no IP address also makes start() fail.
  o.address = "no address";
  Server third(o, echo);
  EXPECT_FALSE(third.start());
}

TEST(UrlDecode, DecodesPlusAndValidPercentSequences) {
  // "%41" and "%4a" decode with either case of hex digit; "%zz" has no hex digits and "%4" lacks
  // one, so both stay as they are.
  EXPECT_EQ(url_decode("a+b%41%4a%zz%4"), "a bAJ%zz%4");
  // The empty item between "&&" gives no pair, leaving 3; "b" has no "=" and gets an empty value;
  // "c=x=y" splits at its first "=".
  Fields f = parse_params("a=1&&b&c=x=y");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(f[2], (std::pair<std::string, std::string>{"c", "x=y"}));
}

}  // namespace
}  // namespace http
