#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace tovalin {

// 8-bit RGBA, four bytes per pixel, rows top to bottom without padding.
struct RgbaImage {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace tovalin
