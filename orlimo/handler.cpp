// The request handler of the signing protocol and the device lock.
#include <array>

#include "orlimo/service.h"
#include "platform/xbase/base64.h"
#include "platform/xbase/number.h"
#include "shared/serialize.h"

namespace orlimo {
namespace {

// Whether this thread holds the device lock (the lock is taken and released on the same thread).
thread_local bool t_holds_device = false;

// Calls into the driver; a device that cannot answer at all becomes a run-time fault at this point.
template <class F>
auto device_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const tse::DriverFault& e) {
    throw shared::RuntimeError(kGenDriver, 0, e.what(), "", e.method);
  }
}

// Releases the device lock when a request ends while it still holds it (also after a fault).
class DeviceLockGuard {
 public:
  explicit DeviceLockGuard(Service& s) : s_(s) {}
  ~DeviceLockGuard() {
    if (t_holds_device) s_.TSEUNLOCK();
  }
  DeviceLockGuard(const DeviceLockGuard&) = delete;
  DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;

 private:
  Service& s_;
};

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Base64 text with every character outside the alphabet skipped.
std::optional<std::string> decode_base64_lenient(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
        c == '=') {
      kept += c;
    }
  }
  return xbase::base64_decode(kept);
}

char kind_letter(const xbase::Value& v) {
  switch (v.kind()) {
    case xbase::Value::Kind::Nil: return 'U';
    case xbase::Value::Kind::Logical: return 'L';
    case xbase::Value::Kind::Integer:
    case xbase::Value::Kind::Number: return 'N';
    case xbase::Value::Kind::Date: return 'D';
    case xbase::Value::Kind::Timestamp: return 'T';
    case xbase::Value::Kind::Text: return 'C';
    case xbase::Value::Kind::List: return 'A';
    case xbase::Value::Kind::Map: return 'H';
  }
  return 'U';
}

// The data field for the log: control bytes would start false log lines, so they appear as %XX.
std::string loggable(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string whole_number(const xbase::Value& v) { return xbase::num_to_trimmed(v.as_number(), 0); }

}  // namespace

bool Service::TSELOCK() {
  bool ok = true;
  try {
    MTSE.lock();
    t_holds_device = true;
  } catch (const std::system_error&) {
    ok = false;
  }
  LOGBUCH(ok ? "LOCK OK" : "LOCK ERROR");
  return ok;
}

bool Service::TSEUNLOCK() {
  bool ok = t_holds_device;
  // Logged before the release, so that the entry is written while the device lock is still held.
  LOGBUCH(ok ? "UNLOCK OK" : "UNLOCK ERROR");
  if (ok) {
    t_holds_device = false;
    MTSE.unlock();
  }
  return ok;
}

void Service::TSETEST(const http::Request& req, http::Response& res) {
  KASSE_OP("TSETEST");
  DeviceLockGuard guard(*this);
  Reply reply;
  try {
    std::string client_id = "Kasse1";
    auto auth = req.field("Authorization");
    std::string lowered = auth ? lower_ascii(*auth) : std::string();
    bool authorised = auth && lowered.size() >= 10 && lowered.compare(0, 5, settings_.auth_prefix) == 0 &&
                      settings_.auth_prefix.size() == 5 && lowered.compare(5, 5, "kasse") == 0;
    if (authorised) client_id = auth->substr(5, 6);

    if (!authorised) {
      std::string device_id;
      if (TSELOCK()) {
        device_id = OTSE->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID;
        TSEUNLOCK();
      }
      reply.addr = req.peer;
      reply.data = device_id;
      reply.error = NERR.load();
      reply.result = "ERROR TSE AUTH";
      LOGBUCH("ERROR HTTP " + client_id + " " + req.peer + " " + device_id);
    } else if (!TSELOCK()) {
      reply.result = "ERROR LOCK " + client_id;
      TSEUNLOCK();
    } else {
      if (CREG.find(client_id) == std::string::npos) {
        LOGBUCH("REG " + client_id + " " + CREG);
        OTSE->TSE_NEWCLIENTID = client_id;
        if (device_call([&] { return OTSE->STACK_REGISTERNEWCLIENT(); }) == 1) CREG += client_id;
      }
      if (CREG.find(client_id) == std::string::npos) {
        reply.result = "ERROR CLIENT " + client_id;
      } else {
        const http::Fields* params = req.method == "GET" ? &req.query : req.method == "POST" ? &req.form : nullptr;
        int info = 0;
        std::string data_field;
        if (params) {
          info = static_cast<int>(xbase::text_to_num(http::Request::param(*params, "info").value_or("")));
          data_field = http::Request::param(*params, "data").value_or("");
        }
        if (info == 1) {
          reply.data = OTSE->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID;
          reply.result = "OK";
          LOGBUCH("LOG " + client_id + " TSE " + *reply.data);
        } else if (info == 2) {
          reply.result = sign(client_id, data_field, reply.data);
        } else {
          reply.result = "ERROR INFO " + client_id;
        }
      }
      TSEUNLOCK();
    }
  } catch (const shared::RuntimeError& e) {
    MYERROR(e);
    throw;
  } catch (const std::exception& e) {
    MYERROR(shared::RuntimeError(0, 0, e.what()));
    throw;
  }
  res.content_type = "application/json";
  res.body = reply_json(reply);
}

