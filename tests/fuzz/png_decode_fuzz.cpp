// Clipboard images: the strict decoder for received PNGs and the lenient one for the
// desktop's, and the encoder on whatever they give.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/png_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovalin;
  const auto input = std::span(data, size);
  if (const auto any = decode_png_any(input)) {
    if (any->rgba.size() != std::size_t{any->width} * any->height * 4) __builtin_trap();
    const auto bmp = png_to_bmp(input);
    if (!bmp || bmp->size() != 70 + any->rgba.size()) __builtin_trap();
  }
  const auto image = decode_png(input);
  if (!image) return 0;
  if (image->rgba.size() != std::size_t{image->width} * image->height * 4) __builtin_trap();
  if (image->rgba.size() <= (1u << 20)) {
    const auto png = encode_png(*image);
    if (!png) __builtin_trap();
    const auto again = decode_png(*png);
    if (!again || again->rgba != image->rgba) __builtin_trap();
  }
  return 0;
}
