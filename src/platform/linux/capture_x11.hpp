#pragma once

// Screen capture of an X11 desktop: the RandR monitor at (0, 0), read back through MIT-SHM
// whenever XDamage reports a change or the pointer moved or changed shape; the pointer is
// drawn into the picture.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/screen_capture.hpp"

namespace tovalin {

class X11ScreenCapture : public ScreenCapture {
 public:
  // `display` as for XOpenDisplay; empty means $DISPLAY. Each capture and each monitor query
  // opens its own connection.
  explicit X11ScreenCapture(std::string display = {});

  std::optional<MonitorHandle> primary_monitor() override;
  CaptureStart start(const CaptureSettings& settings, HandlerFactory make_handler) override;

 private:
  std::string display_;
};

// Premultiplied ARGB `cursor` (cw x ch, top-left at (cx, cy) in the picture) blended over
// packed BGRA `picture` (w x h); the parts outside the picture are left out. Alpha stays 255.
void blend_cursor(std::uint8_t* picture, std::uint32_t w, std::uint32_t h,
                  const std::uint32_t* cursor, std::uint32_t cw, std::uint32_t ch, std::int32_t cx,
                  std::int32_t cy);

}  // namespace tovalin
