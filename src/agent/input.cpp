#include "agent/input.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <system_error>
#include <thread>

#include "common/json_text.hpp"

namespace tovalin {

namespace {

enum class Field { K, X, Y, B, D, Dy, Dx, C, Key, P };
constexpr std::array<std::string_view, 10> FIELD_NAMES{"k",  "x",  "y", "b",   "d",
                                                       "dy", "dx", "c", "key", "p"};

bool read_number(const JNode& v, std::optional<double>& out) {
  if (!v.is_number()) return false;
  out = v.d;
  return true;
}

// Only a non-negative integer literal up to 255; 1.0 and 256 are refused, not cut.
bool read_byte(const JNode& v, std::optional<std::uint8_t>& out) {
  if (v.kind != JNode::Kind::Uint || v.u > 255) return false;
  out = static_cast<std::uint8_t>(v.u);
  return true;
}

bool read_text(const JNode& v, std::optional<std::string>& out) {
  if (v.kind != JNode::Kind::String) return false;
  out = v.s;
  return true;
}

// A null value leaves the field absent.
bool read_field(Ev& ev, Field f, const JNode& v, bool& has_k) {
  if (v.is_null()) return true;
  switch (f) {
    case Field::K:
      if (v.kind != JNode::Kind::String) return false;
      ev.k = v.s;
      has_k = true;
      return true;
    case Field::X:
      return read_number(v, ev.x);
    case Field::Y:
      return read_number(v, ev.y);
    case Field::B:
      return read_byte(v, ev.b);
    case Field::D:
      return read_byte(v, ev.d);
    case Field::Dy:
      return read_number(v, ev.dy);
    case Field::Dx:
      return read_number(v, ev.dx);
    case Field::C:
      return read_text(v, ev.c);
    case Field::Key:
      return read_text(v, ev.key);
    case Field::P:
      return read_text(v, ev.p);
  }
  return false;
}

// Decodes one UTF-8 scalar value that makes up the whole of `s` (already valid UTF-8).
std::optional<char32_t> single_char(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return std::nullopt;
  if (len == 1) return b0;
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

struct NamedCode {
  std::string_view code;
  NamedKey key;
};

constexpr std::array<NamedCode, 22> NAMED_CODES{{
    {"Tab", NamedKey::Tab},
    {"Enter", NamedKey::Return},
    {"NumpadEnter", NamedKey::Return},
    {"Space", NamedKey::Space},
    {"Escape", NamedKey::Escape},
    {"Backspace", NamedKey::Backspace},
    {"Delete", NamedKey::Delete},
    {"Home", NamedKey::Home},
    {"End", NamedKey::End},
    {"PageUp", NamedKey::PageUp},
    {"PageDown", NamedKey::PageDown},
    {"ArrowLeft", NamedKey::Left},
    {"ArrowUp", NamedKey::Up},
    {"ArrowRight", NamedKey::Right},
    {"ArrowDown", NamedKey::Down},
    {"CapsLock", NamedKey::CapsLock},
    {"AltLeft", NamedKey::Alt},
    {"AltRight", NamedKey::Alt},
    {"ShiftLeft", NamedKey::ShiftLeft},
    {"ShiftRight", NamedKey::ShiftRight},
    {"ControlLeft", NamedKey::ControlLeft},
    {"ControlRight", NamedKey::ControlRight},
}};

std::optional<NamedKey> named_key(std::string_view code, bool mac_viewer) {
  for (const auto& n : NAMED_CODES) {
    if (n.code == code) return n.key;
  }
  // A Mac viewer's Command key acts as Control here.
  if (code == "MetaLeft" || code == "MetaRight") {
    return mac_viewer ? NamedKey::ControlLeft : NamedKey::MetaLeft;
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (code[1] != '0' && n >= 1 && n <= 12) {
      return static_cast<NamedKey>(static_cast<std::uint16_t>(NamedKey::F1) + n - 1);
    }
  }
  return std::nullopt;
}

// A character that AltGr makes: one scalar value that is not a control character.
bool printable(std::optional<char32_t> ch) { return ch && *ch >= 0x20 && *ch != 0x7F; }

// What a key gives without Option on a US Mac keyboard, unshifted and shifted.
struct OwnChars {
  std::string_view code;
  char plain;
  char shifted;
};
constexpr std::array<OwnChars, 11> PUNCTUATION_OWN{{
    {"Minus", '-', '_'},
    {"Equal", '=', '+'},
    {"BracketLeft", '[', '{'},
    {"BracketRight", ']', '}'},
    {"Backslash", '\\', '|'},
    {"Semicolon", ';', ':'},
    {"Quote", '\'', '"'},
    {"Comma", ',', '<'},
    {"Period", '.', '>'},
    {"Slash", '/', '?'},
    {"Backquote", '`', '~'},
}};

// Whether `ch` is what the key at `code` gives anyway: its letter or digit (Numpad too), or
// its US punctuation. Option with a key that gives something else made that character.
bool own_char(std::string_view code, char32_t ch) {
  const auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  if (code.size() == 4 && code.starts_with("Key")) return lower(ch) == lower(code[3]);
  if (code.size() == 6 && code.starts_with("Digit")) return ch == static_cast<char32_t>(code[5]);
  if (code.size() == 7 && code.starts_with("Numpad")) return ch == static_cast<char32_t>(code[6]);
  for (const auto& row : PUNCTUATION_OWN) {
    if (row.code == code)
      return ch == static_cast<char32_t>(row.plain) || ch == static_cast<char32_t>(row.shifted);
  }
  return false;
}

void apply(InputInjector& inj, const KeyAction& a, bool press) {
  if (auto* n = std::get_if<KeyNamed>(&a)) inj.key(n->key, press);
  if (auto* c = std::get_if<KeyChar>(&a)) inj.key_char(c->ch, press);
  if (auto* r = std::get_if<KeyRaw>(&a)) inj.raw_key(r->virtual_key, press);
  if (auto* t = std::get_if<KeyText>(&a); t && press) inj.type_char(t->ch);
}

void handle_key(InputInjector& inj, InputState& st, const Ev& ev, bool press) {
  const std::string_view code = ev.c ? std::string_view(*ev.c) : std::string_view();
  const std::string_view key = ev.key ? std::string_view(*ev.key) : std::string_view();
  if (code == "AltLeft" || code == "AltRight") st.alt_held = press;
  if (code == "MetaLeft" || code == "MetaRight") st.meta_held = press;
  if (code == "ControlLeft" || code == "ControlRight") st.ctrl_held = press;
  if (code == "AltRight") st.altgr_held = press && key == "AltGraph";
  auto down = st.keys_down.find(code);
  if (!press) {
    if (down == st.keys_down.end()) return;
    apply(inj, down->second, false);
    st.keys_down.erase(down);
    return;
  }
  KeyAction a = map_key(code, key, st.mac_viewer, st.alt_held || st.meta_held || st.ctrl_held);
  const auto ch = single_char(key);
  // Option on a Mac is Alt to the browser; with Option alone (Shift aside) a key that gives
  // a character of its own making types that character, as AltGr does elsewhere.
  const bool option_char = st.mac_viewer && st.alt_held && !st.ctrl_held && !st.meta_held &&
                           !own_char(code, ch.value_or(0));
  if ((st.altgr_held || option_char) && printable(ch) && !named_key(code, st.mac_viewer)) {
    a = KeyText{*ch};
  }
  if (std::holds_alternative<std::monostate>(a)) return;
  if (down == st.keys_down.end() && st.keys_down.size() >= MAX_KEYS_DOWN) return;
  if (down != st.keys_down.end() && down->second != a) {
    // A repeat that now means another key: let go of what the first press pressed.
    apply(inj, down->second, false);
  }
  apply(inj, a, true);
  st.keys_down.insert_or_assign(std::string(code), a);
}

void handle_event(InputInjector& inj, InputState& st, const Ev& ev) {
  if (ev.k.size() != 1) return;
  const bool press = ev.d == 1;
  switch (ev.k[0]) {
    case 'm':
      follow_screen(st, inj.screen_size());
      inj.move_to(scale_position(ev.x.value_or(0), st.max_x),
                  scale_position(ev.y.value_or(0), st.max_y));
      break;
    case 'b': {
      MouseButton btn = ev.b == 1   ? MouseButton::Middle
                        : ev.b == 2 ? MouseButton::Right
                                    : MouseButton::Left;
      inj.button(btn, press);
      break;
    }
    case 'w':
      if (int n = wheel_notches(ev.dy.value_or(0)); n != 0) inj.scroll(WheelAxis::Vertical, n);
      if (int n = wheel_notches(ev.dx.value_or(0)); n != 0) inj.scroll(WheelAxis::Horizontal, n);
      break;
    case 'k':
      handle_key(inj, st, ev, press);
      break;
    case 'h':
      st.mac_viewer = ev.p == "mac";
      break;
    default:
      break;
  }
}

}  // namespace

std::optional<Ev> Ev::deserialize(std::string_view json) {
  const std::optional<JNode> root = parse_json(json);
  if (!root) return std::nullopt;
  Ev ev;
  bool has_k = false;
  if (root->kind == JNode::Kind::Object) {
    std::array<bool, FIELD_NAMES.size()> seen{};
    for (const JMember& m : root->object) {
      auto it = std::find(FIELD_NAMES.begin(), FIELD_NAMES.end(), m.key);
      if (it == FIELD_NAMES.end()) continue;
      const auto idx = static_cast<std::size_t>(it - FIELD_NAMES.begin());
      if (seen[idx]) return std::nullopt;
      seen[idx] = true;
      if (!read_field(ev, static_cast<Field>(idx), m.value, has_k)) return std::nullopt;
    }
  } else if (root->kind == JNode::Kind::Array) {
    if (root->array.size() != FIELD_NAMES.size()) return std::nullopt;
    for (std::size_t i = 0; i < FIELD_NAMES.size(); ++i) {
      if (!read_field(ev, static_cast<Field>(i), root->array[i], has_k)) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!has_k) return std::nullopt;
  return ev;
}

KeyAction map_key(std::string_view code, std::string_view key, bool mac_viewer,
                  bool modifier_held) {
  if (auto n = named_key(code, mac_viewer)) return KeyNamed{*n};
  if (modifier_held) {
    for (const auto& row : LAYOUT_KEYS) {
      if (row.code == code) return KeyRaw{row.virtual_key};
    }
    const auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    if (code.size() == 4 && code.starts_with("Key") && is_ascii(code[3])) {
      return KeyRaw{static_cast<std::uint16_t>(code[3])};
    }
    if (code.size() == 6 && code.starts_with("Digit")) {
      return KeyRaw{static_cast<unsigned char>(code[5])};
    }
  }
  if (auto ch = single_char(key)) return KeyChar{*ch};
  return std::monostate{};
}

int scale_position(double v, double max) { return static_cast<int>(std::clamp(v, 0.0, 1.0) * max); }

int wheel_notches(double delta) {
  if (delta == 0) return 0;
  const double n = std::round(delta / WHEEL_STEP);
  if (n == 0) return delta > 0 ? 1 : -1;
  return static_cast<int>(std::clamp(n, double{-MAX_WHEEL_NOTCHES}, double{MAX_WHEEL_NOTCHES}));
}

InputState initial_input_state(ScreenSize screen) {
  InputState st;
  follow_screen(st, screen);
  return st;
}

void follow_screen(InputState& state, ScreenSize screen) {
  if (screen.width <= 0 || screen.height <= 0) screen = FALLBACK_SCREEN;
  state.max_x = screen.width - 1;
  state.max_y = screen.height - 1;
}

void handle_input_message(InputInjector& injector, InputState& state,
                          std::span<const std::uint8_t> message) {
  const std::string_view json =
      message.empty()
          ? std::string_view()
          : std::string_view(reinterpret_cast<const char*>(message.data()) + 1, message.size() - 1);
  if (auto ev = Ev::deserialize(json)) handle_event(injector, state, *ev);
}

void run_input(Receiver<Bytes> messages, MakeInjector make_injector) {
  std::string error;
  std::unique_ptr<InputInjector> injector = make_injector ? make_injector(error) : nullptr;
  if (!injector) {
    std::cerr << "input: " << error << "\n";
    return;
  }
  InputState state = initial_input_state(injector->screen_size());
  while (auto message = messages.receive()) handle_input_message(*injector, state, *message);
  // Destroying the injector releases the keys and buttons still held.
}

Sender<Bytes> start_input(MakeInjector make_injector) {
  auto [tx, rx] = make_channel<Bytes>();
  try {
    std::thread(run_input, std::move(rx), std::move(make_injector)).detach();
  } catch (const std::system_error& e) {
    // No thread: the receiver is gone with the lambda's arguments, so sends fail.
    std::cerr << "input: " << e.what() << "\n";
  }
  return tx;
}

}  // namespace tovalin
