// The result of a table-store operation that can fail in an expected way (file missing, held by another
// program, damaged, I/O error). Failures are values, never exceptions; the message names the file.
// A plain value type; safe to copy between threads.
#pragma once
#include <string>
#include <utility>

namespace dbf {

class Status {
 public:
  enum class Code { kOk, kNotFound, kLocked, kCorrupt, kIoError, kInvalid };

  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  static Status ok_status() { return Status(); }
  static Status not_found(std::string m) { return {Code::kNotFound, std::move(m)}; }
  static Status locked(std::string m) { return {Code::kLocked, std::move(m)}; }
  static Status corrupt(std::string m) { return {Code::kCorrupt, std::move(m)}; }
  static Status io_error(std::string m) { return {Code::kIoError, std::move(m)}; }
  static Status invalid(std::string m) { return {Code::kInvalid, std::move(m)}; }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

}  // namespace dbf
