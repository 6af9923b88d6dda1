/*
 * Display updates pass through a one-slot mailbox: `post` overwrites `next_` and starts the
 * sending thread on first use, `run` takes the update out, marks `busy_` and sends it with the
 * lock released, and `flush` waits until the slot is empty and nothing is being sent. Each send
 * claims the port's device through `Claims`, the same per-device recursive mutex that `claim_port`
 * and `release_port` lock and unlock for other users of that port.
 */
#include "shared/display_writer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "shared/screen.h"

namespace shared {
namespace {

constexpr auto kWritePause = std::chrono::milliseconds(100);
constexpr int kWriteTimeoutMs = 1000;

struct Claims {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<std::recursive_mutex>> devices;
  // Keyed by the device path where `serial::device_path` gives one, else by the name as given, so
  // two names for one device share a mutex; entries are never removed.
  std::shared_ptr<std::recursive_mutex> of(std::string_view name) {
    std::string device = serial::device_path(name);
    if (device.empty()) device = std::string(name);
    std::lock_guard lock(mutex);
    auto& m = devices[device];
    if (!m) m = std::make_shared<std::recursive_mutex>();
    return m;
  }
};

Claims& claims() {
  static Claims c;
  return c;
}

struct Update {
  std::string port;
  serial::LineSettings line;
  std::string text;
};

void send(const Update& u) {
  claim_port(u.port);
  serial::Port p;
  if (p.open(u.port) && p.configure(u.line)) {
    p.discard_output();
    for (std::string_view bytes : {std::string_view("\x1b=\x02"), std::string_view("\x1b@"), std::string_view(u.text)}) {
      std::this_thread::sleep_for(kWritePause);
      std::string_view rest = bytes;
      while (!rest.empty()) {
        long n = p.write_some(rest, kWriteTimeoutMs);
        if (n <= 0) break;  // the device takes nothing: the rest is dropped
        rest.remove_prefix(static_cast<size_t>(n));
      }
      debug_copy(bytes);
    }
    std::this_thread::sleep_for(kWritePause);
  }
  // Reached also when open or configure fails, so the claim taken above is always released.
  p.close();
  release_port(u.port);
}

class Writer {
 public:
  // The claims outlive the writer (statics end in the reverse order of their making): an update still
  // being sent at the program's end finishes with them.
  Writer() { claims(); }
  ~Writer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void post(Update u) {
    {
      std::lock_guard lock(mutex_);
      next_ = std::move(u);
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
  }
  bool flush(double seconds) {
    std::unique_lock lock(mutex_);
    // False on timeout; `busy_` covers an update already taken from `next_` but still being sent.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !next_ && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || next_; });
      if (stop_) return;
      Update u = std::move(*next_);
      next_.reset();
      busy_ = true;
      // Unlocked while sending, so `post` can replace `next_` meanwhile and only the newest text
      // waits.
      lock.unlock();
      send(u);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Update> next_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

Writer& writer() {
  static Writer w;
  return w;
}

}  // namespace

void display_post(const std::string& port, const serial::LineSettings& line, std::string text) {
  writer().post({port, line, std::move(text)});
}

bool display_flush(double seconds) { return writer().flush(seconds); }

// Recursive: one thread may nest claims, and each needs its own `release_port` on that thread.
void claim_port(std::string_view name) { claims().of(name)->lock(); }

void release_port(std::string_view name) { claims().of(name)->unlock(); }

}  // namespace shared
