#include "register/request/exchange.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return "1111";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return "1111";
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(md, buf, static_cast<size_t>(in.gcount()));
  }
  const bool bad = in.bad();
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
                               bool convert_body) {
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
  rq.max_body_bytes = convert_body ? reply_bounds().download : reply_bounds().answer;
  // The download's body goes to a file of its own in the program folder, never whole into memory.
  std::string temp;
  if (convert_body) {
    temp = sys::resolve(ctx().paths.CDIR) + "/.reply-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return out;
    ::close(fd);
    rq.body_file = temp;
  }
  http::ClientResponse r = http::fetch(rq);
  std::ifstream file;
  std::string head = r.body.substr(0, kTracedBodyBytes);
  if (!temp.empty()) {
    file.open(temp, std::ios::binary);
    head.resize(kTracedBodyBytes);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(file.gcount()));
    file.clear();
    file.seekg(0);
    ::unlink(temp.c_str());  // the open stream still reads it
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
  // JSON wants UTF-8; "wert" is converted to code page 850 on its own (the download's is Base64, plain
  // ASCII either way).
  auto j = temp.empty() ? nlohmann::json::parse(out.body, nullptr, false) : nlohmann::json::parse(file, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  out.json_object = true;
  auto it = j.find("wert");
  if (it == j.end() || !it->is_string()) return out;
  out.wert = xbase::utf8_to_cp850(it->get_ref<const std::string&>());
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
