#include "platform/console/console.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/console/entry.h"

namespace console {
namespace {

TEST(ConsoleTest, WaitsWithAndWithoutTimeLimit) {
  Headless& h = start_headless();
  Console& c = con();
  double t0 = h.now();
  EXPECT_EQ(c.wait_key(1.5), 0);  // nothing comes
  EXPECT_GE(h.now() - t0, 1.5);
  EXPECT_LT(h.now() - t0, 1.8);
  h.push_pause(30);
  h.push_key(F(5));
  EXPECT_EQ(c.wait_key(0), F(5));  // no limit: waits through the pause
  EXPECT_EQ(c.wait_key(0.5), 0);
  h.push_mouse(kMouseLeft, 7, 33);
  EXPECT_EQ(c.wait_key(0), kMouseLeft);
  EXPECT_EQ(c.mouse_row(), 7);
  EXPECT_EQ(c.mouse_col(), 33);
  EXPECT_THROW(c.wait_key(0), std::runtime_error);  // a test that forgot a key fails, it does not hang
}

TEST(ConsoleTest, ATimeLimitOfAnySizeWaitsForTheKey) {
  Headless& h = start_headless();
  Console& c = con();
  for (double seconds : {1e7, 1e12, 1e300, std::numeric_limits<double>::infinity()}) {
    h.push_pause(30);
    h.push_key(F(5));
    EXPECT_EQ(c.wait_key(seconds), F(5)) << seconds;
  }
}

TEST(ConsoleTest, IdleTasksRunDuringWaitsAndPauses) {
  Headless& h = start_headless();
  Console& c = con();
  int runs = 0;
  int id = c.add_idle_task([&] { ++runs; });
  EXPECT_EQ(c.wait_key(0.2), 0);
  EXPECT_GT(runs, 0);
  int before = runs;
  h.push_key('a');
  c.pause(0.1);  // keys stay in the buffer during a pause
  EXPECT_GT(runs, before);
  EXPECT_EQ(c.wait_key(0), 'a');
  c.remove_idle_task(id);
  before = runs;
  c.wait_key(0.2);
  EXPECT_EQ(runs, before);
}

TEST(ConsoleTest, KeyBufferCanBeClearedAndTypedInto) {
  Headless& h = start_headless();
  Console& c = con();
  h.push_text("xy");
  c.clear_keys();
  EXPECT_EQ(c.inkey(), 0);
  c.type_text("A\x84\r");  // ä in code page 850
  EXPECT_EQ(c.keys_waiting(), 3u);
  EXPECT_EQ(c.inkey(), 'A');
  EXPECT_EQ(c.inkey(), 0x84);
  EXPECT_EQ(c.inkey(), kEnter);
}

// A scanner sends 13 digits and a carriage return while an entry field waits: the idle task types the
// code into the key buffer after the field had already started waiting.
TEST(ConsoleTest, ScannerBurstArrivesWholeAndInOrder) {
  Headless& h = start_headless();
  Console& c = con();
  int calls = 0;
  c.add_idle_task([&] {
    if (++calls == 3) {
      c.clear_keys();
      c.type_text("4001234567890\r");
    }
  });
  TextEntry e = get_text(21, 41, "", 13);
  EXPECT_EQ(e.key, kEnter);
  EXPECT_EQ(e.text, "4001234567890");
  EXPECT_EQ(c.screen().text(21, 41, 13), "4001234567890");
  EXPECT_TRUE(h.tones().empty());
  EXPECT_EQ(c.inkey(), 0);  // nothing left over for the next wait
}

TEST(ConsoleTest, CloseRequestCallsTheHandlerInsideAWait) {
  Headless& h = start_headless();
  Console& c = con();
  std::vector<std::string> seen;
  h.push_key(kClose);
  h.push_key('q');
  // Without a handler the request arrives as a key.
  EXPECT_EQ(c.wait_key(0), kClose);
  EXPECT_EQ(c.wait_key(0), 'q');
  c.set_close_handler([&] {
    seen.push_back("close");
    EXPECT_EQ(c.wait_key(0), 'n');  // the handler may ask; a nested request does not re-enter it
  });
  h.push_key(kClose);
  h.push_key('n');
  h.push_key(kClose);
  h.push_key(kEnter);
  EXPECT_EQ(c.wait_key(0), kEnter);
  EXPECT_EQ(seen.size(), 1u);
  h.push_key('y');
  EXPECT_EQ(c.wait_key(0), 'y');
  EXPECT_EQ(seen.size(), 1u);  // the request that came during the handler is not answered again
  Console::request_close();  // as a signal handler does
  h.push_key('n');
  h.push_key('z');
  EXPECT_EQ(c.wait_key(0), 'z');
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ConsoleTest, TonesAreRecorded) {
  Headless& h = start_headless();
  con().tone(125, 0);
  con().tone(440, 1 / 18.2);
  ASSERT_EQ(h.tones().size(), 2u);
  EXPECT_EQ(h.tones()[0], (Headless::Tone{125, 0}));
  EXPECT_EQ(h.tones()[1].hz, 440);
}

TEST(ConsoleTest, KeyNames) {
  EXPECT_EQ(key_name(F(1)), "F1");
  EXPECT_EQ(key_name(ShiftF(12)), "S-F12");
  EXPECT_EQ(key_name(CtrlF(3)), "C-F3");
  EXPECT_EQ(key_name(AltF(4)), "A-F4");
  EXPECT_EQ(key_name(kPgDn), "PgDn");
  EXPECT_EQ(key_name('x'), "x");
  EXPECT_NE(F(12), ShiftF(0));
}

}  // namespace
}  // namespace console
