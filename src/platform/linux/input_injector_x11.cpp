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
#include <thread>
#include <vector>

#include "platform/input_injector.hpp"
#include "platform/linux/keyboard_journal.hpp"
#include "platform/linux/virtual_keys_x11.hpp"
#include "platform/linux/x11_errors.hpp"

namespace tovalin {

namespace {

using Clock = std::chrono::steady_clock;
using x11::keysym_at;
using x11::spare_keysym;
using x11::virtual_key;
using x11::VirtualKey;

// How long a borrowed keycode keeps its character after it was last typed, so that a
// program that was busy for a few seconds still reads it when it gets to the key: a wrong
// character is worse than a late one.
constexpr std::chrono::milliseconds SPARE_KEY_HOLD{8000};

constexpr unsigned BUTTON_WHEEL_UP = 4;
constexpr unsigned BUTTON_WHEEL_DOWN = 5;
constexpr unsigned BUTTON_WHEEL_LEFT = 6;
constexpr unsigned BUTTON_WHEEL_RIGHT = 7;

class X11InputInjector : public InputInjector {
 public:
  explicit X11InputInjector(Display* dpy)
      : dpy_(dpy), journal_(x11::KeyboardJournal::get()), journal_id_(journal_.join(dpy)) {
    x11::ignore_errors_on(dpy_);
    read_primary_monitor();
    int opcode, error_base, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(dpy_, &opcode, &xkb_event_, &error_base, &major, &minor)) {
      constexpr unsigned long changes = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
      XkbSelectEvents(dpy_, XkbUseCoreKbd, changes, changes);
    }
  }

  ~X11InputInjector() override {
    if (auto w = journal_.write()) {
      for (KeyCode kc : held_) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
      for (KeyCode kc : repeat_off_) set_repeat(kc, AutoRepeatModeOn);
      for (unsigned b : buttons_down_) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
      XSync(dpy_, False);
      held_.clear();
      repeat_off_.clear();
      buttons_down_.clear();
      w.record(journal_id_, changes());
    }
    restore_spares();
    journal_.leave(journal_id_);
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
    auto w = journal_.write();
    if (!w) return false;
    if (press) {
      buttons_down_.insert(b);
      w.record(journal_id_, changes());
    }
    XTestFakeButtonEvent(dpy_, b, press, CurrentTime);
    const bool ok = flush();
    if (!press) {
      buttons_down_.erase(b);
      w.record(journal_id_, changes());
    }
    return ok;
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
    if (!journal_.write()) return false;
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
    // Not again once the keyboard was given back while the spare was waited for.
    if (auto w = journal_.write()) {
      for (KeyCode kc : lifted) XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    }
    return flush() && ok;
  }

 private:
  // A spare keycode lent to a character; it keeps the character until it is lent again.
  // Each spare keycode carries two characters, one a level: the first typed without Shift,
  // the second with it, so that an event means the same whatever is lent on its other level.
  struct Borrowed {
    KeyCode keycode;
    int level;
    KeySym keysym;
    Clock::time_point used;
  };

  bool flush() { return XFlush(dpy_) != 0; }

  // Nothing else reads this connection: take the mapping changes (the user's layout
  // switches and our own borrowing) so the keymap copy stays current and the queue short.
  // Only the events queued now, and one refresh for all of them: a program that keeps
  // changing the mapping would otherwise keep this loop going, as each refresh is a round
  // trip during which more of them arrive.
  void refresh_keymap() {
    bool changed = false;
    x11::MappingRefresh mapping;
    for (int n = XPending(dpy_); n > 0; --n) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) {
        mapping.add(ev.xmapping);
        changed = true;
      } else if (xkb_event_ >= 0 && ev.type == xkb_event_) {
        changed = true;
      }
    }
    mapping.apply();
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
      xkb_ = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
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

  // What this handle has changed on the server now, for the journal.
  x11::KeyboardChanges changes() const {
    x11::KeyboardChanges c{held_, repeat_off_, {}, buttons_down_};
    for (const Borrowed& b : borrowed_) c.borrowed[b.keycode] = lent_at(b.keycode, 0);
    return c;
  }

  // Each change is in the journal before it is made, and leaves it only once undone.
  bool key_down(KeyCode kc) {
    auto w = journal_.write();
    if (!w) return false;
    if (held_.contains(kc)) {
      // One more press of a held key arrives as the server's own repeat would.
      XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    } else {
      XKeyboardState ks{};
      XGetKeyboardControl(dpy_, &ks);
      const bool repeats = ks.auto_repeats[kc / 8] & (1 << (kc % 8));
      held_.insert(kc);
      if (repeats) repeat_off_.insert(kc);
      w.record(journal_id_, changes());
      if (repeats) set_repeat(kc, AutoRepeatModeOff);
    }
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    return flush();
  }

