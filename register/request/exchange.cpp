#include "register/request/exchange.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/console/console.h"
#include "platform/http/client.h"
#include "platform/system/paths.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/codepage.h"
#include "platform/xbase/value.h"
#include "register/state/context.h"
#include "shared/console_ui.h"
#include "shared/logs.h"
#include "shared/serialize.h"
#include "shared/settings.h"
#include "shared/tse_protocol.h"

namespace reg {

namespace {

std::string host_without_port(const std::string& host) {
  const size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// The MD5 of a file as 32 lower-case hex digits; "1111" when it cannot be read.
std::string file_md5(const std::string& path) {
  // A table file that is a link, a FIFO or a device is none the register can have had from the server.
  const int fd = sys::open_own_file(path, O_RDONLY);
  if (fd < 0) return "1111";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) {
    ::close(fd);
    return "1111";
  }
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char buf[65536];
  bool bad = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    bad = n < 0;
    if (n <= 0) break;
    EVP_DigestUpdate(md, buf, static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  if (bad) return "1111";
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::string list_payload(const std::vector<std::string>& items) {
  xbase::List l;
  for (const auto& s : items) l.push_back(xbase::Value(s));
  return xbase::base64_encode(shared::serialize_value(xbase::Value::list(std::move(l))));
}

// Splits the download's reply as it arrives: the text of the top-level object's member "wert" is Base64-
// decoded straight into a file; everything else of the body is kept, with that member's text left empty,
// to be read as JSON once the body is complete. So the size of the reply costs disk, not memory. Only
// JSON's own structure is followed here (strings, escapes, nesting); whether the rest is sound JSON is
// for the parser to say.
class WertStream {
 public:
  WertStream(std::FILE* file, size_t max_rest) : file_(file), max_rest_(max_rest) {}

  // False ends the transfer: the rest grew beyond its bound, or the file took no more.
  bool feed(std::string_view piece) {
    size_t i = 0;
    while (i < piece.size()) {
      if (state_ == State::kWert) {
        // The bulk of the reply: runs up to the next quote or backslash go to the decoder at once.
        size_t end = i;
        while (end < piece.size() && piece[end] != '"' && piece[end] != '\\') ++end;
        if (!decode(piece.substr(i, end - i))) return false;
        i = end;
        if (i == piece.size()) break;
      }
      if (!step(piece[i++])) return false;
    }
    return rest_.size() <= max_rest_;
  }
  const std::string& rest() const { return rest_; }
  // "wert" was there once, its text sound Base64 written whole to the file.
  bool decoded() const { return fault().empty(); }
  // Why it was not: "WERT" when the object holds the member more than once, "BASE64" when its text is
  // no sound Base64; "" when it was.
  std::string fault() const {
    if (values_ != 1 || state_ != State::kOutside) return "WERT";
    return sound_ && decoder_.finish() ? "" : "BASE64";
  }
  uint64_t bytes() const { return bytes_; }

 private:
  enum class State { kOutside, kString, kEscape, kWert, kWertEscape, kWertUnicode };

  bool decode(std::string_view text) {
    if (text.empty() || !sound_) return true;
    chunk_.clear();
    if (!decoder_.feed(text, chunk_)) {
      sound_ = false;  // told once the body is complete; the transfer itself goes on
      return true;
    }
    bytes_ += chunk_.size();
    return chunk_.empty() || std::fwrite(chunk_.data(), 1, chunk_.size(), file_) == chunk_.size();
  }

  bool step(char c) {
    switch (state_) {
      case State::kWert:
        if (c == '"') {
          rest_ += c;
          state_ = State::kOutside;
        } else {
          state_ = State::kWertEscape;  // a backslash
        }
        return true;
      case State::kWertEscape:
        state_ = State::kWert;
        if (c == 'u') {
          state_ = State::kWertUnicode;
          unicode_ = 0;
          hex_digits_ = 0;
          return true;
        }
        // "\/" is the slash many servers write; line ends and tabs are skipped as in any Base64 text.
        return decode(c == '/' ? "/" : c == 'n' ? "\n" : c == 'r' ? "\r" : c == 't' ? "\t" : std::string(1, '\\'));
      case State::kWertUnicode: {
        const int v = hex_value(c);
        if (v < 0) sound_ = false;
        unicode_ = unicode_ * 16 + (v < 0 ? 0 : v);
        if (++hex_digits_ < 4) return true;
        state_ = State::kWert;
        if (unicode_ >= 0x80) sound_ = false;  // no Base64 character
        return decode(std::string(1, static_cast<char>(unicode_ & 0x7F)));
      }
      case State::kString:
        rest_ += c;
        if (in_key_ && key_.size() <= kLongestKey) key_ += c;
        if (c == '\\') {
          state_ = State::kEscape;
        } else if (c == '"') {
          state_ = State::kOutside;
          if (in_key_) {
            key_.pop_back();
            wert_next_ = is_wert(key_);
          }
          in_key_ = false;
        }
        return true;
      case State::kEscape:
        rest_ += c;
        if (in_key_ && key_.size() <= kLongestKey) key_ += c;
        state_ = State::kString;
        return true;
      case State::kOutside:
        break;
    }
    if (wert_next_ && c == '"') {
      // The member's text: its quotes stay in the rest, its content goes to the file.
      rest_ += c;
      wert_next_ = false;
      if (++values_ > 1) sound_ = false;  // a second "wert": which one counts is not for us to guess
      state_ = State::kWert;
      return true;
    }
    if (c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n') wert_next_ = false;
    rest_ += c;
    if (c == '"') {
      state_ = State::kString;
      in_key_ = depth_ == 1 && expect_key_;
      expect_key_ = false;
      key_.clear();
    } else if (c == '{' || c == '[') {
      ++depth_;
      expect_key_ = depth_ == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth_;
    } else if (c == ',' && depth_ == 1) {
      expect_key_ = true;
    }
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // A key as written, escapes and all.
  static bool is_wert(const std::string& raw) {
    if (raw == "wert") return true;
    if (raw.find('\\') == std::string::npos || raw.size() > kLongestKey) return false;
    auto j = nlohmann::json::parse("\"" + raw + "\"", nullptr, false);
    return !j.is_discarded() && j.is_string() && j.get_ref<const std::string&>() == "wert";
  }

  static constexpr size_t kLongestKey = 64;
  std::FILE* file_;
  size_t max_rest_;
  std::string rest_, key_, chunk_;
  xbase::Base64Decoder decoder_;
  State state_ = State::kOutside;
  int depth_ = 0;
  bool expect_key_ = false, in_key_ = false, wert_next_ = false, sound_ = true;
  int values_ = 0;
  unsigned unicode_ = 0;
  int hex_digits_ = 0;
  uint64_t bytes_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string exchange_date(std::time_t t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&t, &tm);
  long off = tm.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60, off % 60);
  return buf;
}

std::vector<std::string> exchange_headers(const std::string& host, const std::string& user) {
  const std::string prefix =
      shared::GETINISTR(shared::kTseSection, shared::kAuthorizationPrefixKey, std::string(shared::kAuthorizationPrefixDefault),
                        shared::settings_file());
  // "Accept:" with no value keeps the HTTP library from adding a line of its own.
  return {"Host: " + host_without_port(host),
          "User-agent: Client (MSIE 6.0)",
          "Connection: close",
          "Accept:",
          "Content-Type: application/json",
          "Date: " + exchange_date(std::time(nullptr)),
          "Authorization: " + prefix + user};
}

long exchange_total_timeout(long connect_ms) {
  // Connecting may take its full time-out; the answer then gets as long again.
  return 2 * connect_ms;
}

ReplyBounds& reply_bounds() {
  static ReplyBounds bounds;
  return bounds;
}

ExchangeReply exchange_request(const std::string& address, const std::string& user, long connect_ms,
                               const DownloadTarget* download) {
  ExchangeReply out;
  const size_t start = address.find("://");
  const size_t host_end = address.find('/', start == std::string::npos ? 0 : start + 3);
  const std::string host = start == std::string::npos ? std::string()
                                                      : address.substr(start + 3, host_end - start - 3);
  if (host.empty()) return out;
  http::ClientRequest rq;
  rq.url = address;
  rq.headers = exchange_headers(host, user);
  rq.connect_timeout_ms = connect_ms > 0 ? connect_ms : 20000;
  rq.total_timeout_ms = exchange_total_timeout(rq.connect_timeout_ms);
  rq.max_body_bytes = download ? download->max_reply : reply_bounds().answer;
  std::string head;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::optional<WertStream> stream;
  // The reply goes to a file of a fresh name first, which only this open creates, and is renamed to its
  // own name once written: a link planted under the archive's name is replaced, never written through.
  std::string temp;
  if (download) {
    const size_t slash = download->file.rfind('/');
    temp = download->file.substr(0, slash + 1) + "." + download->file.substr(slash + 1) + "-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return out;
    file.reset(::fdopen(fd, "wb"));
    if (!file) {
      ::close(fd);
      ::unlink(temp.c_str());
      return out;
    }
    stream.emplace(file.get(), kMaxAnswerReply);
    rq.body_sink = [&](std::string_view piece) {
      if (head.size() < kTracedBodyBytes) head.append(piece.substr(0, kTracedBodyBytes - head.size()));
      return stream->feed(piece);
    };
  }
  http::ClientResponse r = http::fetch(rq);
  if (!download) head = r.body.substr(0, kTracedBodyBytes);
  bool file_written = !file || (std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0 &&
                                std::fclose(file.release()) == 0);
  if (download) {
    file.reset();
    file_written = file_written && r.transferred && ::rename(temp.c_str(), download->file.c_str()) == 0;
    if (!file_written) ::unlink(temp.c_str());
  }
  if (ctx().settings.NDEBUG_ > 1) {
    // The header lines stay out of the trace: the Authorization value is a secret. Of the body only its
    // start: a reply may be far larger than any log should be.
    shared::DEBBUCH("HTTP GET " + address + "\r\n" +
                    (r.transferred ? std::to_string(r.status) + "\r\n" + head : "ERROR " + r.error));
  }
  if (!r.transferred) return out;
  out.connected = true;
  out.status = r.status;
  out.body = r.body;
  // JSON wants UTF-8; "wert" is converted to code page 850 on its own (the download's went into the file
  // as Base64, plain ASCII either way).
  auto j = nlohmann::json::parse(stream ? stream->rest() : out.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  out.json_object = true;
  auto it = j.find("wert");
  if (it == j.end() || !it->is_string()) return out;
  out.wert = xbase::utf8_to_cp850(it->get_ref<const std::string&>());
  if (stream) {
    out.wert_decoded = stream->decoded() && file_written;
    out.wert_fault = !stream->decoded() ? stream->fault() : file_written ? "" : "FILE";
    out.wert_bytes = stream->bytes();
  }
  return out;
}

std::vector<size_t> payload_batches(const std::vector<xbase::Value>& rows) {
  // Base64 gives 4 characters per 3 bytes; the list's own header takes a few bytes.
  const size_t budget = kMaxPayloadChars / 4 * 3 - 16;
  std::vector<size_t> out;
  size_t count = 0, bytes = 0;
  for (const auto& row : rows) {
    const size_t n = shared::serialize_value(row).size();
    if (count > 0 && bytes + n > budget) {
      out.push_back(count);
      count = 0;
      bytes = 0;
    }
    ++count;
    bytes += n;
  }
  if (count > 0) out.push_back(count);
  return out;
}

std::vector<std::string> download_names(int flag) {
  std::vector<std::string> names;
  if (flag != 0 && flag != 1) return names;
  names = {"AN1000", "KS1000", "KP1000", "KW1000", "GR1000", "LA1000", "LL1000", "LS1000", "LM1000",
           "LU1000", "SP1000", "BC1000", "BN1000", "MD1000", "AN1000", "ZA1000", "FM1000", "DK1000"};
  if (flag == 0) {
    for (const char* n : {"KT1000", "KT2000", "KT3000", "KT4000", "KT5000", "KT6000", "KT7000", "KT8000", "GU1000",
                          "GP1000"}) {
      names.push_back(n);
    }
  }
  return names;
}

std::string DAT2URL(const std::string& host, int flag) {
  std::string url = "http://" + host + "/dat/data.html?type=999";
  const std::vector<std::string> names = download_names(flag);
  if (names.empty()) return url;
  WEBINFO("Daten werden gepr\x81" "ft...");
  url += "&wert=" + list_payload(names);
  std::vector<std::string> sums;
  for (size_t i = 0; i < names.size(); ++i) {
    sums.push_back(i == 0 ? std::string("1111") : file_md5(sys::resolve(ctx().paths.CPATH_DA + "/" + names[i] + ".DBF")));
  }
  url += "&code=" + list_payload(sums);
  return url;
}

bool WEBINFO(const std::string& text) {
  shared::status_box(text);
  return true;
}

namespace {

std::function<bool(const std::string&)>& sender() {
  static std::function<bool(const std::string&)> f;
  return f;
}

}  // namespace

bool DATSEND(const std::string& address) {
  if (sender()) return sender()(address);
  return exchange_request(address, ctx().settings.CWSUSER, ctx().settings.NWSTIME).accepted();
}
void set_datsend_sender(std::function<bool(const std::string& address)> f) { sender() = std::move(f); }

}  // namespace reg
