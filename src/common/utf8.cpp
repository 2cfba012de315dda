/*
 * Decodes, validates, repairs and encodes UTF-8. valid and lossy both walk the text with next,
 * which takes one scalar value at a time.
 */
#include "common/utf8.hpp"

namespace tovalin::utf8 {

std::optional<char32_t> next(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  const auto c = static_cast<unsigned char>(s[pos]);
  std::size_t len;
  char32_t cp;
  if (c < 0x80) {
    ++pos;
    return c;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return std::nullopt;
  }
  // Checked before any continuation byte is read, so a sequence cut short by the end of the text
  // is never read past.
  if (s.size() - pos < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Three-byte values below 0x800 are overlong: E0 80 80 would decode to 0.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool valid(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!next(s, pos)) return false;
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (auto cp = next(s, pos)) {
      append(out, *cp);
    } else {
      append(out, 0xFFFD);
      // Skips only one byte, so a truncated E2 82 yields two U+FFFD.
      ++pos;
    }
  }
  return out;
}

}  // namespace tovalin::utf8
