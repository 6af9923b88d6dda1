/*
 * Runs the process console's input loop over a replaceable back end. pump() moves events from the
 * back end into the key buffer through take(), and check_close() turns the signal-safe close flag
 * into either a handler call or a kClose key. run_idle() runs a snapshot of the idle tasks.
 * wait_until() cycles through these steps until its predicate holds, and the key reads are built
 * on it. Headless replays a script of events and pauses against a virtual clock.
 */
#include "platform/console/console.h"

#include <algorithm>
#include <csignal>
#include <cmath>
#include <stdexcept>

namespace console {
namespace {

// Set by request_close() from a signal handler and by take(); cleared only by check_close() and
// start_headless(), so a request lasts until a wait looks at it.
volatile std::sig_atomic_t g_close_requested = 0;

// How long one slice of a wait may block before the idle tasks run again. A scanned code is read by an
// idle task, so this slice is what a scan may wait before the sales screen sees it.
constexpr int kSliceIdleMs = 5;
constexpr int kSliceMs = 200;
// Virtual time an unlimited headless wait may starve before the test is told.
constexpr double kHeadlessStarveLimit = 3600.0;

}  // namespace

void Headless::push_keys(std::initializer_list<int> keys) {
  for (int k : keys) push_key(k);
}

void Headless::push_text(std::string_view cp850) {
  for (char c : cp850) push_key(static_cast<unsigned char>(c));
}

// A leading event is delivered at once, and pause items soak up the wait while moving the clock.
// Example: a 200 ms poll in front of a 30 s pause adds 0.2 to the clock, leaves 29.8 s of pause
// and returns false. With an empty script the whole timeout goes into starved_, which is reset
// only when an event is delivered.
bool Headless::poll(int timeout_ms, Event& out) {
  double left = timeout_ms / 1000.0;
  while (true) {
    if (script_.empty()) {
      clock_ += left;
      starved_ += left;
      if (starved_ > kHeadlessStarveLimit) {
        starved_ = 0;
        throw std::runtime_error("headless console: the key script is exhausted while a wait has no limit");
      }
      return false;
    }
    Item& front = script_.front();
    if (front.kind == Item::kEvent) {
      out = front.ev;
      script_.pop_front();
      starved_ = 0;
      return true;
    }
    if (left <= 0) return false;
    if (left >= front.pause) {
      clock_ += front.pause;
      left -= front.pause;
      script_.pop_front();
      continue;
    }
    clock_ += left;
    front.pause -= left;
    return false;
  }
}

Console::Console() : backend_(std::make_unique<Headless>()) {}

// The old back end is shut down before it is dropped; the all-ones version makes the next
// present() send the grid to the new back end.
void Console::set_backend(std::unique_ptr<Backend> b) {
  if (backend_) backend_->shutdown();
  backend_ = std::move(b);
  shown_version_ = ~uint64_t{0};
}

void Console::present() {
  if (screen_.version() == shown_version_) return;
  backend_->present(screen_);
  shown_version_ = screen_.version();
}

// With a handler installed, kClose only raises the flag so that check_close() runs the handler;
// without one, kClose enters the buffer like any key. Code 0 is dropped, and arrived_ counts what
// was buffered for wait_new_key().
void Console::take(const Event& ev) {
  if (ev.key == kClose && close_handler_) {
    g_close_requested = 1;
    return;
  }
  if (ev.key != 0) {
    buffer_.push_back(ev);
    ++arrived_;
  }
}

void Console::pump(int timeout_ms) {
  Event ev;
  if (!backend_->poll(timeout_ms, ev)) return;
  take(ev);
  // Whatever else is at hand joins the buffer in order (a burst of typed-ahead keys).
  for (int i = 0; i < 4096 && backend_->poll(0, ev); ++i) take(ev);
}

// in_close_ blocks a nested call: a request arriving while the handler runs leaves the flag set
// and is discarded once the handler returns.
void Console::check_close() {
  if (!g_close_requested || in_close_) return;
  g_close_requested = 0;
  if (!close_handler_) {
    buffer_.push_back({kClose, -1, -1});
    return;
  }
  in_close_ = true;
  try {
    close_handler_();
  } catch (...) {
    in_close_ = false;
    throw;
  }
  in_close_ = false;
  g_close_requested = 0;  // requests that came while the handler ran were its own
}

void Console::request_close() { g_close_requested = 1; }

// in_idle_ stops a task that itself waits from starting the tasks again; the flag is also reset
// when a task throws.
void Console::run_idle() {
  if (in_idle_ || idle_.empty()) return;
  in_idle_ = true;
  std::vector<Task> tasks = idle_;  // a task may add or remove tasks
  try {
    for (auto& t : tasks) t.fn();
  } catch (...) {
    in_idle_ = false;
    throw;
  }
  in_idle_ = false;
}

// A limit of zero or less means no deadline. Each round checks done() both before and after the
// idle tasks, then blocks in pump() for one slice. Example: with 12.3 ms left and no idle tasks,
// the 200 ms slice becomes 13 ms. Infinite or huge limits stay above the slice when compared as a
// double.
bool Console::wait_until(double seconds, const std::function<bool()>& done) {
  const double deadline = seconds > 0 ? backend_->now() + seconds : -1;
  while (true) {
    pump(0);
    check_close();
    if (done()) return true;
    run_idle();
    check_close();
    if (done()) return true;
    double now = backend_->now();
    if (deadline >= 0 && now >= deadline) return false;
    int slice = idle_.empty() ? kSliceMs : kSliceIdleMs;
    if (deadline >= 0) {
      // Compared as a double first: a time limit of years does not fit an int of milliseconds.
      double left = std::ceil((deadline - now) * 1000);
      if (left < slice) slice = std::max(1, static_cast<int>(left));
    }
    present();
    pump(slice);
  }
}

int Console::wait_key(double seconds) {
  if (!wait_until(seconds, [this] { return !buffer_.empty(); })) return 0;
  Event ev = buffer_.front();
  buffer_.pop_front();
  if (is_mouse(ev.key)) {
    mouse_row_ = ev.row;
    mouse_col_ = ev.col;
  }
  return ev.key;
}

// Counts arrivals instead of checking the buffer, so keys already waiting and keys put back with
// unget_key() do not end the wait.
bool Console::wait_new_key(double seconds) {
  const uint64_t before = arrived_;
  return wait_until(seconds, [this, before] { return arrived_ != before; });
}

bool Console::take_key(int key) {
  pump(0);
  auto it = std::find_if(buffer_.begin(), buffer_.end(), [key](const Event& e) { return e.key == key; });
  if (it == buffer_.end()) return false;
  buffer_.erase(it);
  return true;
}

int Console::inkey() {
  pump(0);
  check_close();
  if (buffer_.empty()) return 0;
  Event ev = buffer_.front();
  buffer_.pop_front();
  if (is_mouse(ev.key)) {
    mouse_row_ = ev.row;
    mouse_col_ = ev.col;
  }
  return ev.key;
}

bool Console::key_ready() {
  pump(0);
  return !buffer_.empty();
}

// The back end sleeps instead of polling, so input stays with it until the next pump; when idle
// tasks exist, the sleep is cut into kSliceIdleMs pieces.
void Console::pause(double seconds) {
  present();
  const double deadline = backend_->now() + seconds;
  while (true) {
    check_close();
    run_idle();
    double left = deadline - backend_->now();
    if (left <= 0) return;
    backend_->sleep(idle_.empty() ? left : std::min(left, kSliceIdleMs / 1000.0));
  }
}

// Pumps first, so keys the back end already holds are discarded too.
void Console::clear_keys() {
  pump(0);
  buffer_.clear();
}

void Console::type_text(std::string_view cp850) {
  for (char c : cp850) buffer_.push_back({static_cast<unsigned char>(c), -1, -1});
  arrived_ += cp850.size();
}

void Console::push_key(int key) {
  buffer_.push_back({key, -1, -1});
  ++arrived_;
}

void Console::unget_key(int key) { buffer_.push_front({key, -1, -1}); }

int Console::add_idle_task(std::function<void()> task) {
  idle_.push_back({next_task_id_, std::move(task)});
  return next_task_id_++;
}

void Console::remove_idle_task(int id) {
  std::erase_if(idle_, [id](const Task& t) { return t.id == id; });
}

void Console::tone(int hz, double seconds) { backend_->tone(hz, seconds); }

Console& con() {
  static Console c;
  return c;
}

Headless& start_headless() {
  auto h = std::make_unique<Headless>();
  Headless& ref = *h;
  Console& c = con();
  c.set_backend(std::move(h));
  c.clear_keys();
  c.set_close_handler(nullptr);
  c.clear_idle_tasks();
  g_close_requested = 0;
  c.screen().set_color(0x07);
  c.screen().clear_all();
  c.screen().set_cursor_shape(CursorShape::Normal);
  return ref;
}

}  // namespace console