  bool key_up(KeyCode kc) {
    if (!held_.contains(kc)) return true;
    auto w = journal_.write();
    if (!w) return false;
    held_.erase(kc);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    if (repeat_off_.erase(kc)) set_repeat(kc, AutoRepeatModeOn);
    const bool ok = flush();
    w.record(journal_id_, changes());
    return ok;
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

  bool carries(int kc, int level, KeySym sym) const {
    return XkbKeyNumSyms(xkb_, kc) > level && XkbKeySymsPtr(xkb_, kc)[level] == sym;
  }

  const Borrowed* slot(KeyCode kc, int level) const {
    for (const Borrowed& b : borrowed_) {
      if (b.keycode == kc && b.level == level) return &b;
    }
    return nullptr;
  }

  // What a lent keycode has at `level`: its character there, else the other level's again.
  KeySym lent_at(KeyCode kc, int level) const {
    if (const Borrowed* b = slot(kc, level)) return b->keysym;
    if (const Borrowed* b = slot(kc, 1 - level)) return b->keysym;
    return NoSymbol;
  }

  // A character beside its own other case would make the key's levels follow Caps Lock.
  bool clashes(KeyCode kc, int level, KeySym sym) const {
    const Borrowed* other = slot(kc, 1 - level);
    if (!other) return false;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(sym, &lower, &upper);
    return other->keysym == lower || other->keysym == upper;
  }

  // Presses and releases `kc` with Shift down exactly when `shifted`, letting go of the
  // Shift keys down now (the viewer's) or pressing one of its own around it.
  void tap_at_level(KeyCode kc, bool shifted) {
    XkbDescPtr xkb = keymap();
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    std::vector<KeyCode> shifts;
    for (int k = 8; k < 256; ++k) {
      const bool down = keys[k / 8] & (1 << (k % 8));
      if (down && xkb && xkb->map && xkb->map->modmap && (xkb->map->modmap[k] & ShiftMask)) {
        shifts.push_back(static_cast<KeyCode>(k));
      }
    }
    KeyCode own = 0;
    if (shifted && shifts.empty()) {
      own = XKeysymToKeycode(dpy_, XK_Shift_L);
      if (own) XTestFakeKeyEvent(dpy_, own, True, CurrentTime);
    }
    if (!shifted) {
      for (KeyCode k : shifts) XTestFakeKeyEvent(dpy_, k, False, CurrentTime);
    }
    XTestFakeKeyEvent(dpy_, kc, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);
    if (own) XTestFakeKeyEvent(dpy_, own, False, CurrentTime);
    if (!shifted) {
      for (KeyCode k : shifts) XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
    }
  }

  // Keycodes without any keysym can carry a character the layout lacks; those lent now
  // stay spare as long as they still carry their character (a new layout may have taken
  // them).
  void find_spare_keycodes() {
    spares_.clear();
    if (!xkb_ || !xkb_->map) return;
    std::erase_if(borrowed_,
                  [&](const Borrowed& b) { return !carries(b.keycode, b.level, b.keysym); });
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
      // First levels never lent (the first level of every spare keycode before any second).
      bool found = false;
      for (int level = 0; level < 2 && !found; ++level) {
        for (KeyCode kc : spares_) {
          if (slot(kc, level) || clashes(kc, level, sym)) continue;
          borrowed_.push_back({kc, level, sym, {}});
          found = true;
          break;
        }
      }
      if (found) {
        lent = borrowed_.end() - 1;
      } else {
        const auto older = [](const Borrowed& a, const Borrowed& b) { return a.used < b.used; };
        lent = borrowed_.end();
        for (auto it = borrowed_.begin(); it != borrowed_.end(); ++it) {
          if (!clashes(it->keycode, it->level, sym) &&
              (lent == borrowed_.end() || older(*it, *lent))) {
            lent = it;
          }
        }
        if (lent == borrowed_.end())
          lent = std::min_element(borrowed_.begin(), borrowed_.end(), older);
        std::this_thread::sleep_until(lent->used + SPARE_KEY_HOLD);
        lent->keysym = sym;
      }
      auto w = journal_.write();
      if (!w) return false;
      w.record(journal_id_, changes());
      KeySym syms[2] = {lent_at(lent->keycode, 0), lent_at(lent->keycode, 1)};
      XChangeKeyboardMapping(dpy_, lent->keycode, 2, syms, 1);
      XSync(dpy_, False);
    }
    if (!journal_.write()) return false;
    tap_at_level(lent->keycode, lent->level == 1);
    lent->used = Clock::now();
    return XSync(dpy_, False) != 0;
  }

  // Gives the lent keycodes back to nothing once programs have had their time to read them.
  void restore_spares() {
    if (borrowed_.empty()) return;
    Clock::time_point last{};
    for (const Borrowed& b : borrowed_) last = std::max(last, b.used);
    std::this_thread::sleep_until(last + SPARE_KEY_HOLD);
    auto w = journal_.write();
    if (!w) return;
    forget_keymap();
    keymap();
    for (const Borrowed& b : borrowed_) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, b.keycode, 2, none, 1);
    }
    XSync(dpy_, False);
    borrowed_.clear();
    w.record(journal_id_, changes());
  }

  Display* dpy_;
  x11::KeyboardJournal& journal_;
  const int journal_id_;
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

void InputInjector::give_back_keyboard(bool end) {
  XInitThreads();
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  x11::ignore_errors_on(dpy);
  int event_base, error_base, major, minor;
  if (XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    x11::KeyboardJournal::get().repair(dpy, end);
  }
  x11::forget_display(dpy);
  XCloseDisplay(dpy);
}

}  // namespace tovalin
