// Test peers for the HTTP client: a test certificate authority made with the openssl tool at test time,
// a small HTTPS server on 127.0.0.1 (port chosen by the system) that answers every request with the reply
// its handler gives, and a silent server that accepts connections and never answers. One connection at a
// time, each bounded by a 5-second socket time-out. For tests only; needs OpenSSL::SSL.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace http::tls_test {

// Certificates in a folder: a CA, a server certificate it signed for 127.0.0.1 and localhost, and a
// server certificate for the same names signed by another CA that nobody trusts.
struct TestPki {
  std::string ca;             // the trusted CA certificate (PEM)
  std::string server_cert;    // server certificate signed by `ca`
  std::string server_key;
  std::string rogue_cert;     // server certificate signed by an untrusted CA
  std::string rogue_key;
};

inline bool run_openssl(const std::string& args) {
  std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// Makes a CA `name` in `dir` (name.pem, name.key).
inline bool make_ca(const std::string& dir, const std::string& name) {
  std::string base = dir + "/" + name;
  return write_text(base + ".ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                   "subjectKeyIdentifier=hash\n") &&
         run_openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + base + ".key") &&
         run_openssl("req -new -key " + base + ".key -subj \"/CN=" + name + "\" -out " + base + ".csr") &&
         run_openssl("x509 -req -in " + base + ".csr -signkey " + base + ".key -days 2 -extfile " + base +
                     ".ext -out " + base + ".pem");
}

// Makes a server certificate `name` for the names `alt_names` (127.0.0.1 and localhost unless given),
// signed by the CA `ca` of `dir`.
inline bool make_server_cert(const std::string& dir, const std::string& name, const std::string& ca,
                             const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
  std::string base = dir + "/" + name, cab = dir + "/" + ca;
  return write_text(base + ".ext", "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\n"
                                   "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n") &&
         run_openssl("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + base + ".key") &&
         run_openssl("req -new -key " + base + ".key -subj \"/CN=localhost\" -out " + base + ".csr") &&
         run_openssl("x509 -req -in " + base + ".csr -CA " + cab + ".pem -CAkey " + cab + ".key -set_serial " +
                     std::to_string(1000 + name.size()) + " -days 2 -extfile " + base + ".ext -out " + base + ".pem");
}

inline bool make_test_pki(const std::string& dir, TestPki& out) {
  if (!make_ca(dir, "testca") || !make_server_cert(dir, "server", "testca") || !make_ca(dir, "rogueca") ||
      !make_server_cert(dir, "rogue", "rogueca")) {
    return false;
  }
  out = {dir + "/testca.pem", dir + "/server.pem", dir + "/server.key", dir + "/rogue.pem", dir + "/rogue.key"};
  return true;
}

// A listening socket on 127.0.0.1 with a port chosen by the system; -1 on failure.
inline int listen_local(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

struct Reply {
  int status = 200;
  std::string body;
  long declared_length = -1;  // the Content-Length sent; -1 = the body's size (more = a cut-off answer)
};

// Serves HTTPS with the given certificate until destroyed. Each request's head (request line and header
// lines, as received) is kept for the test to read.
class HttpsTestServer {
 public:
  using Handler = std::function<Reply(const std::string& target)>;

  HttpsTestServer(const std::string& cert, const std::string& key, Handler handler) : handler_(std::move(handler)) {
    // A client that hangs up while the server still writes (a refused certificate) must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    fd_ = listen_local(port_);
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~HttpsTestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string target;
      size_t sp = head.find(' ');
      if (sp != std::string::npos) target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
      }
      Reply r = handler_(target);
      const size_t length = r.declared_length >= 0 ? static_cast<size_t>(r.declared_length) : r.body.size();
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: text/html; charset=utf-8\r\n"
                        "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n" + r.body;
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> heads_;
};

// Accepts connections and never answers; they stay open until the server is destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = listen_local(port_);
    if (fd_ >= 0) thread_ = std::thread([this] { loop(); });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) held_.push_back(c);
    }
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
};

}  // namespace http::tls_test
