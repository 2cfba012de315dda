/*
 * Encodes RGBA images to PNG and decodes PNG into a single pixel buffer, all in memory through
 * libpng. encode_into and decode_into each set a setjmp point. Every libpng error, including those
 * raised by the sink and source callbacks, longjmps back there through raise_png_error; the
 * structs are then destroyed and false is returned. A Layout chooses between the strict RGBA
 * reader, the permissive RGBA reader and the BMP writer. The BMP writer reserves header bytes
 * before the pixels and fills them in after decoding.
 */
#include "common/png_codec.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <mutex>
#include <vector>

namespace tovalin {

namespace {

void ignore_png_warning(png_structp, png_const_charp) {}

// Jumps back to the setjmp in encode_into or decode_into. The message is dropped, so callers only
// see a failure.
[[noreturn]] void raise_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngSink {
  Bytes out;
  bool failed = false;
};

// libpng calls back through C frames: no exception may leave here.
void write_to_sink(png_structp png, png_bytep data, png_size_t size) {
  // An allocation failure becomes a flag. png_error is called only after the catch block has
  // closed, so the jump never leaves from inside a handler.
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out.insert(sink->out.end(), data, data + size);
  } catch (...) {
    sink->failed = true;
  }
  if (sink->failed) png_error(png, "out of memory");
}

void flush_sink(png_structp) {}

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

void read_from_source(png_structp png, png_bytep out, png_size_t size) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // Written as a difference so that pos + size cannot overflow; pos never passes size. With 100
  // bytes, pos 96 and a request for 8: 4 < 8, so the read is refused.
  if (src->size - src->pos < size) png_error(png, "unexpected end of data");
  std::memcpy(out, src->data + src->pos, size);
  src->pos += size;
}

// Sized outside libpng so that a failed allocation is a value, not an exception.
bool allocate(Bytes& buf, std::size_t n) {
  try {
    buf.resize(n);
    return true;
  } catch (...) {
    return false;
  }
}

bool encode_into(const RgbaImage& image, PngSink& sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, raise_png_error, ignore_png_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, write_to_sink, flush_sink);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  // Computed in size_t so a wide image cannot overflow 32-bit arithmetic. encode_png has already
  // checked that the buffer holds width * height * 4 bytes.
  const std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.rgba.data() + y * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// How the decoder lays out its one pixel buffer.
struct Layout {
  bool any_input = false;  // accept every colour type and depth, not just 8-bit colour
  bool bgra = false;       // B, G, R, A instead of R, G, B, A
  bool bottom_up = false;  // last row first
  std::size_t prefix = 0;  // bytes left free before the pixels (a file header)
};

struct Decoded {
  Bytes buffer;  // `prefix` bytes, then the rows
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Received payloads keep to what the clipboard carries: after expansion, 8-bit RGB or RGBA.
bool strict_input_ok(png_structp png, png_infop info) {
  // Read before any transformation, so a palette image or an 8-bit RGB image passes even though
  // expansion changes its type later.
  const int color = png_get_color_type(png, info);
  return png_get_bit_depth(png, info) != 16 && color != PNG_COLOR_TYPE_GRAY &&
         color != PNG_COLOR_TYPE_GRAY_ALPHA;
}

bool decode_into(std::span<const std::uint8_t> data, const Layout& layout, Decoded& out) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, raise_png_error, ignore_png_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  PngSource src{data.data(), data.size()};
  // Row pointers live outside the jump region's locals.
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &src, read_from_source);
  // Caps each allocation libpng makes for itself; the pixel buffer below is sized separately.
  png_set_chunk_malloc_max(png, PNG_DECODER_ALLOWANCE);
  png_read_info(png, info);
  if (!layout.any_input && !strict_input_ok(png, info)) png_error(png, "refused colour type");
  png_set_expand(png);
  if (layout.any_input) {
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
  }
  // Alpha 255 where the image has none: RGBA straight from the decoder, no second copy.
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  if (layout.bgra) png_set_bgr(png);
  png_set_interlace_handling(png);
  // All transformations must be set before this call. The width, row bytes and channels read after
  // it then describe the output, not the file.
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  // Confirms that the rows are 8-bit, four channels and unpadded, as the buffer and the BMP header
  // assume.
  if (png_get_bit_depth(png, info) != 8 || png_get_channels(png, info) != 4 ||
      stride != std::size_t{out.width} * 4) {
    png_error(png, "not RGBA after the transformations");
  }
  // A division instead of stride * height avoids overflow, and height 0 skips it. With width 10000
  // the stride is 40000; 268435456 / 40000 = 6710, so 7000 rows are refused.
  if (out.height != 0 && stride > MAX_DECODED_IMAGE_BYTES / out.height) {
    png_error(png, "image too large");
  }
  if (!allocate(out.buffer, layout.prefix + stride * out.height)) png_error(png, "out of memory");
  bool rows_ok = true;
  try {
    rows.resize(out.height);
  } catch (...) {
    rows_ok = false;
  }
  if (!rows_ok) png_error(png, "out of memory");
  std::uint8_t* pixels = out.buffer.data() + layout.prefix;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Bottom-up layouts point the first decoded row at the last slot: with height 3, y 0 goes to
    // row 2 and y 2 to row 0.
    const std::uint32_t row = layout.bottom_up ? out.height - 1 - y : y;
    rows[y] = pixels + std::size_t{row} * stride;
  }
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::optional<Decoded> decode(std::span<const std::uint8_t> png, const Layout& layout) {
  // Input shorter than the 8-byte signature, or without it, is refused before libpng is set up.
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
  Decoded d;
  if (!decode_into(png, layout, d)) return std::nullopt;
  return d;
}

