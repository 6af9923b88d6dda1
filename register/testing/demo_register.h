// Test support for the register's headless tests on a generated installation: a scripted UI that answers
// alerts from a queue, gives up every wait for a record lock (Esc) and lets the printer stand-in read what
// was sent at each pause; the set-up that writes a demo installation into a test's temporary folder and
// points the register at it (table paths, data mode, register number, table check, printer port); a table
// of it opened with its indexes; the printed lines of the stand-in's events and the signature among them;
// the screens the headless console shows while it waits.
// Header only: a test program that includes it links the startup and tools libraries, as all of them do.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/console/console.h"
#include "platform/dbf/table.h"
#include "platform/dbf/workspace.h"
#include "platform/system/paths.h"
#include "register/state/context.h"
#include "register/state/tables.h"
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
  std::function<void()> on_pause;                    // sees the screen in each pause, once the stand-in read
                                                     // (a register in a child process: has the test's
                                                     // process, which holds the stand-in, settle it)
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
    if (on_pause) on_pause();
    if (longest_sleep > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, longest_sleep)));
  }
};

// The texts the status box showed while it stood, in the order the console presented them, each once in
// a row; recorded from the screens the headless console presents while the recorder lives.
class StatusBoxTexts {
 public:
  explicit StatusBoxTexts(console::Headless& h) : h_(h) {
    h.on_present = [this](const console::Screen& s) {
      if (!shown(s)) return;
      std::string t = s.text(12, 16, 39);
      t.erase(0, t.find_first_not_of(' '));
      t.erase(t.find_last_not_of(' ') + 1);
      if (texts.empty() || texts.back() != t) texts.push_back(t);
    };
  }
  ~StatusBoxTexts() { h_.on_present = nullptr; }
  // True while the box stands on `s`.
  static bool shown(const console::Screen& s) { return s.text(11, 15, 1) == "\xDA" && s.text(13, 55, 1) == "\xD9"; }
  StatusBoxTexts(const StatusBoxTexts&) = delete;
  StatusBoxTexts& operator=(const StatusBoxTexts&) = delete;
  std::vector<std::string> texts;
  // How many of `steps` were shown in their order, other texts allowed between them.
  size_t in_order(const std::vector<std::string>& steps) const {
    size_t at = 0;
    for (const std::string& t : texts) {
      if (at < steps.size() && t == steps[at]) ++at;
    }
    return at;
  }

 private:
  console::Headless& h_;
};

// How the register is set up on the demo installation; the defaults are the common case.
struct DemoRegisterOptions {
  int articles = 30;
  bool replace = false;          // write the installation anew over one already there (a repeated set-up)
  bool headless = true;          // start the headless console
  shared::Ui* ui = nullptr;      // the UI installed; none: the console's own dialogs
  bool context_paths = true;     // the register's paths too, not only the table layer's
  int npath = 0;                 // data mode NPATH; 0 leaves the context's default; 1 the tables and indexes
                                 // copied together into the program folder's DAT, beside TMP
  int kasse = 0;                 // register number NKASSE; 0 leaves the context's default
  bool check_tables = true;      // DBFTEST() after the paths are set
  tools::PrinterStandin* printer = nullptr;  // its port as CPORT; none leaves CPORT alone
  bool printer_as_cprint = false;            // the stand-in's port as CPRINT as well
};

// Copies the tables and indexes of the demo installation in `demo` together into the folder `dat` (the
// layout of data mode 1), creating it.
inline void copy_demo_tables(const std::string& demo, const std::string& dat) {
  std::filesystem::create_directories(dat);
  for (const char* sub : {"/DATEN", "/INDEX"}) {
    for (const auto& e : std::filesystem::directory_iterator(demo + sub)) {
      std::filesystem::copy_file(e.path(), dat + "/" + e.path().filename().string());
    }
  }
}

// A fresh register context on a demo installation written to `dir`/QDN (its path in `*folder`), with the
// program path in `dir` (in data mode 1 the register's tables are in `dir`/DAT). `*headless` receives the
// headless console when one is started.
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
  std::string data = *folder + "/DATEN", index = *folder + "/INDEX";
  if (o.npath == 1) {
    data = index = dir.file("DAT");
    copy_demo_tables(*folder, data);
    std::filesystem::create_directories(dir.file("TMP"));
    reg::ctx().paths.CDIR = dir.path() + "/";
  }
  shared::table_paths().CPATH_DA = data;
  shared::table_paths().CPATH_IN = index;
  if (o.context_paths) {
    reg::ctx().paths.CPATH_DA = data;
    reg::ctx().paths.CPATH_IN = index;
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

// Table `name` of the folder `data` with the named indexes of the folder `index`, the first of them as the
// order; a failure to open is a test failure.
inline std::unique_ptr<dbf::Table> open_table(const std::string& data, const std::string& index,
                                              const std::string& name, const std::vector<std::string>& indexes = {}) {
  std::unique_ptr<dbf::Table> t;
  EXPECT_TRUE(dbf::Table::open(data + "/" + name + ".DBF", false, t).ok()) << name;
  for (const auto& i : indexes) EXPECT_TRUE(t->add_index(index + "/" + i + ".NTX").ok()) << i;
  if (!indexes.empty()) t->set_order(1);
  return t;
}

// The text lines among the printer stand-in's events, in order.
inline std::vector<std::string> printed_texts(const std::vector<tools::PrinterEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == tools::PrinterEvent::Kind::kText) out.push_back(e.text);
  }
  return out;
}

// The signature printed after " PRÜFWERT " on the line that opens with "SERIAL    " and on the lines that
// follow it up to the next empty one, without trailing blanks; "" when no such line was printed.
inline std::string printed_signature(const std::vector<std::string>& texts) {
  const std::string mark = " PRÜFWERT ";
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t p = texts[i].find(mark);
    if (texts[i].rfind("SERIAL    ", 0) != 0 || p == std::string::npos) continue;
    std::string sig = texts[i].substr(p + mark.size());
    for (size_t k = i + 1; k < texts.size() && !texts[k].empty(); ++k) sig += texts[k];
    while (!sig.empty() && sig.back() == ' ') sig.pop_back();
    return sig;
  }
  return {};
}

// Adds to `*screens` every screen the headless console shows while it waits for a key, when it differs from
// the last one added (for the texts of dialogs that are gone by the time the call returns).
inline void record_screens(std::vector<std::string>* screens) {
  console::con().add_idle_task([screens] {
    std::string all;
    for (int r = 0; r < console::kRows; ++r) all += console::con().screen().row_text(r) + "\n";
    if (screens->empty() || screens->back() != all) screens->push_back(all);
  });
}

// True when one of `screens` shows `text`.
inline bool any_shows(const std::vector<std::string>& screens, const std::string& text) {
  for (const auto& s : screens) {
    if (s.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace testing_support
