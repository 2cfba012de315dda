// Received clipboard images: the PNG decoder, and the encoder on whatever it gives.

#include <cstddef>
#include <cstdint>
#include <span>

#include "agent/png_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovalin;
  const auto image = decode_png(std::span(data, size));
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
