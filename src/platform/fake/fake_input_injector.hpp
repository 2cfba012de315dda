#pragma once

// Recording double of InputInjector for unit tests.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/input_injector.hpp"

namespace tovalin {

// What the fake was asked, one line per operation ("move 959 539", "button left down",
// "scroll vertical -1", "key 0x0d down", "char U+0063 up", "raw 0x43 down",
// "type U+20ac", "released"). Shared so that it outlives the injector; safe from any thread.
struct InputLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line);
  std::vector<std::string> take();
};

class FakeInputInjector : public InputInjector {
 public:
  FakeInputInjector(std::shared_ptr<InputLog> log, ScreenSize screen);
  // Logs "released".
  ~FakeInputInjector() override;

  ScreenSize screen_size() override;
  bool move_to(int x, int y) override;
  bool button(MouseButton button, bool press) override;
  bool scroll(WheelAxis axis, int notches) override;
  bool key(NamedKey key, bool press) override;
  bool key_char(char32_t ch, bool press) override;
  bool type_char(char32_t ch) override;
  bool raw_key(std::uint16_t virtual_key, bool press) override;

 private:
  std::shared_ptr<InputLog> log_;
  ScreenSize screen_;
};

}  // namespace tovalin
