#include "agent/png_codec.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

namespace tovalin {

namespace {

void ignore_png_warning(png_structp, png_const_charp) {}

[[noreturn]] void raise_png_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngSink {
  Bytes out;
  bool failed = false;
};

// libpng calls back through C frames: no exception may leave here.
void write_to_sink(png_structp png, png_bytep data, png_size_t size) {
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
  const std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.rgba.data() + y * stride);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct Decoded {
  Bytes pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 0;
  int bit_depth = 0;
};

bool decode_into(std::span<const std::uint8_t> data, Decoded& out) {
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
  png_set_chunk_malloc_max(png, PNG_DECODER_ALLOWANCE);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  if (out.height != 0 && stride > MAX_DECODED_IMAGE_BYTES / out.height) {
    png_error(png, "image too large");
  }
  const std::size_t total = stride * out.height;
  if (!allocate(out.pixels, total)) png_error(png, "out of memory");
  bool rows_ok = true;
  try {
    rows.resize(out.height);
  } catch (...) {
    rows_ok = false;
  }
  if (!rows_ok) png_error(png, "out of memory");
  for (std::uint32_t y = 0; y < out.height; ++y) rows[y] = out.pixels.data() + y * stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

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
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return std::nullopt;
  Decoded d;
  if (!decode_into(png, d) || d.bit_depth != 8) return std::nullopt;
  RgbaImage image;
  image.width = d.width;
  image.height = d.height;
  if (d.color_type == PNG_COLOR_TYPE_RGB) {
    try {
      image.rgba = rgb_to_rgba(d.pixels);
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  } else if (d.color_type == PNG_COLOR_TYPE_RGBA) {
    image.rgba = std::move(d.pixels);
  } else {
    return std::nullopt;
  }
  return image;
}

}  // namespace tovalin
