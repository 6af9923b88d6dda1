#include "tools/backoffice_standin.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/system/paths.h"
#include "platform/xbase/base64.h"

namespace tools {

namespace {

// Escapes only double quotes and backslashes, so a"b becomes "a\"b" with the outer quotes added;
// all other bytes, control characters included, pass through unchanged.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Returns the raw, undecoded value of the first name=value pair after '?', or an empty string when
// there is no '?' or no such pair. For "/dat/data.html?type=999&wert=5" and name "type" it yields
// "999". Because the prefix test matches only at the start of a part, "xtype=1" is not taken for
// "type".
std::string query_value(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {};
  size_t pos = q + 1;
  // After a trailing '&', pos equals size and yields one empty part; amp + 1 then passes the end
  // and ends the loop.
  while (pos <= target.size()) {
    size_t amp = target.find('&', pos);
    if (amp == std::string::npos) amp = target.size();
    const std::string part = target.substr(pos, amp - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = amp + 1;
  }
  return {};
}

// Loops because send may take only part of the buffer. A result of zero or less returns false.
// MSG_NOSIGNAL makes a peer that has gone away show up as that false result instead of a SIGPIPE.
bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// This is the libarchive write callback: it appends each output block to the std::string given as
// client data and reports all n bytes as written.
la_ssize_t append_cb(archive*, void* data, const void* buf, size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// Sends the start of the reply's body and then its filler a block at a time; gives up when a send fails.
void send_huge(int client, const BackofficeReply& reply) {
  // The length counts the body prefix plus the filler; for example, the 9-byte prefix from huge()
  // plus 1000 filler bytes announces Content-Length: 1009.
  const uint64_t total = reply.body.size() + reply.filler_bytes;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n";
  // Without this line, the client can find the end of the body only when the shutdown and close
  // below end the connection.
  if (reply.filler_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
  head += "Connection: close\r\n\r\n" + reply.body;
  bool ok = send_all(client, head);
  // The filler goes out in 64 KiB blocks of 'A', so memory use stays fixed however large
  // filler_bytes is; the last block is cut to what remains.
  const std::string block(1 << 16, 'A');
  // A failed send ends the loop, so a client that stops reading ends the transfer early.
  for (uint64_t left = reply.filler_bytes; ok && left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ok = send_all(client, block.substr(0, n));
    left -= n;
  }
  ::shutdown(client, SHUT_WR);
  ::close(client);
}

}  // namespace

// Wraps the text as the only member, wert, of a JSON object.
BackofficeReply BackofficeReply::wert(const std::string& utf8, int status) {
  return raw("{\"wert\":" + json_text(utf8) + "}", status);
}
BackofficeReply BackofficeReply::raw(const std::string& body, int status) {
  BackofficeReply r;
  r.status = status;
  r.body = body;
  return r;
}
// Sets only kind; handle() then keeps the connection open and never answers.
BackofficeReply BackofficeReply::hang() {
  BackofficeReply r;
  r.kind = Kind::kHang;
  return r;
}
BackofficeReply BackofficeReply::close() {
  BackofficeReply r;
  r.kind = Kind::kClose;
  return r;
}

// The body opens a JSON string value that the filler continues and nothing closes. A nonzero
// filler_bytes is what sends handle() down the send_huge path.
BackofficeReply BackofficeReply::huge(uint64_t bytes, bool with_length) {
  BackofficeReply r = raw("{\"wert\":\"");
  r.filler_bytes = bytes;
  r.filler_length = with_length;
  return r;
}

// On any failure, fd_ stays or becomes -1, no thread starts, and listening() reports false.
BackofficeStandin::BackofficeStandin(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binds to the loopback address only, so only local clients can connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  // getsockname reads the bound address back, which yields the port the system chose when port is
  // 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts only after fd_ and port_ are set, because serve() reads fd_.
  thread_ = std::thread([this] { serve(); });
}

// stop_ ends serve() and any header wait in handle() within one 50 ms poll. Hung sockets are
// closed only after the join, because the server thread appends to hung_.
BackofficeStandin::~BackofficeStandin() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int h : hung_) ::close(h);
  if (fd_ >= 0) ::close(fd_);
}

// handle() takes queued replies front first, one per recorded request.
void BackofficeStandin::script(BackofficeReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_.push_back(std::move(reply));
}

void BackofficeStandin::set_tables_folder(const std::string& folder) { set_tables_folders({folder}); }

void BackofficeStandin::set_tables_folders(std::vector<std::string> folders) {
  std::lock_guard<std::mutex> lock(mutex_);
  folders_ = std::move(folders);
}

// Returns a copy taken under the lock, so the caller can go through it while the server keeps
// appending.
std::vector<BackofficeRequest> BackofficeStandin::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void BackofficeStandin::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

// Connections are served in turn on this thread, so a delayed or huge reply holds back the next
// accept. The 50 ms poll timeout is what lets a set stop_ end the loop.
void BackofficeStandin::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) handle(client);
  }
}

