#pragma once

// The input thread of a media session: viewer events in, synthetic input out.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "platform/input_injector.hpp"

namespace tovalin {

// One viewer input event; every field but `k` may be absent.
struct Ev {
  std::string k;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<std::uint8_t> b;
  std::optional<std::uint8_t> d;
  std::optional<double> dy;
  std::optional<double> dx;
  std::optional<std::string> c;
  std::optional<std::string> key;
  std::optional<std::string> p;

  // An object (unknown keys skipped, null = absent, a repeated key invalid) or an
  // array of exactly ten fields in declaration order. nullopt when invalid.
  static std::optional<Ev> deserialize(std::string_view json);
};

inline constexpr double WHEEL_STEP = 50.0;
inline constexpr int MAX_WHEEL_NOTCHES = 10;
inline constexpr ScreenSize FALLBACK_SCREEN{1920, 1080};
// Physical keys remembered as down at once; a press of one more is dropped.
inline constexpr std::size_t MAX_KEYS_DOWN = 256;

struct LayoutKey {
  std::string_view code;
  std::uint16_t virtual_key;
};

// Punctuation keys pressed by position while Alt, Control or Meta is held.
inline constexpr std::array<LayoutKey, 11> LAYOUT_KEYS{{
    {"Minus", 0xBD},
    {"Equal", 0xBB},
    {"BracketLeft", 0xDB},
    {"BracketRight", 0xDD},
    {"Backslash", 0xDC},
    {"Semicolon", 0xBA},
    {"Quote", 0xDE},
    {"Comma", 0xBC},
    {"Period", 0xBE},
    {"Slash", 0xBF},
    {"Backquote", 0xC0},
}};

struct KeyNamed {
  NamedKey key;
  bool operator==(const KeyNamed&) const = default;
};
struct KeyChar {
  char32_t ch;
  bool operator==(const KeyChar&) const = default;
};
struct KeyRaw {
  std::uint16_t virtual_key;
  bool operator==(const KeyRaw&) const = default;
};
// A character made with AltGr on the viewer: entered as text on press, without the Control
// and Alt that the browser reports for AltGr; its release does nothing.
struct KeyText {
  char32_t ch;
  bool operator==(const KeyText&) const = default;
};
// What a key event presses; monostate = nothing.
using KeyAction = std::variant<std::monostate, KeyNamed, KeyChar, KeyRaw, KeyText>;

// `code` and `key` are the empty text when the event lacks them.
KeyAction map_key(std::string_view code, std::string_view key, bool mac_viewer, bool modifier_held);

// Pixel for a position in [0, 1] (clamped) across a screen whose largest index is `max`.
int scale_position(double v, double max);
// Wheel notches for a delta in page pixels: 0 for 0, else at least one, at most ten.
int wheel_notches(double delta);

// What the input thread remembers between events.
struct InputState {
  double max_x = FALLBACK_SCREEN.width - 1;
  double max_y = FALLBACK_SCREEN.height - 1;
  bool alt_held = false;
  bool meta_held = false;
  bool ctrl_held = false;
  bool mac_viewer = false;
  // The viewer's right Alt is AltGr (its key is "AltGraph").
  bool altgr_held = false;
  // What the press of each physical key still down did, by its code: its release undoes
  // exactly that, whatever its key and the modifiers say by then.
  std::map<std::string, KeyAction, std::less<>> keys_down;
};

// The largest pixel column and row for a screen size, 1920 x 1080 when a side is 0.
InputState initial_input_state(ScreenSize screen);
// Takes the screen's current size into `state` (the fallback when a side is 0).
void follow_screen(InputState& state, ScreenSize screen);

// Injects one whole T_INPUT message (type byte first, not looked at); invalid
// messages are dropped silently.
void handle_input_message(InputInjector& injector, InputState& state,
                          std::span<const std::uint8_t> message);

using MakeInjector = std::function<std::unique_ptr<InputInjector>(std::string& error)>;

// Body of the input thread: creates the injector on this thread (on failure writes
// "input: <error>" to standard error and ends), then injects every message until the
// channel is empty and its senders are gone, then destroys the injector.
void run_input(Receiver<Bytes> messages, MakeInjector make_injector);

// Starts a detached input thread on a new unbounded channel and gives its sending end.
Sender<Bytes> start_input(MakeInjector make_injector);

}  // namespace tovalin
