// The console: one screen grid, the back end that shows it and delivers input, the key buffer, idle tasks,
// waits and tones. There is one console per process (con()); it starts with the headless back end until
// the program switches to the terminal (start_terminal()). Every wait for a key and every pause runs the
// idle tasks; keys that arrive meanwhile wait in the key buffer in their order. A close request (terminal
// gone, SIGHUP, SIGTERM) calls the installed close handler from inside whichever wait is running.
// Not thread-safe: only the user-interface thread may use it (the close signal itself only sets a flag).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/keys.h"
#include "platform/console/screen.h"

namespace console {

// One input event: a key code (keys.h), with the screen cell for mouse events.
struct Event {
  int key = 0;
  int row = -1;
  int col = -1;
};

// Shows the grid and delivers input. Implementations: the terminal (terminal.h) and Headless (below).
class Backend {
 public:
  virtual ~Backend() = default;
  // Brings the visible screen up to date with `screen`.
  virtual void present(const Screen& screen) = 0;
  // Waits up to `timeout_ms` (0 = do not wait) for one input event; false when none came.
  virtual bool poll(int timeout_ms, Event& out) = 0;
  // Lets `seconds` pass without reading input.
  virtual void sleep(double seconds) = 0;
  // Seconds on a steady clock.
  virtual double now() = 0;
  // A tone of `hz` for `seconds` (0 = the shortest the device makes).
  virtual void tone(int hz, double seconds) = 0;
  virtual void set_title(const std::string& utf8_title) = 0;
  // Ends the back end's use of the device (the terminal is given back).
  virtual void shutdown() {}
};

// A back end for tests: the same grid, a scripted event queue, recorded tones and a virtual clock that
// advances only while a wait has nothing to deliver. An unlimited wait with an exhausted script throws
// std::runtime_error after a virtual day, so that a test that forgot a key fails instead of hanging.
class Headless : public Backend {
 public:
  struct Tone {
    int hz;
    double seconds;
    bool operator==(const Tone&) const = default;
  };
  void push_key(int key) { script_.push_back({Item::kEvent, {key, -1, -1}, 0}); }
  void push_keys(std::initializer_list<int> keys);
  // Each byte of code page 850 text as one key.
  void push_text(std::string_view cp850);
  void push_mouse(int key, int row, int col) { script_.push_back({Item::kEvent, {key, row, col}, 0}); }
  // Nothing arrives for `seconds` of virtual time.
  void push_pause(double seconds) { script_.push_back({Item::kPause, {}, seconds}); }
  bool script_empty() const { return script_.empty(); }

  const std::vector<Tone>& tones() const { return tones_; }
  void clear_tones() { tones_.clear(); }
  const std::string& title() const { return title_; }
  int presents() const { return presents_; }

  // Sees each screen presented (the test's record of what was shown while work ran).
  std::function<void(const Screen&)> on_present;

  void present(const Screen& s) override {
    ++presents_;
    if (on_present) on_present(s);
  }
  bool poll(int timeout_ms, Event& out) override;
  void sleep(double seconds) override { clock_ += seconds; }
  double now() override { return clock_; }
  void tone(int hz, double seconds) override { tones_.push_back({hz, seconds}); }
  void set_title(const std::string& t) override { title_ = t; }

 private:
  struct Item {
    enum Kind { kEvent, kPause } kind;
    Event ev;
    double pause;
  };
  std::deque<Item> script_;
  std::vector<Tone> tones_;
  std::string title_;
  double clock_ = 1000.0;
  double starved_ = 0;
  int presents_ = 0;
};

class Console {
 public:
  Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  Screen& screen() { return screen_; }
  Backend& backend() { return *backend_; }
  // Replaces the back end (the console owns it); the screen grid stays.
  void set_backend(std::unique_ptr<Backend> b);

  // Shows the grid now (waits do this themselves).
  void present();

  // Waits for a key or mouse event, at most `seconds` (0 = no limit); the key code, 0 when none came.
  // Runs the idle tasks meanwhile. Mouse events come through as their codes; mouse_row/col tell where.
  int wait_key(double seconds = 0);
  // The next key without waiting (idle tasks do not run); 0 when none is at hand.
  int inkey();
  // True when a key is waiting (reads what the back end has at hand, without waiting).
  bool key_ready();
  // Lets `seconds` pass while the idle tasks run; keys stay in the buffer.
  void pause(double seconds);

  // The key buffer.
  void clear_keys();
  // Appends each byte of code page 850 text as one key, in order.
  void type_text(std::string_view cp850);
  void push_key(int key);
  // Puts `key` back in front of the keys waiting: it is the next key read.
  void unget_key(int key);
  // Waits, at most `seconds`, until a key arrives that was not yet waiting, and takes none: true when one
  // came. Runs the idle tasks meanwhile, like a key wait.
  bool wait_new_key(double seconds);
  // Takes the first waiting `key` out of the keys waiting, the others staying in order; false when none.
  bool take_key(int key);
  size_t keys_waiting() const { return buffer_.size(); }

  int mouse_row() const { return mouse_row_; }
  int mouse_col() const { return mouse_col_; }

  // Idle tasks run, in the order added, whenever a wait or pause runs. The id removes the task again.
  int add_idle_task(std::function<void()> task);
  void remove_idle_task(int id);
  void clear_idle_tasks() { idle_.clear(); }

  // A tone of `hz` for `seconds`.
  void tone(int hz, double seconds);
  void set_title(const std::string& utf8_title) { backend_->set_title(utf8_title); }

  // The close handler runs (never nested) inside the wait during which a close request arrived; it usually
  // ends the program. Without a handler the request arrives as the key kClose.
  void set_close_handler(std::function<void()> handler) { close_handler_ = std::move(handler); }
  // Marks a close request; safe to call from a signal handler.
  static void request_close();

 private:
  void pump(int timeout_ms);
  // The loop of every key wait: until `done` holds or `seconds` (0 = no limit) pass; false on the time.
  bool wait_until(double seconds, const std::function<bool()>& done);
  void take(const Event& ev);
  void run_idle();
  void check_close();

  Screen screen_;
  std::unique_ptr<Backend> backend_;
  std::deque<Event> buffer_;
  uint64_t arrived_ = 0;  // keys that ever joined the buffer
  struct Task {
    int id;
    std::function<void()> fn;
  };
  std::vector<Task> idle_;
  int next_task_id_ = 1;
  bool in_idle_ = false;
  bool in_close_ = false;
  std::function<void()> close_handler_;
  uint64_t shown_version_ = ~uint64_t{0};
  int mouse_row_ = -1, mouse_col_ = -1;
};

// The console of the process.
Console& con();

// Installs a fresh headless back end with a cleared screen, key buffer and idle-task list; for tests.
// The returned back end belongs to the console and lives until the back end is replaced.
Headless& start_headless();

}  // namespace console
