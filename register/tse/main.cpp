// kasse-tse-setup FOLDER [REGISTER]: makes the signing device of a shop ready through the register's own start-up
// check of a local device, once, without a screen: the settings file FOLDER/orlimo.ini (the service's, read
// as the register reads its own: [TSE] credentials and DEVICE) names the device; the set-up question
// "TSE Initialisieren?" is answered "Ja"; every other alert is printed. Exit code 0 when the device is
// initialised, passed its self-test and knows the client id of the register (number REGISTER, default 1).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/system/paths.h"
#include "register/state/context.h"
#include "register/tse/tse_client.h"
#include "shared/ui.h"

namespace {

class AnswerYes : public shared::Ui {
 public:
  int alert(const std::string& text, const std::vector<std::string>& buttons) override {
    std::printf("%s\n", text.c_str());
    return text == "TSE Initialisieren?" && buttons.size() == 2 ? 2 : 1;
  }
  int wait_line(int, const std::string&, const std::string&, double) override { return 0; }
  void pause(double) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: kasse-tse-setup FOLDER [REGISTER] (with orlimo.ini)\n");
    return 2;
  }
  if (argc == 3) {
    char* end = nullptr;
    const long number = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || number < 1 || number > 9999) {
      std::fprintf(stderr, "kasse-tse-setup: not a register number: %s\n", argv[2]);
      return 2;
    }
    reg::ctx().settings.NKASSE = number;
  }
  sys::set_program_path(std::string(argv[1]) + "/orlimo");
  AnswerYes ui;
  shared::set_ui(&ui);
  reg::ctx().tse.NTSETYP = 1;
  bool ok = reg::ISTSE();
  if (ok) std::printf("TSE %s ready\n", reg::ctx().tse.CTSEID.c_str());
  reg::drop_tse_driver();
  shared::set_ui(nullptr);
  return ok ? 0 : 1;
}
