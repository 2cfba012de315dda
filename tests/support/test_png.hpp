/*
 * Writes a PNG into memory through libpng from caller-given header fields, packed rows, palette
 * and transparency, so decoder tests can get any colour type, depth or interlace; a libpng error
 * ends in a test failure and an empty result.
 */
#pragma once

// Writes any PNG libpng can express, for the decoders' cases.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace tovalin::testing {

// `rows_data` holds the packed rows, top to bottom, all of one length.
inline Bytes make_png(std::uint32_t w, std::uint32_t h, int color_type, int depth,
                      const Bytes& rows_data, const std::vector<png_color>& palette = {},
                      const Bytes& trns = {}, int interlace = PNG_INTERLACE_NONE) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng jumps back here on an error, and both structs are freed before the empty return.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "test PNG could not be written";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // Each block libpng writes is appended to `out`.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, depth, color_type, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette.empty()) {
    png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  }
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  // Row length comes from the buffer: 30 bytes over h = 3 gives 10 bytes per row.
  const std::size_t stride = rows_data.size() / h;
  std::vector<png_bytep> rows;
  for (std::uint32_t y = 0; y < h; ++y) {
    rows.push_back(const_cast<png_bytep>(rows_data.data() + y * stride));
  }
  // All row pointers are gathered first because this call writes the whole image at once,
  // interlace passes included.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace tovalin::testing
