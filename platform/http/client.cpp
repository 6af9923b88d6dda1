#include "platform/http/client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace http {
namespace {

constexpr long kDefaultConnectMs = 10000;
constexpr long kDefaultTotalMs = 30000;

std::mutex g_ca_mutex;
std::string g_default_ca;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

void set_default_ca_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  g_default_ca = path;
}

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ClientResponse fetch(const ClientRequest& request) {
  global_init();
  ClientResponse out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    out.error = "no curl handle";
    return out;
  }
  CURL* c = curl.get();
  std::string ca = request.ca_file;
  if (ca.empty()) {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    ca = g_default_ca;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) {
      out.error = "out of memory";
      return out;
    }
    headers.release();
    headers.reset(next);
  }
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms > 0 ? request.connect_timeout_ms : kDefaultConnectMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms > 0 ? request.total_timeout_ms : kDefaultTotalMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    out.error = "unsupported method " + request.method;
    return out;
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    out.error = error[0] ? error : curl_easy_strerror(rc);
    out.body.clear();
    return out;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.transferred = true;
  return out;
}

ClientResponse get(const std::string& url, const std::vector<std::string>& headers, long connect_timeout_ms,
                   long total_timeout_ms) {
  ClientRequest r;
  r.url = url;
  r.headers = headers;
  r.connect_timeout_ms = connect_timeout_ms;
  r.total_timeout_ms = total_timeout_ms;
  return fetch(r);
}

}  // namespace http
