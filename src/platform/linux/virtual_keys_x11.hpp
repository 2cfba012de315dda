#pragma once

// Windows virtual-key codes as X keys, and the keysyms of a keymap by level.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <optional>

namespace tovalin::x11 {

// A virtual key found by what its key carries unshifted in the current group, and where a
// US keyboard has it (evdev keycodes) for a group that has no such key.
struct VirtualKey {
  std::uint16_t vk;
  KeySym keysym;
  KeyCode us_position;
};

// The virtual key's keysym and US position; nullopt for a code not pressed by position.
std::optional<VirtualKey> virtual_key(std::uint16_t vk);

// The keysym a borrowed keycode carries for a character.
KeySym spare_keysym(char32_t ch);

// The keysym of `kc` at `level` when `group` is in force: a key with fewer groups brings the
// group into its range as the server does. NoSymbol when the key has no such level.
KeySym keysym_at(XkbDescPtr xkb, int kc, int group, int level);

// MappingNotify events taken from a queue, with Xlib's copy of the mapping refreshed once
// for all of them: each refresh is a round trip, and a program that keeps changing the
// mapping sends events faster than one round trip per event can follow.
class MappingRefresh {
 public:
  void add(const XMappingEvent& ev);
  // Refreshes what was added since the last call; true when anything was.
  bool apply();

 private:
  std::optional<XMappingEvent> keys_;
  std::optional<XMappingEvent> modifiers_;
};

}  // namespace tovalin::x11
