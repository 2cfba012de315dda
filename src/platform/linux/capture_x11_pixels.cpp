/*
 * Reads the root visual's pixel layout from the connection setup and converts the server's rows to
 * packed BGRA. root_pixel_layout takes the bit width and padding from the pixmap format of the
 * root depth, and the masks from the TrueColor root visual. PixelConverter precomputes each
 * channel's shift, width and scale table, plus a lookup table of all pixel values when pixels have
 * at most 16 bits. convert then picks, for each row, a plain BGRX copy, a 16-bit table path, a
 * general table path or per-pixel extraction.
 */
#include "platform/linux/capture_x11_pixels.hpp"

#include <bit>
#include <cstring>
#include <utility>

namespace tovalin::x11 {

namespace {
// Pixels of at most this many bits are converted through one table of all their values.
constexpr unsigned TABLE_BITS = 16;
constexpr std::uint32_t OPAQUE = 0xFF000000u;

// BGRX to opaque BGRA, sixteen bytes at a time: this copy is most of a read-back's cost,
// and the compiler leaves the plain loop unvectorised at -O2.
void opaque_copy(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
  using Quad = std::uint32_t __attribute__((vector_size(16)));
  constexpr Quad ALPHA = {OPAQUE, OPAQUE, OPAQUE, OPAQUE};
  std::size_t i = 0;
  for (; i + 4 <= pixels; i += 4) {
    Quad q;
    std::memcpy(&q, in + i * 4, sizeof q);
    q |= ALPHA;
    std::memcpy(out + i * 4, &q, sizeof q);
  }
  for (; i < pixels; ++i) {
    std::uint32_t p;
    std::memcpy(&p, in + i * 4, 4);
    p |= OPAQUE;
    std::memcpy(out + i * 4, &p, 4);
  }
}
}  // namespace

// Rounds the row's bits up to the pad, then converts to bytes; a pad of 0 counts as 8. Example:
// 1366 pixels at 24 bits is 32784 bits; with pad 32 that rounds to 32800 bits, which is 4100
// bytes.
std::size_t PixelLayout::stride(std::uint32_t width) const {
  const std::size_t bits = std::size_t{width} * bits_per_pixel;
  const std::size_t pad = scanline_pad ? scanline_pad : 8;
  return (bits + pad - 1) / pad * pad / 8;
}

bool PixelLayout::is_bgrx() const {
  return bits_per_pixel == 32 && !msb_first && red_mask == 0xFF0000 && green_mask == 0xFF00 &&
         blue_mask == 0xFF;
}

std::optional<PixelLayout> root_pixel_layout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  PixelLayout l;
  l.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
  bool format = false;
  // When several formats match the root depth, the last one wins.
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth != screen->root_depth) continue;
    l.bits_per_pixel = it.data->bits_per_pixel;
    l.scanline_pad = it.data->scanline_pad;
    format = true;
  }
  if (!format || l.bits_per_pixel % 8 != 0 || l.bits_per_pixel == 0 || l.bits_per_pixel > 32) {
    return std::nullopt;
  }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id != screen->root_visual) continue;
      if (v.data->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return std::nullopt;
      if (!v.data->red_mask || !v.data->green_mask || !v.data->blue_mask) return std::nullopt;
      l.red_mask = v.data->red_mask;
      l.green_mask = v.data->green_mask;
      l.blue_mask = v.data->blue_mask;
      return l;
    }
  }
  return std::nullopt;
}

// Example: a 10-bit channel keeps its top 8 bits, so 1023 >> 2 = 255. A 5-bit channel looks up
// scale, where 31 gives 255.
std::uint8_t PixelConverter::Channel::of(std::uint32_t pixel) const {
  const std::uint32_t v = pixel >> shift;
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  return scale[v & ((1u << bits) - 1)];
}

PixelConverter::PixelConverter(const PixelLayout& layout) : layout_(layout) {
  for (auto [c, mask] : {std::pair{&red_, layout.red_mask}, std::pair{&green_, layout.green_mask},
                         std::pair{&blue_, layout.blue_mask}}) {
    c->shift = static_cast<std::uint8_t>(std::countr_zero(mask));
    c->bits = static_cast<std::uint8_t>(std::popcount(mask));
    if (c->bits < 8) {
      const std::uint32_t max = (1u << c->bits) - 1;
      for (std::uint32_t v = 0; v <= max; ++v) {
        // Rounded scaling to 0..255. Example with 5 bits: v = 16 gives (4080 + 15) / 31 = 132.
        c->scale[v] = static_cast<std::uint8_t>((v * 255 + max / 2) / max);
      }
    }
  }
  // 16-bit pixels need 65536 entries and 8-bit pixels 256; wider pixels are converted one by one
  // in bgra().
  if (layout.bits_per_pixel <= TABLE_BITS) {
    table_.resize(std::size_t{1} << layout.bits_per_pixel);
    for (std::uint32_t p = 0; p < table_.size(); ++p) table_[p] = bgra(p);
  }
}

std::uint32_t PixelConverter::bgra(std::uint32_t pixel) const {
  return OPAQUE | std::uint32_t{red_.of(pixel & layout_.red_mask)} << 16 |
         std::uint32_t{green_.of(pixel & layout_.green_mask)} << 8 |
         blue_.of(pixel & layout_.blue_mask);
}

// Assembles a pixel of 1 to 4 bytes in the server's byte order.
std::uint32_t PixelConverter::pixel_at(const std::uint8_t* p) const {
  const unsigned n = layout_.bits_per_pixel / 8;
  std::uint32_t v = 0;
  if (layout_.msb_first) {
    for (unsigned i = 0; i < n; ++i) v = v << 8 | p[i];
  } else {
    for (unsigned i = n; i-- > 0;) v = v << 8 | p[i];
  }
  return v;
}

void PixelConverter::convert(const std::uint8_t* src, std::size_t stride, std::uint32_t w,
                             std::uint32_t h, std::uint8_t* dst) const {
  const unsigned step = layout_.bits_per_pixel / 8;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + y * stride;
    auto* out = reinterpret_cast<std::uint32_t*>(dst + std::size_t{y} * w * 4);
    if (layout_.is_bgrx()) {
      // X leaves the fourth byte 0; the picture is opaque.
      opaque_copy(row, reinterpret_cast<std::uint8_t*>(out), w);
    } else if (!table_.empty() && step == 2 && !layout_.msb_first) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint16_t v;
        std::memcpy(&v, row + x * 2, 2);
        out[x] = table_[v];
      }
    } else if (!table_.empty()) {
      for (std::uint32_t x = 0; x < w; ++x) out[x] = table_[pixel_at(row + x * step)];
    } else {
      for (std::uint32_t x = 0; x < w; ++x) out[x] = bgra(pixel_at(row + x * step));
    }
  }
}

}  // namespace tovalin::x11
