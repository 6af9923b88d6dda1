// The run-time error handler. Run-time faults are exceptions (RuntimeError) that carry the trace of the
// active operations, innermost first, as name(line). MYERROR answers the faults the program survives
// (division by zero, and soft open and append-lock failures) and, for every other fault, writes the report
// to the ".deb" log and ends the program at once without a screen message. Operations mark themselves with
// KASSE_OP("NAME"); the trace is kept per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/xbase/value.h"

namespace shared {

struct TraceFrame {
  const char* name;
  int line;
};

// The operations active on this thread, innermost first.
std::vector<TraceFrame> current_trace();

// Marks one active operation for the trace while it lives.
class OpScope {
 public:
  OpScope(const char* name, int line);
  ~OpScope();
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;
  // Updates the line this operation is at.
  void at(int line);
};
#define KASSE_OP_CAT2(a, b) a##b
#define KASSE_OP_CAT(a, b) KASSE_OP_CAT2(a, b)
#define KASSE_OP(name) ::shared::OpScope KASSE_OP_CAT(kasse_op_, __LINE__)(name, __LINE__)

// General codes the handler treats specially.
inline constexpr int kGenZeroDiv = 5;
inline constexpr int kGenOpen = 21;
inline constexpr int kGenAppendLock = 40;

struct RuntimeError : std::runtime_error {
  RuntimeError(int gencode, int subcode, std::string description, std::string filename = {},
               std::string operation = {}, bool can_default = false);
  int gencode;
  int subcode;
  std::string description;
  std::string filename;
  std::string operation;
  bool can_default;
  std::vector<TraceFrame> trace;  // captured where the error was raised
};

// The report text of MYERROR, lines separated by CR LF.
std::string error_report(const RuntimeError& e);

// The table store's network-error flag, set by a soft open or append-lock failure.
bool network_error();
void set_network_error(bool on);

// The replacement value for a fault the program survives; for every other fault writes the report with
// DEBBUCH and calls the exit hook (by default: ends the process at once with exit code 1).
xbase::Value MYERROR(const RuntimeError& e);

// Installs MYERROR for the whole run: an uncaught exception, or a fatal signal, writes a report to the
// ".deb" log and ends the program with exit code 1. The signal report is written by async-signal-safe means
// only (to the ".deb" log as named when ERRORSYS ran, its time stamp from the UTC offset of that moment,
// the trace of the faulting thread's outer 256 operations), on a stack of its own for the calling thread, so
// that a stack overflow there is reported too.
void ERRORSYS();

// What "end the program at once" does before the exit with code 1 (for example: give the terminal back).
// After a fatal signal the hook runs too, but only as a best effort once the report is written: it is not
// signal-safe, so a watchdog ends the program after 2 s should it hang.
void set_fatal_exit_hook(std::function<void()> hook);

}  // namespace shared
