#pragma once

// The PNG icons that tovalin-embed generates, ascending by size.

#include <cstddef>

namespace tovalin::generated {

struct EmbeddedIcon {
  int size;  // width and height in pixels
  const unsigned char* png;
  std::size_t png_size;
};

extern const EmbeddedIcon kIcons[];
extern const std::size_t kIconCount;

}  // namespace tovalin::generated
