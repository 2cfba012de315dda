#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "x11/input_x11_fixture.hpp"

namespace tovalin {
namespace {

// A program stopped for five seconds while more characters the layout lacks are typed than
// its spare keycodes carry (two each): when it wakes and reads the keymap, every keycode
// still carries the characters it was pressed for.
TEST_F(InputX11, BorrowedKeycodesKeepTheirCharactersThroughAFiveSecondStall) {
  testing::GtkEntry entry(TOVALIN_GTK_ENTRY);
  ASSERT_TRUE(entry.ready());
  const std::string text = "жзщыэюяёйцукенгшхъфвапролдчсмитьбáéíóúàâäçèêëîïôùû";
  entry.clear();
  kill(entry.pid(), SIGSTOP);
  // The program wakes after five seconds whatever the typing is at (the injector may be
  // waiting for a keycode to become free then).
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    kill(entry.pid(), SIGCONT);
  });
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = static_cast<unsigned char>(text[i]) >= 0xE0 ? 3 : 2;
    type(text.substr(i, len));
    i += len;
    // Eight characters a second, as a quick typist.
    std::this_thread::sleep_for(std::chrono::milliseconds(125));
  }
  waker.join();
  EXPECT_EQ(entry.text_when(text, std::chrono::seconds(20)), text);
}

}  // namespace
}  // namespace tovalin
