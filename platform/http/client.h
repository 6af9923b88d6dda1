// The HTTP(S) client of both programs, on libcurl: one blocking request (GET, or POST with a body) with
// the caller's own header lines sent in their order and spelling, a connect and a total time-out (both
// always finite), only http and https, no redirects followed. Certificates are always checked (peer and
// host name); the CA file of the request, else the process default (set_default_ca_file), else the
// system's store decides whom to trust. Failures are results, never exceptions.
// Thread-safe: each call uses its own handle; set_default_ca_file belongs to start-up and tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ClientRequest {
  std::string method = "GET";        // "GET" or "POST"
  std::string url;                   // "http://..." or "https://..."
  std::vector<std::string> headers;  // whole lines "Name: value", sent as given
  std::string body;                  // POST only
  long connect_timeout_ms = 10000;   // values of 0 or below take these defaults
  long total_timeout_ms = 30000;
  std::string ca_file;               // PEM file of the certificates to trust; "" = the process default
  // A longer body ends the transfer as a failure (0 = no bound); checked against Content-Length before the
  // body comes, and again while it comes.
  uint64_t max_body_bytes = 0;
  // When set, the body goes into this file (created or truncated) instead of `body`, so that a large one
  // is never held in memory.
  std::string body_file;
  // When set, the body goes to this function piece by piece as it arrives (neither to `body` nor to
  // `body_file`); an answer of false ends the transfer as a failure.
  std::function<bool(std::string_view piece)> body_sink;
};

struct ClientResponse {
  bool transferred = false;  // an answer arrived completely (any status)
  long status = 0;           // HTTP status code; 0 when no answer arrived
  std::string body;          // empty when the request named a body file
  std::string error;         // why nothing arrived (curl's message), "" when transferred

  bool success() const { return transferred && status >= 200 && status <= 299; }
};

ClientResponse fetch(const ClientRequest& request);

// A GET with the given header lines and time-outs (0 = the defaults above).
ClientResponse get(const std::string& url, const std::vector<std::string>& headers = {}, long connect_timeout_ms = 0,
                   long total_timeout_ms = 0);

// The CA file every request uses when it names none ("" = the system's store).
void set_default_ca_file(const std::string& path);

// Percent-encodes `text` as a query value (everything but A-Z a-z 0-9 - . _ ~).
std::string url_encode(const std::string& text);

}  // namespace http
