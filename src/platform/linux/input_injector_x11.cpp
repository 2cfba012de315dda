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
#include <map>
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

// How long a borrowed keycode keeps its character after it was last typed, so that a
// program that was busy for a moment still reads it when it gets to the key.
constexpr std::chrono::milliseconds SPARE_KEY_HOLD{1000};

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
    for (KeyCode kc : repeat_off_) set_repeat(kc, AutoRepeatModeOn);
    for (unsigned b : buttons_down_) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    XSync(dpy_, False);
    restore_spares();
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    x11::forget_display(dpy_);
    XCloseDisplay(dpy_);
  }

  // Read at each call: the monitor may change size during a session.
  ScreenSize screen_size() override {
    read_primary_monitor();
    return {width_, height_};
  }

  bool move_to(int x, int y) override {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x + origin_x_, y + origin_y_, CurrentTime);
    return flush();
  }

  bool button(MouseButton button, bool press) override {
    const unsigned b = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    if (press) {
      buttons_down_.insert(b);
    } else {
      buttons_down_.erase(b);
    }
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
    if (!press) return release_remembered(vk_down_, code);
    const std::optional<VirtualKey> vk = virtual_key(code);
    if (!vk) return false;
    KeyCode kc = 0;
    if (vk->keysym != NoSymbol) {
      XkbDescPtr xkb = keymap();
      const int group = current_state().group;
      kc = find_key(xkb, [&](KeyCode k) { return keysym_at(xkb, k, group, 0) == vk->keysym; });
    }
    if (kc == 0) kc = vk->us_position;
    vk_down_[code] = kc;
    return key_down(kc);
  }

  bool key_char(char32_t ch, bool press) override {
    if (!press) return release_remembered(char_down_, ch);
    if (const KeyCode kc = key_producing(ch); kc != 0) {
      char_down_[ch] = kc;
      return key_down(kc);
    }
    return type_through_spare(spare_keysym(ch));
  }

  bool type_char(char32_t ch) override {
    XkbDescPtr xkb = keymap();
    std::vector<KeyCode> lifted;
    for (KeyCode kc : held_) {
      if (xkb && xkb->map && xkb->map->modmap && xkb->map->modmap[kc] != 0) lifted.push_back(kc);
    }
    for (KeyCode kc : lifted) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    bool ok = true;
    if (const KeyCode kc = key_producing(ch); kc != 0) {
      XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    } else {
      ok = type_through_spare(spare_keysym(ch));
    }
    for (KeyCode kc : lifted) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    return flush() && ok;
  }

 private:
  // A spare keycode lent to a character; it keeps the character until it is lent again.
  struct Borrowed {
    KeyCode keycode;
    KeySym keysym;
    Clock::time_point used;
  };

  bool flush() { return XFlush(dpy_) != 0; }

  // Nothing else reads this connection: take the mapping changes (the user's layout
  // switches and our own borrowing) so the keymap copy stays current and the queue short.
  // Only the events queued now: a program that keeps changing the mapping would otherwise
  // keep this loop going, as each refresh reads more of them.
  void refresh_keymap() {
    bool changed = false;
    for (int n = XPending(dpy_); n > 0; --n) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        changed = true;
      } else if (xkb_event_ >= 0 && ev.type == xkb_event_) {
        changed = true;
      }
    }
    if (changed) forget_keymap();
  }

  void forget_keymap() {
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    xkb_ = nullptr;
  }

  // The server's keymap, fetched again after each change of it.
  XkbDescPtr keymap() {
    refresh_keymap();
    if (!xkb_) {
      xkb_ = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask,
                       XkbUseCoreKbd);
      find_spare_keycodes();
    }
    return xkb_;
  }

  XkbStateRec current_state() {
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    return state;
  }

  // The first keycode of `xkb` that `match` accepts; 0 when there is none. Spare keycodes
  // never count: a borrowed one carries another character soon. The caller's copy of the
  // keymap is searched as it is: fetching it again here would free the copy `match` reads.
  template <class Match>
  KeyCode find_key(XkbDescPtr xkb, Match match) {
    if (!xkb || !xkb->map) return 0;
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
      if (match(static_cast<KeyCode>(kc))) return static_cast<KeyCode>(kc);
    }
    return 0;
  }

  // A key that gives `ch` in the current group with the modifiers down now: a dead key or
  // a level that those modifiers do not select would type something else.
  KeyCode key_producing(char32_t ch) {
    XkbDescPtr xkb = keymap();
    if (!xkb || !xkb->map) return 0;
    const XkbStateRec state = current_state();
    const unsigned mods = XkbBuildCoreState(state.mods, state.group);
    const KeySym exact = xkb_utf32_to_keysym(ch);
    return find_key(xkb, [&](KeyCode kc) {
      KeySym sym = NoSymbol;
      unsigned consumed = 0;
      if (!XkbTranslateKeyCode(xkb, kc, mods, &consumed, &sym)) return false;
      return sym == exact || xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym)) == ch;
    });
  }

  // The server repeats a held key by itself; a key held for the viewer repeats only as
  // the viewer's presses say, so its own repeat is off while it is held here.
  void set_repeat(KeyCode kc, int mode) {
    XKeyboardControl control{};
    control.key = kc;
    control.auto_repeat_mode = mode;
    XChangeKeyboardControl(dpy_, KBKey | KBAutoRepeatMode, &control);
  }

  bool key_down(KeyCode kc) {
    if (held_.contains(kc)) {
      // One more press of a held key arrives as the server's own repeat would.
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    } else {
      XKeyboardState ks{};
      XGetKeyboardControl(dpy_, &ks);
      if (ks.auto_repeats[kc / 8] & (1 << (kc % 8))) {
        set_repeat(kc, AutoRepeatModeOff);
        repeat_off_.insert(kc);
      }
      held_.insert(kc);
    }
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    return flush();
  }

  bool key_up(KeyCode kc) {
    if (!held_.erase(kc)) return true;
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    if (repeat_off_.erase(kc)) set_repeat(kc, AutoRepeatModeOn);
    return flush();
  }

  // Releases the keycode that the press of `what` used, if it is still down.
  template <class Key>
  bool release_remembered(std::map<Key, KeyCode>& down, Key what) {
    const auto it = down.find(what);
    if (it == down.end()) return true;
    const KeyCode kc = it->second;
    down.erase(it);
    return key_up(kc);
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
      origin_x_ = 0;
      origin_y_ = 0;
      width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
      height_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
    }
  }

  bool carries(int kc, KeySym sym) const {
    return XkbKeyNumSyms(xkb_, kc) > 0 && XkbKeySymsPtr(xkb_, kc)[0] == sym;
  }

  // Keycodes without any keysym can carry a character the layout lacks; those lent now
  // stay spare as long as they still carry their character (a new layout may have taken
  // them).
  void find_spare_keycodes() {
    spares_.clear();
    if (!xkb_ || !xkb_->map) return;
    std::erase_if(borrowed_, [&](const Borrowed& b) { return !carries(b.keycode, b.keysym); });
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

  // A program reads the keymap only when it gets to the key event, which may be long after
  // it was sent: a character keeps its keycode while it is typed again, and a keycode is
  // lent anew only when it has not been typed for SPARE_KEY_HOLD (waiting for that when
  // every spare was used more recently).
  bool type_through_spare(KeySym sym) {
    keymap();
    auto lent = std::find_if(borrowed_.begin(), borrowed_.end(),
                             [&](const Borrowed& b) { return b.keysym == sym; });
    if (lent == borrowed_.end()) {
      if (spares_.empty()) return false;
      const auto unused = std::find_if(spares_.begin(), spares_.end(), [&](KeyCode kc) {
        return std::none_of(borrowed_.begin(), borrowed_.end(),
                            [&](const Borrowed& b) { return b.keycode == kc; });
      });
      if (unused != spares_.end()) {
        borrowed_.push_back({*unused, sym, {}});
        lent = borrowed_.end() - 1;
      } else {
        lent = std::min_element(borrowed_.begin(), borrowed_.end(),
                                [](const Borrowed& a, const Borrowed& b) { return a.used < b.used; });
        std::this_thread::sleep_until(lent->used + SPARE_KEY_HOLD);
        lent->keysym = sym;
      }
      KeySym syms[2] = {sym, sym};
      XChangeKeyboardMapping(dpy_, lent->keycode, 2, syms, 1);
      XSync(dpy_, False);
    }
    XTestFakeKeyEvent(dpy_, lent->keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, lent->keycode, False, CurrentTime);
    lent->used = Clock::now();
    return XSync(dpy_, False) != 0;
  }

  // Gives the lent keycodes back to nothing once programs have had their time to read them.
  void restore_spares() {
    if (borrowed_.empty()) return;
    Clock::time_point last{};
    for (const Borrowed& b : borrowed_) last = std::max(last, b.used);
    std::this_thread::sleep_until(last + SPARE_KEY_HOLD);
    forget_keymap();
    keymap();
    for (const Borrowed& b : borrowed_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, b.keycode, 2, none, 1);
    }
    XSync(dpy_, False);
  }

  Display* dpy_;
  int origin_x_ = 0;
  int origin_y_ = 0;
  int width_ = 0;
  int height_ = 0;
  int xkb_event_ = -1;
  XkbDescPtr xkb_ = nullptr;
  std::set<KeyCode> held_;
  std::set<KeyCode> repeat_off_;
  std::set<unsigned> buttons_down_;
  std::map<std::uint16_t, KeyCode> vk_down_;
  std::map<char32_t, KeyCode> char_down_;
  std::vector<KeyCode> spares_;
  std::vector<Borrowed> borrowed_;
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
