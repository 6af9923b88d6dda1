#include "orlimo/control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "orlimo/service.h"
#include "platform/system/paths.h"

namespace orlimo {
namespace {

constexpr char kDefaultUnitDir[] = "/etc/systemd/system";
constexpr char kUnitName[] = "orlimo.service";

std::string unit_dir() {
  const char* dir = std::getenv("ORLIMO_UNIT_DIR");
  return dir && *dir ? std::string(dir) : std::string(kDefaultUnitDir);
}

// The system's text of an error number, at most 128 characters.
std::string message_text(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 127) text.resize(127);
  return std::to_string(err) + " " + text;
}

// Runs "systemctl daemon-reload" without a shell, when systemd manages the standard unit folder.
void reload_units() {
  if (unit_dir() != kDefaultUnitDir) return;
  const char* systemctl = nullptr;
  for (const char* p : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    if (::access(p, X_OK) == 0) {
      systemctl = p;
      break;
    }
  }
  if (!systemctl || ::access("/run/systemd/system", F_OK) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>("systemctl"), const_cast<char*>("daemon-reload"), nullptr};
    ::execv(systemctl, argv);
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

// A systemd command-line word: quoted, with backslash and quote escaped and "%" doubled.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

int install() {
  std::string path = unit_dir() + "/" + kUnitName;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    ::close(fd);
    if (!sys::write_file_atomic(path, unit_file_text(sys::program_path()))) {
      err = errno ? errno : EIO;
      ::unlink(path.c_str());
    }
  }
  if (err) {
    std::cout << "Error installing service: " << message_text(err) << "\n";
    return 1;
  }
  reload_units();
  std::cout << "Service has been successfully installed\n";
  return 0;
}

int remove_unit() {
  std::string path = unit_dir() + "/" + kUnitName;
  if (::unlink(path.c_str()) != 0) {
    std::cout << "Error deleting service: " << message_text(errno) << "\n";
    return 1;
  }
  reload_units();
  std::cout << "Service has been deleted\n";
  return 0;
}

extern "C" void on_stop_request(int) { Service::service_running() = false; }
extern "C" void on_hang_up(int) { Service::stop_requested() = true; }

// Installs `handler` for each of `signals`; false (errno set) when one cannot be installed.
bool on_signals(std::initializer_list<int> signals, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  }
  return true;
}

// A fault that escapes the run is reported like every other fault; the run then ends.
int run_guarded(Service& service, Service::Mode mode) {
  try {
    return service.SRVMAIN(mode);
  } catch (const shared::RuntimeError& e) {
    service.MYERROR(e);
  } catch (const std::exception& e) {
    service.MYERROR(shared::RuntimeError(0, 0, e.what()));
  }
  service.LOGBUCH("END");
  return 1;
}

}  // namespace

std::string unit_file_text(const std::string& program) {
  return "[Unit]\n"
         "Description=Orlimo\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + quoted(program) + " S\n"
         "Restart=no\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int MAIN(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "S";
  for (auto& c : mode) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  if (mode == "C") {
    // A closed terminal ends the console run in order, with its last log lines.
    if (!on_signals({SIGHUP}, on_hang_up)) {
      Service service;
      service.LOGBUCH("Error: " + message_text(errno));
      return 1;
    }
    Service service;
    return run_guarded(service, Service::Mode::Console);
  }
  if (mode == "I") return install();
  if (mode == "D") return remove_unit();
  if (mode == "S") {
    Service::service_running() = true;
    // Whatever asks the service to end (the service manager, a hang-up, an interrupt) stops it in order.
    if (!on_signals({SIGTERM, SIGHUP, SIGINT}, on_stop_request)) {
      Service service;
      service.LOGBUCH("Error: " + message_text(errno));
      return 1;
    }
    Service service;
    return run_guarded(service, Service::Mode::Service);
  }
  return 0;
}

}  // namespace orlimo
