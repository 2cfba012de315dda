#pragma once

// UTF-8 decoding and checks for text that comes from outside (settings, clipboard, files).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovalin::utf8 {

// Decodes the scalar value at `s[pos]` and advances `pos`; nullopt (pos unchanged) for
// an ill-formed sequence (overlong, surrogate, above U+10FFFF, truncated).
std::optional<char32_t> next(std::string_view s, std::size_t& pos);

bool valid(std::string_view s);
inline bool valid(std::span<const std::uint8_t> s) {
  return valid(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

// `s` with each ill-formed byte replaced by U+FFFD.
std::string lossy(std::string_view s);

void append(std::string& out, char32_t cp);

}  // namespace tovalin::utf8
