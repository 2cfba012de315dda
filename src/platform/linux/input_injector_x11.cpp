// Input injection through XTest on a connection of its own.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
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

struct VirtualKey {
  std::uint16_t vk;
  KeySym keysym;
};

// The virtual-key codes the viewer's events can produce, as keysyms.
constexpr VirtualKey VIRTUAL_KEYS[] = {
    {0x08, XK_BackSpace},   {0x09, XK_Tab},       {0x0D, XK_Return},       {0x12, XK_Alt_L},
    {0x14, XK_Caps_Lock},   {0x1B, XK_Escape},    {0x20, XK_space},        {0x21, XK_Prior},
    {0x22, XK_Next},        {0x23, XK_End},       {0x24, XK_Home},         {0x25, XK_Left},
    {0x26, XK_Up},          {0x27, XK_Right},     {0x28, XK_Down},         {0x2E, XK_Delete},
    {0x5B, XK_Super_L},     {0xA0, XK_Shift_L},   {0xA1, XK_Shift_R},      {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},   {0xBA, XK_semicolon}, {0xBB, XK_equal},        {0xBC, XK_comma},
    {0xBD, XK_minus},       {0xBE, XK_period},    {0xBF, XK_slash},        {0xC0, XK_grave},
    {0xDB, XK_bracketleft}, {0xDC, XK_backslash}, {0xDD, XK_bracketright}, {0xDE, XK_apostrophe},
};

KeySym virtual_key_keysym(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
  for (const auto& k : VIRTUAL_KEYS) {
    if (k.vk == vk) return k.keysym;
  }
  return NoSymbol;
}

KeySym char_keysym(char32_t ch) {
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;
  return 0x1000000 + ch;
}

class X11InputInjector : public InputInjector {
 public:
  explicit X11InputInjector(Display* dpy) : dpy_(dpy) {
    x11::ignore_errors_on(dpy_);
    read_primary_monitor();
    find_spare_keycodes();
  }

  ~X11InputInjector() override {
    for (KeyCode kc : held_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    XSync(dpy_, False);
    if (!borrowed_.empty()) std::this_thread::sleep_until(borrowed_.back().until);
    restore_spares(Clock::time_point::max());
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

  bool raw_key(std::uint16_t virtual_key, bool press) override {
    refresh_keymap();
    const KeySym sym = virtual_key_keysym(virtual_key);
    if (sym == NoSymbol) return false;
    const KeyCode kc = XKeysymToKeycode(dpy_, sym);
    if (kc == 0) return false;
    return key_event(kc, press);
  }

  bool key_char(char32_t ch, bool press) override {
    restore_spares(Clock::now());
    refresh_keymap();
    const KeySym sym = char_keysym(ch);
    if (KeyCode kc = layout_keycode(sym); kc != 0) return key_event(kc, press);
    if (!press) return true;
    return type_through_spare(sym);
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
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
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

  // Keycodes without any keysym can carry a character the layout lacks.
  void find_spare_keycodes() {
    XDisplayKeycodes(dpy_, &min_keycode_, &max_keycode_);
    int per = 0;
    const int count = max_keycode_ - min_keycode_ + 1;
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_keycode_), count, &per);
    if (!map) return;
    for (int kc = max_keycode_; kc >= min_keycode_; --kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j) empty &= map[(kc - min_keycode_) * per + j] == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(kc));
    }
    XFree(map);
  }

  // The keycode whose keysyms in the current group include `sym`, at any level: the
  // modifiers the viewer holds decide the level, as on the viewer's keyboard.
  KeyCode layout_keycode(KeySym sym) {
    XkbStateRec state{};
    XkbGetState(dpy_, XkbUseCoreKbd, &state);
    for (int kc = min_keycode_; kc <= max_keycode_; ++kc) {
      if (std::find(spares_.begin(), spares_.end(), kc) != spares_.end()) continue;
      for (int level = 0; level < 4; ++level) {
        if (XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(kc), state.group, level) == sym) {
          return static_cast<KeyCode>(kc);
        }
      }
    }
    return 0;
  }

  bool type_through_spare(KeySym sym) {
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
  int min_keycode_ = 8;
  int max_keycode_ = 255;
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
