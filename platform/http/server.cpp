// The one translation unit that holds Boost.Beast (it compiles slowly): the listening loop, the worker
// pool and the connection handling.
#include "platform/http/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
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

struct Job {
  int fd;
  bool v6;
  std::string peer;
};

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
  Options options;
  Handler handler;
  std::function<void()> idle_task;
  AccessLog access_log;
  std::mutex log_mutex;

  asio::io_context listen_ioc;
  tcp::acceptor acceptor{listen_ioc};
  std::mutex listen_mutex;  // guards `stopping` against the listener's restart of its context
  bool stopping = false;
  std::string error;
  uint16_t bound_port = 0;

  // One worker thread with its own I/O context, so that its reads can time out.
  struct Worker {
    std::thread thread;
    asio::io_context ioc;
    std::mutex mutex;
    bool reading = false;  // waiting for a request; stop() may cut the wait
  };
  std::mutex pool_mutex;
  std::condition_variable pool_cv;
  std::deque<Job> jobs;
  std::list<Worker> workers;
  int idle_workers = 0;
  std::atomic<int> worker_total{0};

  Impl(Options o, Handler h) : options(std::move(o)), handler(std::move(h)) {}

  bool is_stopping() {
    std::lock_guard lock(listen_mutex);
    return stopping;
  }

  void start_worker() {  // requires pool_mutex
    Worker& w = workers.emplace_back();
    worker_total = static_cast<int>(workers.size());
    w.thread = std::thread([this, &w] { worker_loop(w); });
  }

  void dispatch(tcp::socket socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    Job job{-1, false, ec ? std::string() : remote.address().to_string()};
    job.v6 = !ec && remote.address().is_v6();
    job.fd = socket.release(ec);
    if (ec) return;
    std::lock_guard lock(pool_mutex);
    jobs.push_back(std::move(job));
    if (static_cast<int>(jobs.size()) > idle_workers && static_cast<int>(workers.size()) < options.workers_max) {
      start_worker();
    }
    pool_cv.notify_one();
  }

  void worker_loop(Worker& w) {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(pool_mutex);
        ++idle_workers;
        pool_cv.wait(lock, [&] { return stopping_pool || !jobs.empty(); });
        --idle_workers;
        if (stopping_pool) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      serve(w, job);
    }
  }
  bool stopping_pool = false;  // guarded by pool_mutex

  // Runs the worker's context until `op_done`; false when the server stopped the wait.
  bool wait_read(Worker& w, bool& op_done) {
    {
      std::lock_guard lock(w.mutex);
      w.ioc.restart();
      if (is_stopping()) return false;
      w.reading = true;
    }
    w.ioc.run();
    std::lock_guard lock(w.mutex);
    w.reading = false;
    return op_done;
  }
  void wait_write(Worker& w) {
    w.ioc.restart();
    w.ioc.run();
  }

  void log(const Request& req, int status, size_t length) {
    if (!access_log) return;
    std::lock_guard lock(log_mutex);
    access_log(req, status, length);
  }

  // Sends one response; false when the connection is to be closed after it.
  void send(Worker& w, beast::tcp_stream& stream, const Request& req, int status, const Response& r, bool keep,
            bool head) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), req.version};
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    res.set(bhttp::field::connection, keep ? "keep-alive" : "close");
    res.set(bhttp::field::date, http_date());
    res.body() = r.body;
    res.prepare_payload();
    if (head) res.body().clear();  // the length of the body that a GET would give stays in the header
    stream.expires_after(options.write_timeout);
    bool done = false;
    beast::error_code wec;
    bhttp::async_write(stream, res, [&](beast::error_code ec, size_t) {
      wec = ec;
      done = true;
    });
    wait_write(w);
    log(req, status, r.body.size());
  }

  // After an error reply: ends the sending side and reads what the client still sends for a moment, so
  // that closing with unread data does not reset the connection before the client read the reply.
  void linger_close(Worker& w, beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char scratch[4096];
    stream.expires_after(std::chrono::milliseconds(500));
    bool done = false;
    std::function<void(beast::error_code, size_t)> more = [&](beast::error_code e, size_t) {
      if (e) {
        done = true;
        return;
      }
      stream.async_read_some(asio::buffer(scratch), more);
    };
    stream.async_read_some(asio::buffer(scratch), more);
    wait_read(w, done);
  }

  void reply_error(Worker& w, beast::tcp_stream& stream, const Request& req, int status) {
    send(w, stream, req, status, Response{}, false, false);
    linger_close(w, stream);
  }

  void serve(Worker& w, Job& job) {
    beast::tcp_stream stream(w.ioc);
    beast::error_code ec;
    stream.socket().assign(job.v6 ? tcp::v6() : tcp::v4(), job.fd, ec);
    if (ec) {
      ::close(job.fd);
      return;
    }
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options.body_limit);
      Request req;
      req.peer = job.peer;

      bool done = false;
      beast::error_code rec;
      stream.expires_after(options.header_timeout);
      bhttp::async_read_header(stream, buf, parser, [&](beast::error_code e, size_t) {
        rec = e;
        done = true;
      });
      if (!wait_read(w, done)) return;
      if (rec) {
        // A client that went away or stalled gets no reply; a malformed header gets its status.
        if (rec == bhttp::error::end_of_stream || rec == beast::error::timeout || rec == asio::error::eof ||
            rec == asio::error::connection_reset || rec == asio::error::operation_aborted ||
            rec == bhttp::error::partial_message) {
          return;
        }
        // The start line may already be parsed and consumed when a later header line is bad.
        const auto& partial = parser.get();
        req.request_line = partial.target().empty()
                               ? first_line(buf)
                               : std::string(partial.method_string()) + " " + std::string(partial.target()) +
                                     " HTTP/" + std::to_string(partial.version() / 10) + "." +
                                     std::to_string(partial.version() % 10);
        req.version = 11;
        int status = 400;
        if (rec == bhttp::error::bad_version) {
          size_t sp = req.request_line.rfind(' ');
          if (sp != std::string::npos && req.request_line.compare(sp + 1, 5, "HTTP/") == 0) status = 505;
        }
        reply_error(w, stream, req, status);
        return;
      }
      auto& h = parser.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.version = h.version();
      req.request_line = req.method + " " + req.target + " HTTP/" + std::to_string(h.version() / 10) + "." +
                         std::to_string(h.version() % 10);
      for (const auto& f : h) req.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
      if (req.version != 10 && req.version != 11) {
        req.version = 11;
        reply_error(w, stream, req, 505);
        return;
      }
      bool head = h.method() == bhttp::verb::head;
      if (h.method() != bhttp::verb::get && h.method() != bhttp::verb::post && !head) {
        reply_error(w, stream, req, 501);
        return;
      }
      if (!parser.is_done()) {
        done = false;
        stream.expires_after(options.body_timeout);
        bhttp::async_read(stream, buf, parser, [&](beast::error_code e, size_t) {
          rec = e;
          done = true;
        });
        if (!wait_read(w, done)) return;
        if (rec) {
          if (rec == bhttp::error::body_limit) reply_error(w, stream, req, 400);
          return;
        }
      }
      req.body = std::move(parser.get().body());
      size_t q = req.target.find('?');
      if (q != std::string::npos) req.query = parse_params(std::string_view(req.target).substr(q + 1));
      if (auto type = req.field("Content-Type")) {
        std::string t = type->substr(0, type->find(';'));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (equal_ignoring_case(t, "application/x-www-form-urlencoded")) req.form = parse_params(req.body);
      }

      bool keep = req.version == 11 && parser.get().keep_alive();
      Response res;
      int status = 200;
      try {
        handler(req, res);
        status = res.status;
      } catch (...) {
        res = Response{};
        status = 500;
        keep = false;
      }
      send(w, stream, req, status, res, keep, head);
      if (!keep || is_stopping()) {
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
    }
  }

  void stop_workers() {
    {
      std::lock_guard lock(pool_mutex);
      stopping_pool = true;
      for (auto& job : jobs) ::close(job.fd);
      jobs.clear();
    }
    pool_cv.notify_all();
    for (auto& w : workers) {
      std::lock_guard lock(w.mutex);
      if (w.reading) w.ioc.stop();
    }
  }
};

