#pragma once

// How the pixels of an X11 screen are laid out in a Z-pixmap image, and their conversion to
// packed BGRA.

#include <xcb/xcb.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovalin::x11 {

// A TrueColor visual's pixels: 8, 16, 24 or 32 bits each, the channel masks, the byte order
// and the row padding of the server's images.
struct PixelLayout {
  std::uint8_t bits_per_pixel = 32;
  std::uint8_t scanline_pad = 32;
  bool msb_first = false;
  std::uint32_t red_mask = 0xFF0000, green_mask = 0xFF00, blue_mask = 0xFF;

  // Bytes per row of an image `width` pixels wide.
  std::size_t stride(std::uint32_t width) const;
  // 32-bit pixels in B, G, R, X byte order: the rows are copied as they are.
  bool is_bgrx() const;
};

// The layout of the root window's visual; nullopt for a visual that is not TrueColor or whose
// pixels are not whole bytes (palette and grey-scale screens, depth 1 or 4).
std::optional<PixelLayout> root_pixel_layout(const xcb_setup_t* setup, const xcb_screen_t* screen);

// Turns rows of one layout into packed BGRA with alpha 255. Channels narrower than 8 bits are
// scaled to the full range (31 -> 255), wider ones keep their top 8 bits.
class PixelConverter {
 public:
  explicit PixelConverter(const PixelLayout& layout);

  // `src` holds `h` rows of `stride` bytes; `dst` receives w * h * 4 bytes.
  void convert(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t h,
               std::uint8_t* dst) const;

 private:
  struct Channel {
    std::uint8_t shift = 0;  // of the mask's lowest bit
    std::uint8_t bits = 0;
    std::array<std::uint8_t, 256> scale{};  // for bits <= 8
    std::uint8_t of(std::uint32_t pixel) const;
  };
  std::uint32_t pixel_at(const std::uint8_t* p) const;
  std::uint32_t bgra(std::uint32_t pixel) const;

  PixelLayout layout_;
  Channel red_, green_, blue_;
  std::vector<std::uint32_t> table_;  // pixel -> BGRA, for pixels of at most 16 bits
};

}  // namespace tovalin::x11
