#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovalin {

using Bytes = std::vector<std::uint8_t>;

// A flag shared between the threads of one media session (stop, keyframe).
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

inline std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Binary message types shared with the page.
inline constexpr std::uint8_t T_VIDEO = 1;
inline constexpr std::uint8_t T_INPUT = 2;
inline constexpr std::uint8_t T_CLIP_TEXT = 3;
inline constexpr std::uint8_t T_CLIP_PNG = 4;
inline constexpr std::uint8_t T_FILE = 5;

// Limits shared with the page, all inclusive.
inline constexpr std::size_t MAX_TEXT = 5'242'880;
inline constexpr std::size_t MAX_PNG = 10'485'760;
inline constexpr std::size_t MAX_FILE = 31'457'280;

}  // namespace tovalin
