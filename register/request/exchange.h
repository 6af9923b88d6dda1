// The exchange request with the back-office server: one HTTP GET whose query carries the request type and
// its payload, answered by a JSON object whose member "wert" says whether the server took it. The header
// lines go in a fixed order and spelling. Every request has a connect time-out and a total time-out, so a
// server that accepts and never answers costs the register at most the total. With DEBUG above 1 the
// exchange is traced to the ".deb" log, without the Authorization value. One thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/xbase/value.h"

namespace reg {

// What one request brought back.
struct ExchangeReply {
  bool connected = false;  // a complete answer arrived (any HTTP status)
  long status = 0;         // its HTTP status
  bool json_object = false;  // the body is a JSON object
  std::string body;        // empty for the download, whose body never stays in memory
  std::optional<std::string> wert;  // "wert" as code page 850 text; nullopt when the body is not a JSON
                                    // object with a text member "wert"; for the download "" (its text
                                    // went into the file)
  bool wert_decoded = false;  // the download: "wert" was sound Base64 (once) and its bytes are in the file
  uint64_t wert_bytes = 0;    // the download: how many
  std::string wert_fault;     // the download: why not ("WERT": the member more than once, "BASE64": no
                              // sound Base64, "FILE": the file could not be written); "" when it was
  bool accepted() const { return wert && *wert == "OK"; }
};

// "Mon, 6 Sep 2021 14:05:09 +0200" in local time.
std::string exchange_date(std::time_t t);
// The header lines of a request to `host` ("name" or "name:port") with the user value `user`, in order.
std::vector<std::string> exchange_headers(const std::string& host, const std::string& user);
// The total time-out of a request whose connect time-out is `connect_ms`.
long exchange_total_timeout(long connect_ms);
// Far above the largest real reply of each kind; a longer one fails like a lost connection.
inline constexpr uint64_t kMaxAnswerReply = uint64_t{1} << 20;       // the answer to an upload
inline constexpr uint64_t kMaxDownloadReply = uint64_t{256} << 20;   // the download of the tables
// The bounds in force (the two above); a test lowers them to run the same refusal on a small reply.
struct ReplyBounds {
  uint64_t answer = kMaxAnswerReply;
  uint64_t download = kMaxDownloadReply;
};
ReplyBounds& reply_bounds();
// With DEBUG above 1 at most this much of a body goes into the trace.
inline constexpr size_t kTracedBodyBytes = 1024;
// Where the download's reply goes: the Base64 text of its "wert" is decoded as it arrives into a new file
// of a fresh name beside `file`, renamed to `file` once the reply is complete (whatever stood under that
// name is replaced, a link never followed), so that no reply is ever held whole in memory; the rest of the body (at most
// kMaxAnswerReply bytes) is read as JSON once it is complete. A reply longer than `max_reply` fails.
struct DownloadTarget {
  std::string file;
  uint64_t max_reply = kMaxDownloadReply;
};
// Sends one request (its full address) and reads the reply, "wert" converted from UTF-8 to code page 850.
// With `download` set the reply is read as described there.
ExchangeReply exchange_request(const std::string& address, const std::string& user, long connect_ms,
                               const DownloadTarget* download = nullptr);

// A request's query travels in its request line, which servers commonly cap near 8 KB: the groups that
// upload many rows at once send them in batches whose payload stays within this many Base64 characters
// (a single larger row still goes, alone).
inline constexpr size_t kMaxPayloadChars = 6000;
// The sizes of the consecutive batches `rows` goes in, each serialized list within kMaxPayloadChars.
std::vector<size_t> payload_batches(const std::vector<xbase::Value>& rows);

// The address of a download request; flag 1: master tables, 0: master and own tables, other: no payload.
std::string DAT2URL(const std::string& host, int flag);
// The name list DAT2URL sends for flag 0 or 1.
std::vector<std::string> download_names(int flag);

// Sends one exchange request (its full address) to the back-office server; true only when the server
// accepted it.
bool DATSEND(const std::string& address);
// Test hook: the sender DATSEND uses instead of the server (an empty function: the server again).
void set_datsend_sender(std::function<bool(const std::string& address)> sender);

// Draws the one-line status box with `text`; true.
bool WEBINFO(const std::string& text);

}  // namespace reg
