#pragma once

// BGRA to I420 (BT.601 limited range), exact integer formula:
//   Y = ((66 R + 129 G + 25 B) >> 8) + 16 per pixel;
//   per 2 x 2 block, channel averages m = (sum of four + 2) >> 2, then
//   U = ((112 B - 74 G - 38 R) >> 8) + 128, V = ((112 R - 94 G - 18 B) >> 8) + 128,
//   with >> 8 an arithmetic shift (floor). Alpha is ignored.
// Hand-written because the libraries' conversions round differently.

#include <cstddef>
#include <cstdint>

namespace tovalin {

// Destination of one I420 picture; planes of width, width / 2 and width / 2 bytes per row.
struct I420Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
};

// All variants take tightly packed BGRA rows (width * 4 bytes), even width and height, and
// write width * height luma and (width / 2) * (height / 2) bytes to each chroma plane. They
// give identical bytes; any thread, no state.
void bgra_to_i420_plain(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                        I420Planes out);
void bgra_to_i420_sse2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       I420Planes out);
// Only on processors that have AVX2 (see cpu_has_avx2).
void bgra_to_i420_avx2(const std::uint8_t* bgra, std::size_t width, std::size_t height,
                       I420Planes out);
bool cpu_has_avx2();

// The fastest variant this processor runs.
void bgra_to_i420(const std::uint8_t* bgra, std::size_t width, std::size_t height, I420Planes out);

}  // namespace tovalin
