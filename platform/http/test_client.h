// A raw-socket HTTP client for tests: sends bytes as they are given, so that tests can also send
// malformed or stalled requests, and reads replies by their Content-Length. Not for production use.
// Thread-safe (each call uses its own socket).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace http::test {

// A connected socket to 127.0.0.1:port, or -1.
inline int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Reply {
  int status = 0;  // 0: no reply
  std::string head;
  std::string body;
  // The value of a header field, "" when absent (name compared exactly as the server writes it).
  std::string field(std::string_view name) const {
    std::string key = "\r\n" + std::string(name) + ": ";
    size_t p = head.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    return head.substr(p, head.find("\r\n", p) - p);
  }
};

// Reads one reply (header and Content-Length bytes of body); status 0 when the connection ended first.
// `head_only` for replies to HEAD, which carry the length but no body.
inline Reply read_reply(int fd, std::string& pending, bool head_only = false) {
  Reply r;
  char buf[16384];
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    pending.append(buf, static_cast<size_t>(n));
  }
  r.head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  if (r.head.size() < 12) return r;
  int status = std::stoi(r.head.substr(9, 3));
  size_t len = head_only ? 0 : std::stoul("0" + r.field("Content-Length"));
  while (pending.size() < len) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    pending.append(buf, static_cast<size_t>(n));
  }
  r.body = pending.substr(0, len);
  pending.erase(0, len);
  r.status = status;
  return r;
}

// One request on a new connection; the reply or status 0.
inline Reply exchange(uint16_t port, std::string_view request, bool head_only = false) {
  int fd = connect_local(port);
  if (fd < 0) return {};
  std::string pending;
  Reply r;
  if (send_all(fd, request)) r = read_reply(fd, pending, head_only);
  ::close(fd);
  return r;
}

// True when the server closes the connection (reads until end of stream, discarding data).
inline bool wait_closed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

}  // namespace http::test