// Hands over the whole buffer as pixels. That holds only for layouts with prefix 0, as used by
// decode_png and decode_png_any.
std::optional<RgbaImage> as_image(std::optional<Decoded> d) {
  if (!d) return std::nullopt;
  return RgbaImage{std::move(d->buffer), d->width, d->height};
}

// Least significant byte first: 0x12345678 over 4 bytes is written 78 56 34 12.
void put_le(std::uint8_t* out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::unique_lock<std::mutex> image_turn() {
  // A function-local static is initialised once, even with concurrent first calls. The returned
  // lock holds the mutex until it is destroyed or released.
  static std::mutex mu;
  return std::unique_lock(mu);
}

Bytes rgb_to_rgba(std::span<const std::uint8_t> rgb) {
  Bytes out;
  out.reserve(rgb.size() / 3 * 4);
  for (std::size_t i = 0; i + 3 <= rgb.size(); i += 3) {
    out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  }
  return out;
}

std::optional<Bytes> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return std::nullopt;
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) return std::nullopt;
  PngSink sink;
  if (!encode_into(image, sink)) return std::nullopt;
  return std::move(sink.out);
}

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> png) {
  return as_image(decode(png, {}));
}

std::optional<RgbaImage> decode_png_any(std::span<const std::uint8_t> png) {
  return as_image(decode(png, {.any_input = true}));
}

std::optional<Bytes> png_to_bmp(std::span<const std::uint8_t> png) {
  constexpr std::uint32_t FILE_HEADER = 14, INFO_HEADER = 56;
  std::optional<Decoded> d = decode(
      png,
      {.any_input = true, .bgra = true, .bottom_up = true, .prefix = FILE_HEADER + INFO_HEADER});
  if (!d) return std::nullopt;
  // Excludes the prefix again. The decode cap keeps this count within 32 bits.
  const auto pixels = static_cast<std::uint32_t>(d->buffer.size() - FILE_HEADER - INFO_HEADER);
  std::uint8_t* h = d->buffer.data();
  h[0] = 'B';
  h[1] = 'M';
  // File header: total size, four reserved zero bytes, then the offset of the pixels, 70. Info
  // header: its own size, the width, a positive height for bottom-up rows, one plane, and 32 bits
  // per pixel.
  put_le(h + 2, FILE_HEADER + INFO_HEADER + pixels, 4);
  put_le(h + 6, 0, 4);
  put_le(h + 10, FILE_HEADER + INFO_HEADER, 4);
  put_le(h + 14, INFO_HEADER, 4);  // BITMAPV3INFOHEADER: the masks, alpha included
  put_le(h + 18, d->width, 4);
  put_le(h + 22, d->height, 4);
  put_le(h + 26, 1, 2);
  put_le(h + 28, 32, 2);
  put_le(h + 30, 3, 4);  // BI_BITFIELDS
  put_le(h + 34, pixels, 4);
  put_le(h + 38, 2835, 4);
  put_le(h + 42, 2835, 4);
  put_le(h + 46, 0, 4);
  put_le(h + 50, 0, 4);
  // Masks over a little-endian pixel word whose bytes are B, G, R, A: red is the third byte and
  // alpha the fourth.
  put_le(h + 54, 0x00FF0000, 4);
  put_le(h + 58, 0x0000FF00, 4);
  put_le(h + 62, 0x000000FF, 4);
  put_le(h + 66, 0xFF000000, 4);
  return std::move(d->buffer);
}

}  // namespace tovalin
