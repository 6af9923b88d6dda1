// Test support for the register's headless tests on a generated installation: a scripted UI that answers
// alerts from a queue, gives up every wait for a record lock (Esc) and lets the printer stand-in read what
// was sent at each pause; and the set-up that writes a demo installation into a test's temporary folder and
// points the register at it (table paths, data mode, register number, table check, printer port).
// Header only: a test program that includes it links the startup and tools libraries, as all of them do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/startup/context.h"
#include "register/startup/tables.h"
#include "shared/console_ui.h"
#include "shared/dbfopen.h"
#include "shared/testing/temp_dir.h"
#include "shared/ui.h"
#include "tools/demo_install.h"
#include "tools/printer_standin.h"

namespace testing_support {

class ScriptedUi : public shared::Ui {
 public:
  std::deque<int> answers;                           // the buttons chosen, in order
  int otherwise = 0;                                 // the answer once `answers` is used up (0: Esc)
  std::vector<std::string> alerts;                   // every alert's text, in order
  std::function<void(const std::string&)> on_alert;  // sees the screen while the question stands
  // Each pause first lets the stand-in read everything sent so far (the line's time on a real printer),
  // since the next document's opening of the port drops what still waits; then it passes at most
  // `longest_sleep` seconds of real time (none by default).
  tools::PrinterStandin* printer = nullptr;
  double longest_sleep = 0;

  int alert(const std::string& text, const std::vector<std::string>&) override {
    alerts.push_back(text);
    if (on_alert) on_alert(text);
    if (answers.empty()) return otherwise;
    int a = answers.front();
    answers.pop_front();
    return a;
  }
  int wait_line(int, const std::string&, const std::string&, double) override { return 27; }
  void pause(double s) override {
    if (printer) printer->settle(10);
    if (longest_sleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, longest_sleep)));
  }
};

// How the register is set up on the demo installation; the defaults are the common case.
struct DemoRegisterOptions {
  int articles = 30;
  bool replace = false;          // write the installation anew over one already there (a repeated set-up)
  bool headless = true;          // start the headless console
  shared::Ui* ui = nullptr;      // the UI installed; none: the console's own dialogs
  bool context_paths = true;     // the register's paths too, not only the table layer's
  int npath = 0;                 // data mode NPATH; 0 leaves the context's default
  int kasse = 0;                 // register number NKASSE; 0 leaves the context's default
  bool check_tables = true;      // DBFTEST() after the paths are set
  tools::PrinterStandin* printer = nullptr;  // its port as CPORT; none leaves CPORT alone
  bool printer_as_cprint = false;            // the stand-in's port as CPRINT as well
};

// A fresh register context on a demo installation written to `dir`/QDN (its path in `*folder`), with the
// program path in `dir`. `*headless` receives the headless console when one is started.
inline ::testing::AssertionResult open_demo_register(const TempDir& dir, const DemoRegisterOptions& o,
                                                     std::string* folder, console::Headless** headless = nullptr) {
  reg::reset_context();
  dbf::workspace().close_all();
  if (o.headless) {
    console::Headless& h = console::start_headless();
    if (headless) *headless = &h;
  }
  if (o.ui) {
    shared::set_ui(o.ui);
  } else {
    shared::install_console_ui();
  }
  sys::set_program_path(dir.file("kasse"));
  *folder = dir.file("QDN");
  tools::DemoOptions demo;
  demo.articles = o.articles;
  std::string error;
  if (!tools::write_demo_installation(*folder, demo, o.replace, &error)) return ::testing::AssertionFailure() << error;
  shared::table_paths().CPATH_DA = *folder + "/DATEN";
  shared::table_paths().CPATH_IN = *folder + "/INDEX";
  if (o.context_paths) {
    reg::ctx().paths.CPATH_DA = *folder + "/DATEN";
    reg::ctx().paths.CPATH_IN = *folder + "/INDEX";
  }
  if (o.npath) reg::ctx().paths.NPATH = o.npath;
  if (o.kasse) reg::ctx().settings.NKASSE = o.kasse;
  if (o.check_tables && !reg::DBFTEST()) return ::testing::AssertionFailure() << "DBFTEST() refused the tables";
  if (o.printer) {
    if (!o.printer->ok()) return ::testing::AssertionFailure() << "the printer stand-in did not start";
    reg::ctx().settings.CPORT = o.printer->port_path();
    if (o.printer_as_cprint) reg::ctx().settings.CPRINT = o.printer->port_path();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testing_support
