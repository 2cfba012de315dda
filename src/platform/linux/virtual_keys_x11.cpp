/*
 * Maps Windows virtual-key codes to X keysyms and US evdev keycodes, picks the keysym for a
 * character placed on a borrowed keycode, reads keysyms out of an XKB keymap, and batches
 * MappingNotify refreshes. Letters, digits and F1 to F12 are computed from their ranges. Other
 * codes are found by a linear search of two fixed tables. MappingRefresh holds at most one pending
 * keyboard event and one modifier event until apply refreshes Xlib's copy and clears both.
 */
#include "platform/linux/virtual_keys_x11.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <span>

namespace tovalin::x11 {

namespace {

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

}  // namespace

std::optional<VirtualKey> virtual_key(std::uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') {
    return VirtualKey{vk, static_cast<KeySym>(XK_a + (vk - 'A')), LETTER_POSITIONS[vk - 'A']};
  }
  if (vk >= '0' && vk <= '9') {
    // Digits run 1 to 9 and then 0 along the key row: '1' gives 0 (keycode 10), '9' gives 8
    // (keycode 18), and '0' wraps to 9 (keycode 19).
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

KeySym spare_keysym(char32_t ch) {
  // Printable Latin-1 characters are their own keysyms; every other character takes the Unicode
  // keysym form, so U+044F becomes 0x100044F.
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return ch;
  return 0x1000000 + ch;
}

KeySym keysym_at(XkbDescPtr xkb, int kc, int group, int level) {
  const int groups = XkbKeyNumGroups(xkb, kc);
  if (groups == 0) return NoSymbol;
  // Example: for a key with 2 groups asked for group 3, clamping gives 1, redirecting gives the
  // key's set group (or 0 if that is also out of range), and wrapping gives 3 % 2 = 1.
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

void MappingRefresh::add(const XMappingEvent& ev) {
  if (ev.request == MappingModifier) {
    modifiers_ = ev;
  } else if (ev.request == MappingKeyboard) {
    if (!keys_) {
      keys_ = ev;
      return;
    }
    // One range covering both.
    const int first = std::min(keys_->first_keycode, ev.first_keycode);
    const int end = std::max(keys_->first_keycode + keys_->count, ev.first_keycode + ev.count);
    *keys_ = ev;
    keys_->first_keycode = first;
    keys_->count = end - first;
  }
}

bool MappingRefresh::apply() {
  const bool any = keys_ || modifiers_;
  // Keys are refreshed before modifiers, and both slots are cleared even when nothing was pending.
  if (keys_) XRefreshKeyboardMapping(&*keys_);
  if (modifiers_) XRefreshKeyboardMapping(&*modifiers_);
  keys_.reset();
  modifiers_.reset();
  return any;
}

}  // namespace tovalin::x11
