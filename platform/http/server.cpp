// The one translation unit that holds Boost.Beast (it compiles slowly): the I/O thread that accepts and
// reads, the worker pool that runs the handler, and the listening thread's idle loop.
#include "platform/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <unordered_set>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first line of what was received, without CR LF, at most a few kilobytes.
std::string first_line(const beast::flat_buffer& buf) {
  std::string_view data(static_cast<const char*>(buf.data().data()), buf.data().size());
  size_t end = data.find('\n');
  if (end == std::string_view::npos) end = std::min<size_t>(data.size(), 4096);
  std::string line(data.substr(0, end));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The reading buffer's bound. It also bounds a chunked body's trailer, which the parser collects whole
// before it looks at it (a trailer field beyond 64 KiB would otherwise make it throw).
constexpr size_t kBufferLimit = 32 * 1024;
// The pause before an accept is tried again after it failed (out of file descriptors, out of memory).
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long the sending side waits, after an error reply, for the client to stop sending.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// Errors of a connection whose client went away, stalled or was cut off: closed without a reply.
// True when the request has no transfer coding or exactly one field saying "chunked" alone.
bool framing_is_plain(const bhttp::request_header<>& h) {
  int fields = 0;
  bool chunked = false;
  for (const auto& f : h) {
    if (f.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    beast::string_view v = f.value();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked = beast::iequals(v, "chunked");
  }
  return fields == 0 || (fields == 1 && chunked);
}

bool is_silent_end(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == bhttp::error::partial_message;
}

}  // namespace

std::optional<std::string> Request::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (equal_ignoring_case(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::param(const Fields& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Fields parse_params(std::string_view text) {
  Fields out;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view part = text.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(url_decode(part), "");
      } else {
        out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
      }
    }
    pos = amp + 1;
  }
  return out;
}

std::string http_date() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

struct Server::Impl {
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  // One complete request waiting for a worker.
  struct Job {
    ConnectionPtr connection;
    Request request;
    bool keep = false;
    bool head = false;
  };

  Options options;
  Handler handler;
  std::function<void()> idle_task;
  AccessLog access_log;
  std::mutex log_mutex;

  // The open connections, for stop(); a connection enters and leaves the set itself. Declared before the
  // I/O context, whose handlers may hold the last reference to a connection.
  std::mutex connections_mutex;
  std::unordered_set<Connection*> connections;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};
  std::atomic<bool> stopping{false};
  std::string error;
  uint16_t bound_port = 0;

  // The listening thread's wait between idle runs; stop() cuts it short.
  std::mutex idle_mutex;
  std::condition_variable idle_cv;

  std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<Job> jobs;
  std::vector<std::thread> workers;
  int idle_workers = 0;
  bool stopping_pool = false;
  std::atomic<int> worker_total{0};

  // One connection, used only on the I/O thread (workers hand their responses back by posting).
  struct Connection : std::enable_shared_from_this<Connection> {
    enum class State { Reading, Handling, Writing, Lingering };

    Impl& s;
    beast::tcp_stream stream;
    beast::flat_buffer buffer{kBufferLimit};
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
    std::string peer;
    State state = State::Reading;
    char scratch[1024];

    Connection(Impl& server, tcp::socket socket) : s(server), stream(std::move(socket)) {
      beast::error_code ec;
      auto remote = stream.socket().remote_endpoint(ec);
      if (!ec) peer = remote.address().to_string();
      std::lock_guard lock(s.connections_mutex);
      s.connections.insert(this);
    }
    ~Connection() {
      std::lock_guard lock(s.connections_mutex);
      s.connections.erase(this);
    }

    void read_request() {
      state = State::Reading;
      parser.emplace();
      parser->header_limit(kHeaderLimit);
      parser->body_limit(s.options.body_limit);
      stream.expires_after(s.options.header_timeout);
      bhttp::async_read_header(stream, buffer, *parser,
                               [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
      Request req;
      req.peer = peer;
      if (ec) {
        // A client that went away or stalled gets no reply; a malformed header gets its status.
        if (is_silent_end(ec) || s.stopping) return;
        // The start line may already be parsed and consumed when a later header line is bad.
        const auto& partial = parser->get();
        req.request_line = partial.target().empty()
                               ? first_line(buffer)
                               : std::string(partial.method_string()) + " " + std::string(partial.target()) +
                                     " HTTP/" + std::to_string(partial.version() / 10) + "." +
                                     std::to_string(partial.version() % 10);
        int status = 400;
        if (ec == bhttp::error::bad_version) {
          size_t sp = req.request_line.rfind(' ');
          if (sp != std::string::npos && req.request_line.compare(sp + 1, 5, "HTTP/") == 0) status = 505;
        }
        reply_error(std::move(req), status);
        return;
      }
      auto& h = parser->get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.version = h.version();
      req.request_line = req.method + " " + req.target + " HTTP/" + std::to_string(h.version() / 10) + "." +
                         std::to_string(h.version() % 10);
      for (const auto& f : h) req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (req.version != 10 && req.version != 11) {
        req.version = 11;
        reply_error(std::move(req), 505);
        return;
      }
      if (h.method() != bhttp::verb::get && h.method() != bhttp::verb::post && h.method() != bhttp::verb::head) {
        reply_error(std::move(req), 501);
        return;
      }
      if (!framing_is_plain(h)) {
        // Where the body ends would be a guess, and the bytes after a wrong guess a request of their own.
        reply_error(std::move(req), 400);
        return;
      }
      if (parser->is_done()) {
        on_request(std::move(req));
        return;
      }
      stream.expires_after(s.options.body_timeout);
      bhttp::async_read(stream, buffer, *parser,
                        [self = shared_from_this(), req = std::move(req)](beast::error_code e, size_t) mutable {
                          self->on_body(e, std::move(req));
                        });
    }

    void on_body(beast::error_code ec, Request req) {
      if (ec) {
        // Every limit of the parser and every malformed body is answered; a stalled body is not.
        if (is_silent_end(ec) || s.stopping) return;
        reply_error(std::move(req), 400);
        return;
      }
      on_request(std::move(req));
    }

    void on_request(Request req) {
      stream.expires_never();
      auto& msg = parser->get();
      req.body = std::move(msg.body());
      size_t q = req.target.find('?');
      if (q != std::string::npos) req.query = parse_params(std::string_view(req.target).substr(q + 1));
      if (auto type = req.field("Content-Type")) {
        std::string t = type->substr(0, type->find(';'));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (equal_ignoring_case(t, "application/x-www-form-urlencoded")) req.form = parse_params(req.body);
      }
      bool keep = req.version == 11 && msg.keep_alive();
      bool head = msg.method() == bhttp::verb::head;
      parser.reset();
      state = State::Handling;
      if (!s.submit(Job{shared_from_this(), std::move(req), keep, head})) {
        // The queue is full (or the server stops): the client may try again.
        state = State::Reading;
        Request refused;
        refused.peer = peer;
        reply_error(std::move(refused), 503);
      }
    }

    // Sends one response; afterwards the connection reads its next request, or closes.
    void write(Request req, int status, const Response& r, bool keep, bool head, bool linger = false) {
      state = State::Writing;
      auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status),
                                                                       req.version);
      if (!r.content_type.empty()) res->set(bhttp::field::content_type, r.content_type);
      res->set(bhttp::field::connection, keep ? "keep-alive" : "close");
      res->set(bhttp::field::date, http_date());
      res->body() = r.body;
      res->prepare_payload();
      if (head) res->body().clear();  // the length of the body that a GET would give stays in the header
      size_t length = r.body.size();
      stream.expires_after(s.options.write_timeout);
      bhttp::async_write(stream, *res,
                         [self = shared_from_this(), res, req = std::move(req), status, length, keep, linger](
                             beast::error_code ec, size_t) {
                           self->s.log(req, status, length);
                           if (ec) return;
                           if (linger) {
                             self->linger_close();
                           } else if (keep && !self->s.stopping) {
                             self->read_request();
                           } else {
                             beast::error_code ignored;
                             self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                           }
                         });
    }

    void reply_error(Request req, int status) {
      if (req.version != 10) req.version = 11;
      write(std::move(req), status, Response{}, false, false, true);
    }

    // After an error reply: ends the sending side and reads what the client still sends for a moment, so
    // that closing with unread data does not reset the connection before the client read the reply.
    void linger_close() {
      state = State::Lingering;
      beast::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.expires_after(kLingerTime);
      drain();
    }
    void drain() {
      stream.async_read_some(asio::buffer(scratch), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->drain();
      });
    }

    // On the I/O thread when the server stops: a connection that waits for a request is closed.
    void close_if_waiting() {
      if (state == State::Reading || state == State::Lingering) {
        beast::error_code ec;
        stream.socket().close(ec);
      }
    }
  };

  Impl(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  void start_worker() {  // requires pool_mutex
    workers.emplace_back([this] { worker_loop(); });
    worker_total = static_cast<int>(workers.size());
  }

  // Queues a complete request for the workers; false when the queue is full or the workers have ended.
  bool submit(Job job) {
    std::lock_guard lock(pool_mutex);
    if (stopping_pool || jobs.size() >= options.queue_limit) return false;
    jobs.push_back(std::move(job));
    if (static_cast<int>(jobs.size()) > idle_workers && static_cast<int>(workers.size()) < options.workers_max) {
      start_worker();
    }
    pool_cv.notify_one();
    return true;
  }

  void worker_loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(pool_mutex);
        ++idle_workers;
        pool_cv.wait(lock, [&] { return stopping_pool || !jobs.empty(); });
        --idle_workers;
        if (jobs.empty()) return;  // stopping, and every queued request is answered
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      auto res = std::make_shared<Response>();
      int status = 200;
      try {
        handler(job.request, *res);
        status = res->status;
      } catch (...) {
        *res = Response{};
        status = 500;
        job.keep = false;
      }
      ConnectionPtr c = std::move(job.connection);
      asio::post(ioc, [c, req = std::move(job.request), status, res, keep = job.keep, head = job.head]() mutable {
        c->write(std::move(req), status, *res, keep, head);
      });
    }
  }

  void log(const Request& req, int status, size_t length) {
    if (!access_log) return;
    std::lock_guard lock(log_mutex);
    try {
      access_log(req, status, length);
    } catch (...) {
      // A log line that cannot be written is lost; the connection goes on.
    }
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (stopping || !acceptor.is_open()) return;
      if (ec) {
        // Out of file descriptors or memory: the pending connection stays in the backlog; trying again at
        // once would only spin.
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](beast::error_code e) {
          if (!e && !stopping) accept();
        });
        return;
      }
      std::make_shared<Connection>(*this, std::move(socket))->read_request();
      accept();
    });
  }

  // The I/O thread: a fault inside one connection's handler ends that connection (its state goes with the
  // handler that threw), never the thread.
  void io_loop() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
      }
    }
  }

  // On the I/O thread: no new connection; connections that wait for a request are closed.
  void shut_down_io() {
    beast::error_code ec;
    acceptor.close(ec);
    accept_pause.cancel();
    std::vector<ConnectionPtr> open;
    {
      std::lock_guard lock(connections_mutex);
      for (Connection* c : connections) {
        if (auto p = c->weak_from_this().lock()) open.push_back(std::move(p));
      }
    }
    for (auto& c : open) c->close_if_waiting();
  }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  stop();
  // run() joins its threads; a server that was never run has none.
}

