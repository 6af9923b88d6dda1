#include "register/backoffice/sync.h"

namespace reg {

namespace {
std::function<bool(const std::string&)>& sender() {
  static std::function<bool(const std::string&)> f;
  return f;
}
}  // namespace

bool UPDATE() { return false; }
bool WEBTEST() { return false; }
bool GETDATA(int) { return false; }

}  // namespace reg

namespace reg {

bool DATSEND(const std::string& address) { return sender() ? sender()(address) : false; }
void set_datsend_sender(std::function<bool(const std::string& address)> f) { sender() = std::move(f); }

}  // namespace reg