// Signs the transaction of `data_field` for `client_id` under the device lock; the result text, and the
// serialized signing result in `data` on success.
std::string Service::sign(const std::string& client_id, const std::string& data_field,
                          std::optional<std::string>& data) {
  KASSE_OP("SIGN");
  std::optional<xbase::Value> value;
  if (!data_field.empty()) {
    if (auto bytes = decode_base64_lenient(data_field)) value = shared::deserialize_value(*bytes, shared::Tag42::Refuse);
    if (!value) value = xbase::Value();  // undecodable: no value
  }
  if (!value || (value->is_list() && value->as_list()->empty()) || (value->is_text() && value->as_text().empty())) {
    value = default_transaction();
  }
  const xbase::List* list = value->is_list() ? value->as_list().get() : nullptr;
  bool tenth_number = list && list->size() >= 10 && (*list)[9].is_numeric();
  if (!(list && list->size() == 10 && tenth_number)) {
    std::string entry = "DATA|" + loggable(data_field) + "|";
    if (list) {
      for (size_t i = 0; i < list->size(); ++i) {
        const xbase::Value& v = (*list)[i];
        std::string index = std::to_string(i + 1);
        entry += "\r\n" + std::string(index.size() < 10 ? 10 - index.size() : 0, ' ') + index + "|" +
                 (v.is_numeric() ? xbase::num_to_plain(v.as_number()) : std::string(1, kind_letter(v))) + "|";
      }
    }
    LOGBUCH(entry);
  }
  if (!tenth_number) {
    return list ? "ERROR DATA " + client_id + " TRANSACTION LIST" : "ERROR DATA " + client_id + " NO LIST";
  }
  std::array<xbase::Value, 9> values;
  for (size_t i = 0; i < 9; ++i) values[i] = (*list)[i];
  OTSE->TSE_CLIENTID = client_id;
  OTSE->TSE_USERID = OTSE->TSE_CLIENTID;
  device_call([&] { return OTSE->STACK_STARTFINISHTRANSACTION("", values); });
  std::string result;
  if (!OTSE->CERRORLIST.empty()) {
    result = "ERROR " + OTSE->CERRORLIST;
  } else {
    const auto& start = OTSE->OTRANSACTIONOBJECTSTART;
    std::string device_id = OTSE->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID.substr(0, 18);
    xbase::Value signing_result = xbase::Value::list({
        device_id,
        start.TRANSACTIONNUMBER,
        tse::timestamp_text17(start.LOGTIME),
        tse::timestamp_text17(OTSE->OTRANSACTIONOBJECTFINISH.LOGTIME),
        start.SIGNATURECOUNTER,
        start.SIGNATURE.substr(0, 200),
    });
    data = shared::serialize_value(signing_result);
    result = "OK";
  }
  LOGBUCH("SIG " + client_id + " DAT " + whole_number((*list)[9]) + " " + result);
  return result;
}

}  // namespace orlimo
