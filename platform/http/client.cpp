/*
 * Performs one HTTP request per call on its own libcurl easy handle. fetch turns the ClientRequest
 * into handle options and points the write callback at a BodySink, which routes the body to
 * memory, a file or the caller's function and enforces the size bound; the curl result then
 * becomes a ClientResponse. The only shared state is the one-time curl_global_init and the default
 * CA path, which a mutex guards because fetch reads it from any thread. The handle, header list
 * and output file sit in unique_ptrs with deleters, so every early return frees them.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/system/paths.h"

namespace http {
namespace {

// Used whenever the request's time-out is 0 or below.
constexpr long kDefaultConnectMs = 10000;
constexpr long kDefaultTotalMs = 30000;

std::mutex g_ca_mutex;
std::string g_default_ca;

void global_init() {
  static std::once_flag once;
  // curl_global_init is not safe to race; call_once runs it exactly once, from whichever fetch
  // comes first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the body goes: memory or a file, within a bound.
struct BodySink {
  std::string* memory = nullptr;
  std::FILE* file = nullptr;
  const std::function<bool(std::string_view)>* pieces = nullptr;
  bool refused = false;  // the pieces' function ended the transfer
  uint64_t max = 0;  // 0 = no bound
  uint64_t taken = 0;
  bool too_long = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // Written as n > max - taken so that it cannot overflow: taken never passes max, because a piece
  // that would pass it is refused before taken grows. E.g. max 100, taken 90, a piece of 20: 20 >
  // 10, refused.
  if (sink->max > 0 && n > sink->max - sink->taken) {
    sink->too_long = true;
    return 0;  // ends the transfer as a write error
  }
  sink->taken += n;
  if (sink->pieces) {
    if ((*sink->pieces)(std::string_view(data, n))) return n;
    sink->refused = true;
    // Any count other than n makes curl stop with a write error; refused tells fetch why.
    return 0;
  }
  // A short count from fwrite (a disk error) likewise ends the transfer as a write error.
  if (sink->file) return std::fwrite(data, 1, n, sink->file);
  // fetch always sets memory, so with neither pieces nor a file the body goes to out.body.
  sink->memory->append(data, n);
  return n;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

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
      // c is unsigned, so c >> 4 is 0..15. E.g. a space (0x20) becomes "%20" and byte 0x81 becomes
      // "%81".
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
  // The request's own CA file wins. The default is copied under the lock, so the string passed to
  // CAINFO stays valid even if set_default_ca_file runs meanwhile.
  std::string ca = request.ca_file;
  if (ca.empty()) {
    std::lock_guard<std::mutex> lock(g_ca_mutex);
    ca = g_default_ca;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : request.headers) {
    // curl_slist_append returns the head of the list. On failure the old list stays owned by
    // headers and is freed at return.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) {
      out.error = "out of memory";
      return out;
    }
    // release without freeing: the old nodes are still part of the list that next heads.
    headers.release();
    headers.reset(next);
  }
  // Must live until perform returns: curl writes its detailed message here.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Without signals, time-outs work when several threads call fetch at once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms > 0 ? request.connect_timeout_ms : kDefaultConnectMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms > 0 ? request.total_timeout_ms : kDefaultTotalMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  BodySink sink;
  sink.memory = &out.body;
  sink.max = request.max_body_bytes;
  std::unique_ptr<std::FILE, FileCloser> file;
  if (request.body_sink) {
    sink.pieces = &request.body_sink;
  } else if (!request.body_file.empty()) {
    // Never through a link or into a FIFO or device put where the file goes.
    const int fd = sys::open_own_file(request.body_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      file.reset(::fdopen(fd, "wb"));
      // fdopen failed, so the descriptor was never handed over and is closed by hand.
      if (!file) ::close(fd);
    }
    if (!file) {
      out.error = "cannot write " + request.body_file;
      return out;
    }
    sink.file = file.get();
  }
  // Lets curl refuse a reply whose Content-Length is already too long; on_body catches replies
  // without a length.
  if (sink.max > 0) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.max));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The body is not copied: request.body must, and does, stay alive through perform.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    out.error = "unsupported method " + request.method;
    return out;
  }
  CURLcode rc = curl_easy_perform(c);
  // fclose flushes what stdio still buffers. A failure there turns a finished transfer into a
  // write error, so a cut-off file is not reported as transferred. release() first, so FileCloser
  // does not close it again.
  if (file && std::fclose(file.release()) != 0 && rc == CURLE_OK) rc = CURLE_WRITE_ERROR;
  if (rc != CURLE_OK) {
    // The size bound is named first, whether on_body or curl's Content-Length check tripped it.
    // Then a refusal by the caller's function, then curl's detailed message, then its generic one.
    out.error = sink.too_long || rc == CURLE_FILESIZE_EXCEEDED ? "reply longer than " + std::to_string(sink.max) + " bytes"
                : sink.refused                                     ? "reply refused while it came"
                : error[0]                                         ? error
                                                                   : curl_easy_strerror(rc);
    // A partly received body is never handed back with an error.
    out.body.clear();
    return out;
  }
  // Read only after a full transfer; otherwise status stays 0.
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
  // Time-outs of 0 take fetch's defaults.
  return fetch(r);
}

}  // namespace http
