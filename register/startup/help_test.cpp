// F1 on the sales screen finds the help that the build places beside the program, and that help names
// the keys the register binds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/console/keys.h"
#include "platform/dbf/table.h"
#include "platform/system/paths.h"
#include "register/sales/key_dispatch.h"
#include "register/testing/demo_register.h"
#include "shared/testing/temp_dir.h"
#include "shared/testing/tmux_session.h"
#include "shared/ui.h"

namespace {

// Runs of blanks as one: the text tool spaces a grid line by its own measure.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

TEST(Help, F1FindsTheHelpBesideTheProgramAndItNamesTheKeys) {
  sys::set_program_path(KASSE_PATH);
  // No desktop to open it on: F1 then only checks that the help is there.
  testing_support::TempDir empty;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", empty.path().c_str(), 1);
  testing_support::ScriptedUi ui;
  shared::set_ui(&ui);
  reg::POSKEY(console::F(1));
  shared::set_ui(nullptr);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_TRUE(ui.alerts.empty()) << ui.alerts.front();

  const std::string help = sys::side_file(".pdf");
  const std::string text =
      squeeze(testing_support::run_command("pdftotext -layout '" + help + "' - 2>&1"));
  for (const char* line : {
           "F1 diese Hilfe", "F2 Bon neu erstellen", "Shift-F2 Lagerort", "F3 Menge der Zeile",
           "Shift-F3 Format bzw. Seriennummer", "Ctrl-F3 Text der Zeile", "Alt-F3 Notiz", "F4 Position löschen",
           "Shift-F4 Bon parken Ctrl-F4 geparkten Bon holen", "Alt-F4 Auftrag speichern", "F5 Preis der Zeile",
           "F6 Rabatt der Zeile", "F7 Rabatt des ganzen Bons", "Shift-F7 Gutschein einlösen",
           "Ctrl-F7 Gutscheine des Bons zurück", "Alt-F7 eingelöste Gutscheine", "F8 Bon abschließen",
           "Shift-F8 gespeicherten Bon", "Ctrl-F8 Stornokopie des Bons Alt-F8 Kopie des Bons", "F9 Kunde wählen",
           "Alt-F9 Anschrift", "Shift-F9 Kunde, Zahlungsart", "F10 Zahlungsart wählen", "F11 Kassenlade öffnen",
           "Shift-F11 Fußtext", "F12 Kassenmenü", "Esc Kasse beenden", "Einfg Zeile mit Menge unter 0",
           "Entf Teilstorno",
           // The dialogs and the cash menu.
           "Esc abbrechen", "KASSENMENÜ (F12 bei leerem Bon)", "F2 Einzahlung", "F4 Auszahlung",
           "F9 Gutschein verkaufen", "F5 Kassenabschluss", "Shift-F5 Nachdruck", "F6 Kassenjournal",
           "Shift-F6 Kassenbuch", "Ctrl-F6 Gutscheine mit Restwert", "Alt-F6 alle Gutscheine", "F7 DSFinV-K",
           "F8 TSE Datenexport", "Shift-F7 Datenabgleich",
           // How the period dates are typed.
           "(DATUM VON, DATUM BIS) werden als TT.MM.JJ getippt"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

}  // namespace

namespace {

// The demo a shop is shown starts with the register record a shop has set up: cash as its payment type
// and default, EC card as its EC type, both rows of the payment-type table.
TEST(DemoInstallation, RegisterRecordNamesCashAndTheEcCard) {
  testing_support::TempDir dir;
  const std::string qdn = dir.file("QDN");
  const std::string make = std::string(DEMO_DATA_PATH) + " --quiet --articles 20 --register " + qdn + " >/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::unique_ptr<dbf::Table> kt1000, za1000;
  ASSERT_TRUE(dbf::Table::open(qdn + "/DATEN/KT1000.DBF", false, kt1000).ok());
  ASSERT_EQ(kt1000->reccount(), 1u);
  kt1000->go_to(1);
  EXPECT_EQ(kt1000->get("KT06").as_text(), "001-Bar             ");
  EXPECT_EQ(kt1000->get("KT09").as_integer(), 1);
  EXPECT_EQ(kt1000->get("KT10").as_integer(), 2);
  ASSERT_TRUE(dbf::Table::open(qdn + "/DATEN/ZA1000.DBF", false, za1000).ok());
  std::map<int64_t, std::string> names;
  for (za1000->go_top(); !za1000->eof(); za1000->skip(1)) {
    names[za1000->get("ZA04").as_integer()] = za1000->get("ZA05").as_text();
  }
  EXPECT_EQ(names[1].substr(0, 3), "Bar");
  EXPECT_EQ(names[2].substr(0, 8), "EC-Karte");
  EXPECT_EQ(names[3].substr(0, 11), "Kreditkarte");
  EXPECT_EQ(names[8].substr(0, 9), "Gutschein");
}

}  // namespace
