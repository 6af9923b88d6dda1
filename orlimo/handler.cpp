// The request handler of the signing protocol and the device lock.
#include <array>
#include <cmath>
#include <new>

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

std::string whole_number(const xbase::Value& v) { return xbase::num_to_trimmed(v.as_number(), 0); }

// Compares a received secret with the configured one in a time that does not depend on where they differ.
bool same_secret(std::string_view received, std::string_view configured) {
  unsigned diff = received.size() == configured.size() ? 0u : 1u;
  for (size_t i = 0; i < configured.size(); ++i) {
    char r = i < received.size() ? received[i] : '\0';
    diff |= static_cast<unsigned char>(r ^ configured[i]);
  }
  return diff == 0;
}

// The client id of an Authorization value: the prefix, then "kasse" in any case and one register number 1
// to 9; what follows is cut off. Nothing when the value does not authorise.
std::optional<std::string> authorised_client(const std::string& value, const std::string& prefix) {
  if (prefix.size() != 5 || value.size() < 11) return std::nullopt;
  std::string lowered = lower_ascii(value.substr(0, 11));
  bool prefix_ok = same_secret(std::string_view(lowered).substr(0, 5), prefix);
  if (!prefix_ok || lowered.compare(5, 5, "kasse") != 0 || lowered[10] < '1' || lowered[10] > '9') {
    return std::nullopt;
  }
  return value.substr(5, 6);
}

// The "info" field as a number; anything that is no number of a sensible size counts as 0.
int info_number(const std::string& text) {
  double d = xbase::text_to_num(text);
  if (!(d > -1000.0 && d < 1000.0)) return 0;  // also NaN
  return static_cast<int>(d);
}

// Whether `client_id` is one of the comma-separated ids of `list`.
bool listed(const std::string& list, const std::string& client_id) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    if (list.compare(pos, end - pos, client_id) == 0) return true;
    pos = end + 1;
  }
  return false;
}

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
    remember_device_id();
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
    std::optional<std::string> authorised = auth ? authorised_client(*auth, settings_.auth_prefix) : std::nullopt;
    if (authorised) client_id = *authorised;

    if (!authorised) {
      // A refusal does not wait for the device: it names the device id as last read.
      std::string device_id = device_id_seen();
      reply.addr = req.peer;
      reply.data = device_id;
      reply.error = NERR.load();
      reply.result = "ERROR TSE AUTH";
      LOGBUCH("ERROR HTTP " + client_id + " " + req.peer + " " + device_id);
    } else if (!settings_.unreadable_file.empty()) {
      // Without its settings the device refuses every request for want of a credential; the reply names
      // the cause the operator has to mend instead. The device is not asked.
      reply.result = "ERROR INI " + settings_.unreadable_file;
      LOGBUCH(reply.result);
    } else {
      // The request's content is read and decoded before the device lock is taken: however large or
      // malformed it is, it neither holds up the other registers nor counts as a fault of the service.
      const http::Fields* params = req.method == "GET" ? &req.query : req.method == "POST" ? &req.form : nullptr;
      int info = 0;
      std::string data_field;
      if (params) {
        info = info_number(http::Request::param(*params, "info").value_or(""));
        data_field = http::Request::param(*params, "data").value_or("");
      }
      Transaction transaction;
      if (info == 2) transaction = decode_transaction(client_id, data_field);
      if (!TSELOCK()) {
        reply.result = "ERROR LOCK " + client_id;
        TSEUNLOCK();
      } else {
        if (!listed(CREG, client_id)) {
          LOGBUCH("REG " + client_id + " " + CREG);
          OTSE->TSE_NEWCLIENTID = client_id;
          if (device_call([&] { return OTSE->STACK_REGISTERNEWCLIENT(); }) == 1) {
            CREG += CREG.empty() ? client_id : "," + client_id;
          }
        }
        if (!listed(CREG, client_id)) {
          reply.result = "ERROR CLIENT " + client_id;
          // The device's own words say why (a damaged or refusing device).
          if (!OTSE->CERRORLIST.empty()) reply.result += " |" + OTSE->CERRORLIST + "|";
          LOGBUCH(reply.result);
        } else if (info == 1) {
          reply.data = OTSE->OGETSTORAGEINFO.OUTPUT.TSEINFORMATION.CDCID;
          reply.result = "OK";
          LOGBUCH("LOG " + client_id + " TSE " + *reply.data);
        } else if (info == 2) {
          reply.result = sign(client_id, transaction, reply.data);
        } else {
          reply.result = "ERROR INFO " + client_id;
        }
        TSEUNLOCK();
      }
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

Service::Transaction Service::decode_transaction(const std::string& client_id, const std::string& data_field) {
  Transaction t;
  std::optional<xbase::Value> value;
  if (!data_field.empty()) {
    try {
      if (auto bytes = decode_base64_lenient(data_field)) {
        value = shared::deserialize_value(*bytes, shared::Tag42::Refuse);
      }
    } catch (const std::bad_alloc&) {
      value.reset();  // a payload too large to decode is as unusable as a malformed one
    } catch (const std::length_error&) {
      value.reset();
    }
    if (!value) value = xbase::Value();  // undecodable: no value
  }
  if (!value || (value->is_list() && value->as_list()->empty()) || (value->is_text() && value->as_text().empty())) {
    value = default_transaction();
  }
  const xbase::List* list = value->is_list() ? value->as_list().get() : nullptr;
  bool tenth_number = list && list->size() >= 10 && (*list)[9].is_numeric();
  // Amounts that are not finite numbers would be signed as "NaN" or "Inf".
  bool finite = true;
  if (list) {
    for (size_t i = 0; i < list->size() && i < 10; ++i) {
      if ((*list)[i].is_float() && !std::isfinite((*list)[i].as_number())) finite = false;
    }
  }
  if (!(list && list->size() == 10 && tenth_number && finite)) {
    std::string entry = "DATA|" + log_safe(data_field) + "|";
    if (list) {
      for (size_t i = 0; i < list->size(); ++i) {
        const xbase::Value& v = (*list)[i];
        std::string index = std::to_string(i + 1);
        entry += "\r\n" + std::string(index.size() < 10 ? 10 - index.size() : 0, ' ') + index + "|" +
                 (v.is_numeric() ? xbase::num_to_plain(v.as_number()) : std::string(1, kind_letter(v))) + "|";
      }
    }
    t.data_entry = std::move(entry);
  }
  if (!list) {
    t.error = "ERROR DATA " + client_id + " NO LIST";
  } else if (!tenth_number) {
    t.error = "ERROR DATA " + client_id + " TRANSACTION LIST";
  } else if (!finite) {
    t.error = "ERROR DATA " + client_id + " NUMBER";
  } else {
    for (size_t i = 0; i < 9; ++i) t.values[i] = (*list)[i];
    t.document = whole_number((*list)[9]);
  }
  return t;
}

// Signs a decoded transaction for `client_id` under the device lock; the result text, and the serialized
// signing result in `data` on success. A transaction that cannot be signed only has its data entry logged.
std::string Service::sign(const std::string& client_id, const Transaction& transaction,
                          std::optional<std::string>& data) {
  KASSE_OP("SIGN");
  if (!transaction.data_entry.empty()) LOGBUCH(transaction.data_entry);
  if (!transaction.error.empty()) return transaction.error;
  const auto& values = transaction.values;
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
  LOGBUCH("SIG " + client_id + " DAT " + transaction.document + " " + result);
  return result;
}

}  // namespace orlimo
