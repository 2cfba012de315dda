#pragma once

// The parts of an X11 desktop that a capture reads: its connection and screen, its RandR
// monitors, and a shared-memory segment the server writes images into.

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace tovalin::x11 {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// Handle value naming the whole root window, for servers without RandR monitors.
inline constexpr std::uint64_t WHOLE_SCREEN = 0;

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  bool contains(std::int32_t px, std::int32_t py) const {
    return px >= x && py >= y && px < x + static_cast<std::int32_t>(w) &&
           py < y + static_cast<std::int32_t>(h);
  }
  bool intersects(const Rect& o) const {
    return x < o.x + static_cast<std::int32_t>(o.w) && o.x < x + static_cast<std::int32_t>(w) &&
           y < o.y + static_cast<std::int32_t>(o.h) && o.y < y + static_cast<std::int32_t>(h);
  }
};

// One connection to the display and its default screen. ok() is false when either is missing.
struct Connection {
  explicit Connection(const std::string& display);
  ~Connection() { xcb_disconnect(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return !xcb_connection_has_error(conn) && screen != nullptr; }

  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
};

// RandR 1.5 or later, which lists monitors.
bool has_randr_monitors(xcb_connection_t* c);

// The monitor that contains (0, 0), the primary one when several do; the whole screen
// without RandR monitors; nullopt when no monitor is at the origin.
std::optional<MonitorHandle> monitor_at_origin(const Connection& x, bool randr);

// The rectangle of the monitor `handle` names, now; nullopt once it is gone.
std::optional<Rect> monitor_rect(const Connection& x, bool randr, MonitorHandle handle);

// A System V shared segment attached to the server and to us; ok() is false when either
// attach failed. The segment is gone with the last of the two.
class ShmImage {
 public:
  ShmImage(xcb_connection_t* c, std::size_t bytes);
  ~ShmImage();
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  bool ok() const { return attached_; }
  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return addr_; }

 private:
  xcb_connection_t* c_;
  int id_ = -1;
  std::uint8_t* addr_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  bool attached_ = false;
};

}  // namespace tovalin::x11
