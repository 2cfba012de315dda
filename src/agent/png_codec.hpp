#pragma once

// PNG in and out for the clipboard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "platform/clipboard.hpp"

namespace tovalin {

// Largest allocation the PNG decoder may make for its own buffers.
inline constexpr std::size_t PNG_DECODER_ALLOWANCE = 64u << 20;
// Largest decoded pixel buffer a received PNG may need; a 10 MiB PNG can otherwise
// inflate to gigabytes.
inline constexpr std::size_t MAX_DECODED_IMAGE_BYTES = 256u << 20;

// RGBA 8-bit, not interlaced, no ancillary chunks, Sub filter, fastest deflate.
// nullopt for a zero side or a buffer of the wrong size. Any thread.
std::optional<Bytes> encode_png(const RgbaImage& image);

// The first frame as 8-bit RGBA (palette, tRNS and 8-bit RGB expanded); nullopt for
// anything undecodable, grey, 16-bit, or too large to allocate. Any thread.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// Each whole RGB triple becomes RGBA with alpha 255; a trailing partial one is dropped.
Bytes rgb_to_rgba(std::span<const std::uint8_t> rgb);

}  // namespace tovalin
