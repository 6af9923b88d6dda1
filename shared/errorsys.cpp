#include "shared/errorsys.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "shared/logs.h"

namespace shared {
namespace {

// Frames of the active operations on this thread, outermost first.
thread_local std::vector<TraceFrame> t_frames;
std::atomic<bool> g_network_error{false};
std::mutex g_hook_mutex;
std::function<void()> g_exit_hook;

[[noreturn]] void end_program() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_exit_hook;
  }
  if (hook) hook();
  std::_Exit(1);
}

void report_and_end(const std::string& report) {
  DEBBUCH(report);
  end_program();
}

void on_terminate() {
  std::exception_ptr ep = std::current_exception();
  try {
    if (ep) std::rethrow_exception(ep);
    report_and_end(error_report(RuntimeError(0, 0, "terminate")));
  } catch (const RuntimeError& e) {
    report_and_end(error_report(e));
  } catch (const std::exception& e) {
    RuntimeError err(0, 0, e.what());
    report_and_end(error_report(err));
  } catch (...) {
    report_and_end(error_report(RuntimeError(0, 0, "")));
  }
}

void on_fatal_signal(int sig) {
  // Only async-signal-safe work is sound here; the report is best effort, since the process is lost anyway.
  const char* what = sig == SIGSEGV ? "SIGSEGV" : sig == SIGFPE ? "SIGFPE" : sig == SIGBUS ? "SIGBUS"
                     : sig == SIGILL ? "SIGILL" : "SIGNAL";
  RuntimeError err(0, sig, what);
  DEBBUCH(error_report(err));
  std::_Exit(1);
}

}  // namespace

std::vector<TraceFrame> current_trace() { return {t_frames.rbegin(), t_frames.rend()}; }

OpScope::OpScope(const char* name, int line) { t_frames.push_back({name, line}); }
OpScope::~OpScope() { t_frames.pop_back(); }
void OpScope::at(int line) {
  if (!t_frames.empty()) t_frames.back().line = line;
}

RuntimeError::RuntimeError(int gencode_, int subcode_, std::string description_, std::string filename_,
                           std::string operation_, bool can_default_)
    : std::runtime_error(description_.empty() ? "ERROR" : description_),
      gencode(gencode_),
      subcode(subcode_),
      description(std::move(description_)),
      filename(std::move(filename_)),
      operation(std::move(operation_)),
      can_default(can_default_),
      trace(current_trace()) {}

std::string error_report(const RuntimeError& e) {
  std::string r = "Runtime error\r\n\r\n";
  r += "Gencode: " + std::to_string(e.gencode) + "\r\n";
  r += "Desc: " + (e.description.empty() ? std::string("ERROR") : e.description);
  if (!e.filename.empty()) {
    r += ": " + e.filename;
  } else if (!e.operation.empty()) {
    r += ": " + e.operation;
  }
  r += "\r\n";
  r += "Sub-system: " + std::to_string(e.subcode) + "\r\n\r\n";
  r += "Call trace:\r\n\r\n";
  for (const auto& f : e.trace) r += std::string(f.name) + "(" + std::to_string(f.line) + ")\r\n";
  return r;
}

bool network_error() { return g_network_error; }
void set_network_error(bool on) { g_network_error = on; }

xbase::Value MYERROR(const RuntimeError& e) {
  if (e.gencode == kGenZeroDiv) return xbase::Value(0);
  if ((e.gencode == kGenOpen || e.gencode == kGenAppendLock) && e.can_default) {
    set_network_error(true);
    return xbase::Value(false);
  }
  report_and_end(error_report(e));
  return {};
}

void ERRORSYS() {
  std::set_terminate(on_terminate);
  for (int sig : {SIGSEGV, SIGFPE, SIGBUS, SIGILL}) std::signal(sig, on_fatal_signal);
}

void set_fatal_exit_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_exit_hook = std::move(hook);
}

}  // namespace shared
