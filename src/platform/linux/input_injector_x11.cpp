// Input injection through XTest on a connection of its own.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "platform/input_injector.hpp"
#include "platform/linux/x11_errors.hpp"

namespace tovalin {

namespace {

using Clock = std::chrono::steady_clock;

// How long a borrowed keycode keeps its temporary keysym after the key was typed, so
// that clients have looked the key up before it goes back to nothing.
constexpr std::chrono::milliseconds SPARE_KEY_HOLD{100};

constexpr unsigned BUTTON_WHEEL_UP = 4;
constexpr unsigned BUTTON_WHEEL_DOWN = 5;
constexpr unsigned BUTTON_WHEEL_LEFT = 6;
constexpr unsigned BUTTON_WHEEL_RIGHT = 7;

// A virtual key found by what its key carries unshifted in the current group, and where a
// US keyboard has it (evdev keycodes) for a group that has no such key.
struct VirtualKey {
  std::uint16_t vk;
  KeySym keysym;
  KeyCode us_position;
};

constexpr VirtualKey NAMED_KEYS[] = {
    {0x08, XK_BackSpace, 22}, {0x09, XK_Tab, 23},       {0x0D, XK_Return, 36},
    {0x12, XK_Alt_L, 64},     {0x14, XK_Caps_Lock, 66}, {0x1B, XK_Escape, 9},
    {0x20, XK_space, 65},     {0x21, XK_Prior, 112},    {0x22, XK_Next, 117},
    {0x23, XK_End, 115},      {0x24, XK_Home, 110},     {0x25, XK_Left, 113},
    {0x26, XK_Up, 111},       {0x27, XK_Right, 114},    {0x28, XK_Down, 116},
    {0x2E, XK_Delete, 119},   {0x5B, XK_Super_L, 133},  {0xA0, XK_Shift_L, 50},
    {0xA1, XK_Shift_R, 62},   {0xA2, XK_Control_L, 37}, {0xA3, XK_Control_R, 105},
};

// Punctuation keys go by their US position alone: layouts put other characters there.
constexpr VirtualKey PUNCTUATION_KEYS[] = {
    {0xBA, NoSymbol, 47}, {0xBB, NoSymbol, 21}, {0xBC, NoSymbol, 59}, {0xBD, NoSymbol, 20},
    {0xBE, NoSymbol, 60}, {0xBF, NoSymbol, 61}, {0xC0, NoSymbol, 49}, {0xDB, NoSymbol, 34},
    {0xDC, NoSymbol, 51}, {0xDD, NoSymbol, 35}, {0xDE, NoSymbol, 48},
};

// US positions of A to Z.
constexpr KeyCode LETTER_POSITIONS[26] = {38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                                          57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};
constexpr KeyCode DIGIT_ONE_POSITION = 10;  // 1 to 9 follow it, then 0
constexpr KeyCode F1_POSITION = 67;         // F1 to F10 follow it
constexpr KeyCode F11_POSITION = 95;        // then F12

std::optional<VirtualKey> virtual_key(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') {
    return VirtualKey{vk, static_cast<KeySym>(XK_a + (vk - 'A')), LETTER_POSITIONS[vk - 'A']};
  }
  if (vk >= '0' && vk <= '9') {
    const int from_one = (vk - '1' + 10) % 10;
    return VirtualKey{vk, static_cast<KeySym>(XK_0 + (vk - '0')),
                      static_cast<KeyCode>(DIGIT_ONE_POSITION + from_one)};
  }
  if (vk >= 0x70 && vk <= 0x7B) {
    const int n = vk - 0x70;
    return VirtualKey{vk, static_cast<KeySym>(XK_F1 + n),
                      static_cast<KeyCode>(n < 10 ? F1_POSITION + n : F11_POSITION + n - 10)};
  }
  const std::span<const VirtualKey> tables[] = {NAMED_KEYS, PUNCTUATION_KEYS};
  for (const auto table : tables) {
    for (const VirtualKey& k : table) {
      if (k.vk == vk) return k;
    }
  }
  return std::nullopt;
}

// The keysym a borrowed keycode carries for a character.
KeySym spare_keysym(char32_t ch) {
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;
  return 0x1000000 + ch;
}

// The keysym of `kc` at `level` when `group` is in force: a key with fewer groups brings the
// group into its range as the server does. NoSymbol when the key has no such level.
KeySym keysym_at(XkbDescPtr xkb, int kc, int group, int level) {
  const int groups = XkbKeyNumGroups(xkb, kc);
  if (groups == 0) return NoSymbol;
  if (group >= groups) {
    const unsigned info = XkbKeyGroupInfo(xkb, kc);
    switch (XkbOutOfRangeGroupAction(info)) {
      case XkbClampIntoRange:
        group = groups - 1;
        break;
      case XkbRedirectIntoRange:
        group = XkbOutOfRangeGroupNumber(info);
        if (group >= groups) group = 0;
        break;
      default:
        group %= groups;
    }
  }
  if (level >= XkbKeyGroupWidth(xkb, kc, group)) return NoSymbol;
  return XkbKeySymEntry(xkb, kc, level, group);
}

class X11InputInjector : public InputInjector {
 public:
  explicit X11InputInjector(Display* dpy) : dpy_(dpy) {
    x11::ignore_errors_on(dpy_);
    read_primary_monitor();
    int opcode, error_base, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      constexpr unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, changes, changes);
    }
  }

  ~X11InputInjector() override {
    for (KeyCode kc : held_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XSync(dpy_, False);
    if (!borrowed_.empty()) std::this_thread::sleep_until(borrowed_.back().until);
    restore_spares(Clock::time_point::max());
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    x11::forget_display(dpy_);
    XCloseDisplay(dpy_);
  }

  ScreenSize screen_size() override { return {width_, height_}; }

  bool move_to(int x, int y) override {
    restore_spares(Clock::now());
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x + origin_x_, y + origin_y_, CurrentTime);
    return flush();
  }

  bool button(MouseButton button, bool press) override {
    const unsigned b = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    XTestFakeButtonEvent(dpy_, b, press, CurrentTime);
    return flush();
  }

  bool scroll(WheelAxis axis, int notches) override {
    const bool vertical = axis == WheelAxis::Vertical;
    const unsigned b = vertical ? (notches > 0 ? BUTTON_WHEEL_DOWN : BUTTON_WHEEL_UP)
                                : (notches > 0 ? BUTTON_WHEEL_RIGHT : BUTTON_WHEEL_LEFT);
    for (int i = 0; i < std::abs(notches); ++i) {
      XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    }
    return flush();
  }

  bool key(NamedKey key, bool press) override {
    return raw_key(static_cast<std::uint16_t>(key), press);
  }

  // The key carrying the virtual key's symbol unshifted in the current group, else the key
  // at its US position; punctuation always by position.
  bool raw_key(std::uint16_t code, bool press) override {
    const std::optional<VirtualKey> vk = virtual_key(code);
    if (!vk) return false;
    KeyCode kc = 0;
    if (vk->keysym != NoSymbol) {
      kc = find_key(false, [&](KeySym sym) { return sym == vk->keysym; });
    }
    return key_event(kc != 0 ? kc : vk->us_position, press);
  }

  bool key_char(char32_t ch, bool press) override {
    restore_spares(Clock::now());
    // Keymaps name most characters by their legacy keysyms, some by the Unicode form. Any
    // level will do: the modifiers the viewer holds decide it, as on the viewer's keyboard.
    const KeySym exact = xkb_utf32_to_keysym(ch);
    const KeyCode kc = find_key(true, [&](KeySym sym) {
      return sym == exact || xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == ch;
    });
    if (kc != 0) return key_event(kc, press);
    if (!press) return true;
    return type_through_spare(spare_keysym(ch));
  }

 private:
  struct Borrowed {
    KeyCode keycode;
    Clock::time_point until;
  };

  bool flush() { return XFlush(dpy_) != 0; }

  // Nothing else reads this connection: take the mapping changes (the user's layout
  // switches and our own borrowing) so the keymap copy stays current and the queue short.
  void refresh_keymap() {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        forget_keymap();
      } else if (xkb_event_ >= 0 && ev.type == xkb_event_) {
        forget_keymap();
      }
    }
  }

  void forget_keymap() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
  }

  // The server's keymap, fetched again after each change of it.
  XkbDescPtr keymap() {
    refresh_keymap();
    if (!xkb_) {
      xkb_ = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
      find_spare_keycodes();
    }
    return xkb_;
  }

  // The first keycode of the current group with a keysym that `match` accepts, at the
  // unshifted level or at any level (lower levels first); 0 when there is none. Spare
  // keycodes never count: a borrowed one goes back to nothing soon.
  template <class Match>
  KeyCode find_key(bool any_level, Match match) {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return 0;
    const int levels = any_level ? max_levels_ : 1;
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    for (int level = 0; level < levels; ++level) {
      for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
        if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
        const KeySym sym = keysym_at(xkb, kc, state.group, level);
        if (sym != NoSymbol && match(sym)) return static_cast<KeyCode>(kc);
      }
    }
    return 0;
  }

  bool key_event(KeyCode kc, bool press) {
    XTestFakeKeyEvent(dpy_, kc, press, CurrentTime);
    if (press) {
      held_.insert(kc);
    } else {
      held_.erase(kc);
    }
    return flush();
  }

  void read_primary_monitor() {
    const Window root = DefaultRootWindow(dpy_);
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy_, root, True, &n);
    const XRRMonitorInfo* chosen = nullptr;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      const bool has_origin = m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0;
      if (has_origin && (!chosen || (m.primary && !chosen->primary))) chosen = &m;
    }
    if (chosen) {
      origin_x_ = chosen->x;
      origin_y_ = chosen->y;
      width_ = chosen->width;
      height_ = chosen->height;
    }
    const bool found = chosen != nullptr;
    if (monitors) XRRFreeMonitors(monitors);
    if (!found) {
      width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
      height_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
    }
  }

  // Keycodes without any keysym can carry a character the layout lacks; those borrowed
  // now stay spare.
  void find_spare_keycodes() {
    spares_.clear();
    max_levels_ = 1;
    if (!xkb_ || !xkb_->map) return;
    for (int i = 0; i < xkb_->map->num_types; ++i) {
      max_levels_ = std::max<int>(max_levels_, xkb_->map->types[i].num_levels);
    }
    for (int kc = xkb_->max_key_code; kc >= xkb_->min_key_code; --kc) {
      bool empty = true;
      for (int i = 0; i < XkbKeyNumSyms(xkb_, kc); ++i) {
        empty &= XkbKeySymsPtr(xkb_, kc)[i] == NoSymbol;
      }
      const bool borrowed = std::any_of(borrowed_.begin(), borrowed_.end(),
                                        [&](const Borrowed& b) { return b.keycode == kc; });
      if (empty || borrowed) spares_.push_back(static_cast<KeyCode>(kc));
    }
  }

  bool type_through_spare(KeySym sym) {
    keymap();
    if (spares_.empty()) return false;
    // The least recently borrowed keycode; one still borrowed is taken over only
    // when every spare is in use.
    KeyCode kc = spares_[next_spare_++ % spares_.size()];
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_, kc, 2, syms, 1);
    XSync(dpy_, False);
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XSync(dpy_, False);
    borrowed_.push_back({kc, Clock::now() + SPARE_KEY_HOLD});
    return true;
  }

  void restore_spares(Clock::time_point now) {
    bool changed = false;
    while (!borrowed_.empty() && borrowed_.front().until <= now) {
      const KeyCode kc = borrowed_.front().keycode;
      borrowed_.pop_front();
      bool again = false;
      for (const auto& b : borrowed_) again |= b.keycode == kc;
      if (again) continue;
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, kc, 2, none, 1);
      changed = true;
    }
    if (changed) XFlush(dpy_);
  }

  Display* dpy_;
  int origin_x_ = 0;
  int origin_y_ = 0;
  int width_ = 0;
  int height_ = 0;
  int xkb_event_ = -1;
  XkbDescPtr xkb_ = nullptr;
  int max_levels_ = 1;
  std::set<KeyCode> held_;
  std::vector<KeyCode> spares_;
  std::size_t next_spare_ = 0;
  std::deque<Borrowed> borrowed_;
};

}  // namespace

std::unique_ptr<InputInjector> InputInjector::Create(std::string& error) {
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    error = "cannot open the X display";
    return nullptr;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(dpy);
    error = "the X server has no XTest extension";
    return nullptr;
  }
  return std::make_unique<X11InputInjector>(dpy);
}

}  // namespace tovalin