void Server::set_idle_task(std::function<void()> task) { impl_->idle_task = std::move(task); }
void Server::set_access_log(AccessLog log) { impl_->access_log = std::move(log); }

bool Server::start() {
  auto& a = impl_->acceptor;
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.address, ec);
  if (ec) {
    impl_->error = "bad address " + impl_->options.address;
    return false;
  }
  tcp::endpoint ep(address, impl_->options.port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->error = ec.message();
    a.close(ec);
    return false;
  }
  impl_->bound_port = a.local_endpoint(ec).port();
  return true;
}

void Server::run() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.pool_mutex);
    for (int i = 0; i < s.options.workers_start && i < s.options.workers_max; ++i) s.start_worker();
  }
  auto guard = asio::make_work_guard(s.ioc);
  asio::post(s.ioc, [&s] {
    if (s.stopping) {
      s.shut_down_io();
    } else {
      s.accept();
    }
  });
  std::thread io([&s] { s.io_loop(); });
  for (;;) {
    {
      std::unique_lock lock(s.idle_mutex);
      s.idle_cv.wait_for(lock, s.options.idle_interval, [&s] { return s.stopping.load(); });
    }
    if (s.stopping) break;
    if (s.idle_task) s.idle_task();
  }
  // Every request already read is answered, then the workers end; then the last replies are written.
  {
    std::lock_guard lock(s.pool_mutex);
    s.stopping_pool = true;
  }
  s.pool_cv.notify_all();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(s.pool_mutex);
    workers.swap(s.workers);
  }
  for (auto& w : workers) w.join();
  guard.reset();
  io.join();
}

void Server::stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  {
    std::lock_guard lock(s.idle_mutex);
  }
  s.idle_cv.notify_all();
  asio::post(s.ioc, [&s] { s.shut_down_io(); });
}

std::string Server::error() const { return impl_->error; }
uint16_t Server::port() const { return impl_->bound_port; }
int Server::worker_count() const { return impl_->worker_total.load(); }

}  // namespace http