Server::Server(Options options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() {
  stop();
  // run() joins the workers; a server that was never run has none.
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
  bool pending = false;
  bool accepted = false;
  for (;;) {
    if (!pending) {
      pending = true;
      s.acceptor.async_accept([&](beast::error_code ec, tcp::socket socket) {
        pending = false;
        accepted = true;
        if (!ec) s.dispatch(std::move(socket));
      });
    }
    accepted = false;
    {
      std::lock_guard lock(s.listen_mutex);
      if (s.stopping) break;
      s.listen_ioc.restart();
    }
    s.listen_ioc.run_for(s.options.accept_timeout);
    if (s.is_stopping()) break;
    if (!accepted && s.idle_task) s.idle_task();
  }
  beast::error_code ec;
  s.acceptor.close(ec);
  s.listen_ioc.restart();
  s.listen_ioc.poll();  // lets the cancelled accept finish
  s.stop_workers();
  for (auto& w : s.workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Server::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.listen_mutex);
    s.stopping = true;
    s.listen_ioc.stop();
  }
  std::lock_guard lock(s.pool_mutex);
  for (auto& w : s.workers) {
    std::lock_guard wl(w.mutex);
    if (w.reading) w.ioc.stop();
  }
}

std::string Server::error() const { return impl_->error; }
uint16_t Server::port() const { return impl_->bound_port; }
int Server::worker_count() const { return impl_->worker_total.load(); }

}  // namespace http
