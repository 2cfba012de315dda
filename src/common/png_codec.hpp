#pragma once

// PNG in and out for the clipboard.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/rgba_image.hpp"

namespace tovalin {

// Largest allocation the PNG decoder may make for its own buffers.
inline constexpr std::size_t PNG_DECODER_ALLOWANCE = 64u << 20;
// Largest decoded pixel buffer (RGBA, or the BMP made from it) a PNG may need; a 10 MiB
// PNG can otherwise inflate to gigabytes. With the payload beside it this keeps one
// image message under about 300 MiB.
inline constexpr std::size_t MAX_DECODED_IMAGE_BYTES = 256u << 20;

// RGBA 8-bit, not interlaced, no ancillary chunks, Sub filter, fastest deflate.
// nullopt for a zero side or a buffer of the wrong size. Any thread.
std::optional<Bytes> encode_png(const RgbaImage& image);

// Decoded images are the largest buffers of the program: whoever decodes one holds this
// process-wide turn until the pixels are gone, so that at most one exists at a time.
// The decoders below do not take it themselves; each makes exactly one pixel buffer.
std::unique_lock<std::mutex> image_turn();

// For received payloads: the first frame as 8-bit RGBA (palette, tRNS and 8-bit RGB
// expanded); nullopt for anything undecodable, grey, 16-bit, or too large to hold.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png);

// For what the desktop's programs offer: any colour type and bit depth as 8-bit RGBA
// (grey becomes colour, 16-bit samples are scaled, missing alpha is 255); nullopt for
// anything undecodable or too large to hold.
std::optional<RgbaImage> decode_png_any(std::span<const std::uint8_t> png);

// The image as a 32-bit bottom-up BMP file (BGRA, BI_BITFIELDS with an alpha mask), for
// programs that ask for image/bmp; nullopt as for decode_png_any.
std::optional<Bytes> png_to_bmp(std::span<const std::uint8_t> png);

// Each whole RGB triple becomes RGBA with alpha 255; a trailing partial one is dropped.
Bytes rgb_to_rgba(std::span<const std::uint8_t> rgb);

}  // namespace tovalin