// Reads until the header end is seen, the peer closes, ten seconds pass, or stop_ is set. A
// request without a complete header block is closed without being recorded, and any bytes after
// the blank line are ignored.
void BackofficeStandin::handle(int client) {
  std::string in;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (in.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !stop_) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) {
    ::close(client);
    return;
  }
  BackofficeRequest rq;
  size_t pos = 0;
  bool first = true;
  // Splits the header block at CR LF: the first line becomes the request line, and the rest become
  // header lines in order.
  while (pos < end) {
    size_t eol = in.find("\r\n", pos);
    const std::string line = in.substr(pos, eol - pos);
    if (first) rq.request_line = line;
    else rq.header_lines.push_back(line);
    first = false;
    pos = eol + 2;
  }
  // The target lies between the first and last space; for example, "GET /dat/data.html?type=999
  // HTTP/1.1" gives "/dat/data.html?type=999". With fewer than two spaces, the target stays empty.
  const size_t sp1 = rq.request_line.find(' ');
  const size_t sp2 = rq.request_line.rfind(' ');
  const std::string target = sp1 < sp2 ? rq.request_line.substr(sp1 + 1, sp2 - sp1 - 1) : std::string();
  rq.type = query_value(target, "type");
  rq.wert = query_value(target, "wert");
  rq.code = query_value(target, "code");
  BackofficeReply reply;
  bool scripted = false;
  std::vector<std::string> folders;
  {
    // One lock covers recording the request, taking the scripted reply and copying the folders, so
    // zipping and sending run without holding mutex_.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(rq);
    if (!script_.empty()) {
      reply = script_.front();
      script_.pop_front();
      scripted = true;
    }
    folders = folders_;
  }
  // Type 999 gets the base64 text of a zip of the folders' files as wert; any other type gets
  // "OK".
  if (!scripted) {
    reply = rq.type == "999" ? BackofficeReply::wert(xbase::base64_encode(zip_folders(folders)))
                             : BackofficeReply::wert("OK");
  }
  // The socket is kept in hung_ and stays open until the destructor closes it, so the client
  // waits.
  if (reply.kind == BackofficeReply::Kind::kHang) {
    hung_.push_back(client);
    return;
  }
  if (reply.kind == BackofficeReply::Kind::kClose) {
    ::close(client);
    return;
  }
  // The delay is waited out in 10 ms steps so that stopping cuts it short; a delay of 25 ms takes
  // three steps, 30 ms.
  for (int waited = 0; waited < reply.delay_ms && !stop_; waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reply.filler_bytes > 0) {
    send_huge(client, reply);
    return;
  }
  // This ordinary answer always carries Content-Length, and shutdown signals the end of the reply
  // before close.
  send_all(client, "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                       "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                       reply.body);
  ::shutdown(client, SHUT_WR);
  ::close(client);
}

// Builds the archive in memory through append_cb; setting bytes_in_last_block to 1 stops
// libarchive from padding the last block. Each entry is a regular file with mode 0644 and a fixed
// modification time rather than the current clock.
std::string BackofficeStandin::zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_cb, nullptr);
  for (const auto& [name, bytes] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string BackofficeStandin::zip_folder(const std::string& folder) { return zip_folders({folder}); }

// Reads only the top level of each folder and skips entries that are not regular files. A listing
// error silently ends that folder's loop. Entries are stored under their bare file names, so a
// name found in two folders appears twice.
std::string BackofficeStandin::zip_folders(const std::vector<std::string>& folders) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string bytes;
      // The demo serves its installation's tables through links to them.
      sys::read_file(it->path().string(), bytes, SIZE_MAX, true);
      entries.emplace_back(it->path().filename().string(), std::move(bytes));
    }
  }
  return zip(entries);
}

}  // namespace tools
