#pragma once

// Synthetic pointer and keyboard input on the local desktop.

#include <cstdint>
#include <memory>
#include <string>

namespace tovalin {

enum class MouseButton { Left, Middle, Right };

enum class WheelAxis { Vertical, Horizontal };

// Keys the viewer names by their physical code; each value is its virtual-key code.
enum class NamedKey : std::uint16_t {
  Tab = 0x09,
  Return = 0x0D,
  Space = 0x20,
  Escape = 0x1B,
  Backspace = 0x08,
  Delete = 0x2E,
  Home = 0x24,
  End = 0x23,
  PageUp = 0x21,
  PageDown = 0x22,
  Left = 0x25,
  Up = 0x26,
  Right = 0x27,
  Down = 0x28,
  CapsLock = 0x14,
  Alt = 0x12,
  ShiftLeft = 0xA0,
  ShiftRight = 0xA1,
  ControlLeft = 0xA2,
  ControlRight = 0xA3,
  MetaLeft = 0x5B,
  F1 = 0x70,
  F12 = 0x7B,
};

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// One handle per input thread; it is used only by the thread that created it.
// Every operation gives false when the system refused it; callers may ignore that.
// A release lets go of the key its press pressed; a release of what was not pressed does
// nothing. A press of a key already down is one more press, and a held key repeats only
// through such presses. Destroying the handle releases every key and button pressed
// through it and not yet released.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // The injector of this system, on its own connection to the desktop; nullptr with
  // `error` set when it cannot be had.
  static std::unique_ptr<InputInjector> Create(std::string& error);

  // The server keeps held keys, per-key auto-repeat and remapped keycodes after the process
  // that changed them is gone. This undoes what an earlier run left (one that was killed
  // before it could) and, with `end`, what this process's handles have changed, after
  // which they change nothing more. Any thread; nothing happens without a desktop.
  static void give_back_keyboard(bool end);

  // Current size of the primary monitor in pixels; {0, 0} when it cannot be read.
  virtual ScreenSize screen_size() = 0;
  // Absolute pixel on the primary monitor, (0, 0) its top-left pixel.
  virtual bool move_to(int x, int y) = 0;
  virtual bool button(MouseButton button, bool press) = 0;
  // `notches` whole steps; positive scrolls down (vertical) or right (horizontal).
  virtual bool scroll(WheelAxis axis, int notches) = 0;
  virtual bool key(NamedKey key, bool press) = 0;
  // The key that produces `ch` in the current group with the modifiers down now, without
  // adding modifiers; when no key does, `ch` is typed as text once on press and its
  // release does nothing.
  virtual bool key_char(char32_t ch, bool press) = 0;
  // Types `ch` once as text, with the modifiers this handle holds let go of around it.
  virtual bool type_char(char32_t ch) = 0;
  virtual bool raw_key(std::uint16_t virtual_key, bool press) = 0;
};

}  // namespace tovalin
