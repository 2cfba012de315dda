#pragma once

// The desktop's clipboard: text and RGBA images.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace tovalin {

// 8-bit RGBA, four bytes per pixel, rows top to bottom without padding.
struct RgbaImage {
  Bytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Shared by every thread that touches the clipboard; all operations are thread-safe
// and blocking. Each gives up (nullopt or false) after a short bounded wait when
// another program holds the clipboard up, so callers simply try again later.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard of this system, on its own connection; nullptr with `error` set
  // when it cannot be had. What it wrote stays available for as long as it lives.
  static std::unique_ptr<Clipboard> Create(std::string& error);

  // UTF-8 text; nullopt when there is none or it cannot be read.
  virtual std::optional<std::string> get_text() = 0;
  // nullopt when the clipboard holds no readable image.
  virtual std::optional<RgbaImage> get_image() = 0;
  // Replace the whole clipboard content.
  virtual bool set_text(std::string_view utf8) = 0;
  virtual bool set_image(const RgbaImage& image) = 0;
};

}  // namespace tovalin
