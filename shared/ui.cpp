/*
 * Holds the installed Ui behind ui(); until set_ui installs one, a fallback answers every alert
 * with 0 (Esc), makes wait_line sleep and return 0, and makes pause sleep.
 */
#include "shared/ui.h"

#include <chrono>
#include <thread>

namespace shared {
namespace {

class DefaultUi : public Ui {
 public:
  int alert(const std::string&, const std::vector<std::string>&) override { return 0; }
  int wait_line(int, const std::string&, const std::string&, double seconds) override {
    pause(seconds);
    return 0;
  }
  void pause(double seconds) override {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

DefaultUi g_default;
Ui* g_ui = &g_default;

}  // namespace

Ui& ui() { return *g_ui; }
void set_ui(Ui* u) { g_ui = u ? u : &g_default; }

}  // namespace shared
