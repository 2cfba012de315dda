/*
 * Records each injector call as one text line in a shared, mutex-guarded InputLog instead of
 * touching the desktop. Every operation reports success, and the destructor adds a final line, so
 * a test reads the whole sequence with take().
 */
#include "platform/fake/fake_input_injector.hpp"

#include <cstdio>
#include <utility>

namespace tovalin {

namespace {

// Zero-pads lowercase hex to at least `digits`: hex(0x0d, 2) is "0d" and hex(0x20ac, 4) is "20ac",
// while a wider value such as 0x1f600 is kept whole.
std::string hex(unsigned v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*x", digits, v);
  return buf;
}

const char* updown(bool press) { return press ? "down" : "up"; }

}  // namespace

void InputLog::add(std::string line) {
  std::lock_guard lk(mu);
  lines.push_back(std::move(line));
}

std::vector<std::string> InputLog::take() {
  std::lock_guard lk(mu);
  // Hands back all lines and leaves the log empty, so each take() sees only what came after the
  // previous one.
  return std::exchange(lines, {});
}

FakeInputInjector::FakeInputInjector(std::shared_ptr<InputLog> log, ScreenSize screen)
    : log_(std::move(log)), screen_(screen) {}

// The log is shared, so this last line stays readable after the injector is gone.
FakeInputInjector::~FakeInputInjector() { log_->add("released"); }

ScreenSize FakeInputInjector::screen_size() { return screen_; }

bool FakeInputInjector::move_to(int x, int y) {
  log_->add("move " + std::to_string(x) + " " + std::to_string(y));
  return true;
}

bool FakeInputInjector::button(MouseButton button, bool press) {
  // Any button other than Left or Middle is logged as right.
  const char* name = button == MouseButton::Left     ? "left"
                     : button == MouseButton::Middle ? "middle"
                                                     : "right";
  log_->add(std::string("button ") + name + " " + updown(press));
  return true;
}

bool FakeInputInjector::scroll(WheelAxis axis, int notches) {
  log_->add(std::string("scroll ") + (axis == WheelAxis::Vertical ? "vertical " : "horizontal ") +
            std::to_string(notches));
  return true;
}

bool FakeInputInjector::key(NamedKey key, bool press) {
  log_->add("key 0x" + hex(static_cast<unsigned>(key), 2) + " " + updown(press));
  return true;
}

bool FakeInputInjector::key_char(char32_t ch, bool press) {
  log_->add("char U+" + hex(static_cast<unsigned>(ch), 4) + " " + updown(press));
  return true;
}

bool FakeInputInjector::type_char(char32_t ch) {
  log_->add("type U+" + hex(static_cast<unsigned>(ch), 4));
  return true;
}

bool FakeInputInjector::raw_key(std::uint16_t virtual_key, bool press) {
  log_->add("raw 0x" + hex(virtual_key, 2) + " " + updown(press));
  return true;
}

}  // namespace tovalin
