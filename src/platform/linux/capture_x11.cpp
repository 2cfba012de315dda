/*
 * Captures one monitor of an X11 screen on a thread of its own, which X11ScreenCapture::start
 * launches with run_capture. run_capture opens its own connection and requires MIT-SHM, DAMAGE and
 * XFIXES; RandR monitors and XInput 2 are optional. It sizes a shared-memory image for the monitor
 * and then loops on poll over the X socket and a wake-up pipe. Damage and cursor events mark the
 * picture dirty, RandR events and a once-a-second check locate the monitor again, and pointer
 * motion leads to a pointer query at a limited rate. Each dirty pass hands an X11Frame to
 * deliver_frame, and read_back fills it with converted pixels and the cursor; a frame nobody read
 * stays dirty.
 */
#include "platform/linux/capture_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/capture_x11_pixels.hpp"
#include "platform/linux/capture_x11_screen.hpp"

namespace tovalin {

namespace {

using x11::Connection;
using x11::PixelConverter;
using x11::PixelLayout;
using x11::Rect;
using x11::reply;
using x11::ShmImage;

// How soon a frame the handler passed over (paced out) is offered again, so that the last
// change of a burst is never lost.
constexpr int REDELIVER_MS = 5;
// A moving pointer is looked up at most this often (devices report up to 1000 times a second).
constexpr std::chrono::milliseconds POINTER_QUERY_INTERVAL{10};
// RandR sends no event when a monitor is added or deleted without a mode change, so the
// monitor's presence is also looked up this often.
constexpr std::chrono::milliseconds MONITOR_CHECK_INTERVAL{1000};
// Messages that run_capture returns; SHM_FAILED is used both at setup and when a resize needs a
// new segment.
constexpr const char* UNSUPPORTED_FORMAT = "Unsupported screen format (need a TrueColor visual)";
constexpr const char* SHM_FAILED = "Failed to attach shared memory to the X server";

// Self-pipe that interrupts the capture loop's poll. Both ends are non-blocking and close-on-exec.
// It is held by shared_ptr in both the capture thread and the stop callback, so it lives as long
// as either of them. When pipe2 fails, both descriptors are -1 and ok() is false.
struct WakePipe {
  WakePipe() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  bool ok() const { return fds[0] >= 0; }
  // A full pipe already holds a wake-up.
  bool post() const {
    const char q = 'q';
    // EAGAIN means the pipe is full of unread bytes, so poll will still wake; that counts as
    // posted.
    return write(fds[1], &q, 1) == 1 || errno == EAGAIN;
  }
  // Reads until the pipe is empty; the non-blocking end makes the last read fail instead of block.
  // Without this, poll would return at once on every pass.
  void drain() const {
    char buf[64];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  int fds[2];
};

// Where read_back last saw the pointer and drew its cursor. The loop measures later motion against
// it to decide whether the monitor's picture changed.
struct PointerState {
  std::int32_t x = 0, y = 0;
  Rect cursor;  // where it was drawn, in root coordinates
  std::uint32_t serial = 0;
};

// Holds references to run_capture's locals, so it is valid only during the loop pass that builds
// it.
class X11Frame : public CaptureFrame {
 public:
  X11Frame(const Connection& x, const ShmImage& shm, const PixelLayout& layout,
           const PixelConverter& converter, Rect rect, PointerState& pointer)
      : x_(x), shm_(shm), layout_(layout), converter_(converter), rect_(rect), pointer_(pointer) {}
  std::uint32_t width() const override { return rect_.w; }
  std::uint32_t height() const override { return rect_.h; }

  // The cursor request goes out before the image request, so both are in flight together. read_ is
  // set first, so a failed read also counts as read.
  std::optional<std::string> read_back(Bytes& out) override {
    read_ = true;
    xcb_connection_t* c = x_.conn;
    auto cursor_cookie = xcb_xfixes_get_cursor_image(c);
    xcb_generic_error_t* err = nullptr;
    // The server writes the rectangle into the shared segment at offset 0 as a Z-pixmap, with all
    // planes; rows are padded to layout_.stride(w).
    auto img = reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x_.screen->root, static_cast<std::int16_t>(rect_.x),
                          static_cast<std::int16_t>(rect_.y), static_cast<std::uint16_t>(rect_.w),
                          static_cast<std::uint16_t>(rect_.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          shm_.seg(), 0),
        &err));
    auto cursor = reply(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
    if (!img) {
      // Lets run_capture tell a failed image read apart from an error of the handler's own.
      read_failed_ = true;
      const int code = err ? err->error_code : 0;
      std::free(err);
      return "XShmGetImage failed (X error " + std::to_string(code) + ")";
    }
    // A buffer of the right size is reused as it is: every byte is written below.
    out.resize(std::size_t{rect_.w} * rect_.h * 4);
    // The source rows are at the server's stride; the output is packed at exactly w * 4 bytes per
    // row.
    converter_.convert(shm_.data(), layout_.stride(rect_.w), rect_.w, rect_.h, out.data());

    if (cursor) {
      // The image's top-left is the pointer minus the hotspot. Example: pointer (1930, 10),
      // hotspot (2, 2), monitor at (1920, 0): at = (1928, 8), drawn at (8, 8) in the picture.
      const Rect at{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                    cursor->height};
      blend_cursor(out.data(), rect_.w, rect_.h,
                   xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width,
                   cursor->height, at.x - rect_.x, at.y - rect_.y);
      // Kept so the loop can tell whether later motion moves the cursor onto or off this monitor.
      pointer_.x = cursor->x;
      pointer_.y = cursor->y;
      pointer_.cursor = at;
      pointer_.serial = cursor->cursor_serial;
    }
    return std::nullopt;
  }

  bool was_read() const { return read_; }
  bool read_failed() const { return read_failed_; }

 private:
  const Connection& x_;
  const ShmImage& shm_;
  const PixelLayout& layout_;
  const PixelConverter& converter_;
  Rect rect_;
  PointerState& pointer_;
  bool read_ = false;
  bool read_failed_ = false;
};

// Event base codes of each extension: a received type equals base plus the extension's own event
// number. randr and xi false switch those sources off.
struct Extensions {
  std::uint8_t damage_event = 0;
  std::uint8_t xfixes_event = 0;
  std::uint8_t randr_event = 0;
  bool randr = false;
  std::uint8_t xi_opcode = 0;
  bool xi = false;
};

// Fails with the name of the first required extension that is missing or answers no version;
// XFIXES must be at least version 2. RandR monitors and XInput 2.2 are only flagged in `e`.
std::optional<std::string> query_extensions(xcb_connection_t* c, Extensions& e) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  if (!shm || !shm->present) return "MIT-SHM extension missing";
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (!damage || !damage->present) return "DAMAGE extension missing";
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return "XFIXES extension missing";
  auto sv = reply(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (!sv) return "MIT-SHM extension missing";
  auto dv = reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!dv) return "DAMAGE extension missing";
  auto fv = reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  if (!fv || fv->major_version < 2) return "XFIXES extension missing";
  e.damage_event = damage->first_event;
  e.xfixes_event = xfixes->first_event;
  e.randr = x11::has_randr_monitors(c);
  // has_randr_monitors already found the extension present, so its data is there to read.
  if (e.randr) e.randr_event = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
  const xcb_query_extension_reply_t* xi = xcb_get_extension_data(c, &xcb_input_id);
  if (xi && xi->present) {
    auto xv =
        reply(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    e.xi = xv && xv->major_version >= 2;
    e.xi_opcode = xi->major_opcode;
  }
  return std::nullopt;
}

// An XI2 mask is a header followed by mask_len 32-bit words, so the struct places the one word
// right after the header. Raw and ordinary motion are selected for all devices on the root window.
void select_pointer_motion(xcb_connection_t* c, xcb_window_t root) {
  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } m{};
  m.head.deviceid = XCB_INPUT_DEVICE_ALL;
  m.head.mask_len = 1;
  m.mask = XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_MOTION;
  xcb_input_xi_select_events(c, root, 1, &m.head);
}

// Returns nullopt when stopped through the halt flag, else an error. Errors during setup return
// before handshake.started is called.
std::optional<std::string> run_capture(const std::string& display, MonitorHandle monitor,
                                       HandlerFactory& make_handler,
                                       const std::shared_ptr<WakePipe>& wake,
                                       CaptureHandshake& handshake) {
  Connection x(display);
  if (!x.ok()) return std::string("Failed to open display");
  xcb_connection_t* c = x.conn;
  const xcb_window_t root = x.screen->root;
  Extensions ext;
  if (auto error = query_extensions(c, ext)) return error;
  const std::optional<PixelLayout> layout = x11::root_pixel_layout(xcb_get_setup(c), x.screen);
  if (!layout) return std::string(UNSUPPORTED_FORMAT);
  const PixelConverter converter(*layout);
  // The monitor captured now: the one named while it is there, else the one at the origin
  // then; none (nothing delivered until the next change) when no monitor is at the origin.
  auto locate = [&]() -> std::optional<Rect> {
    if (std::optional<Rect> r = x11::monitor_rect(x, ext.randr, monitor)) return r;
    const std::optional<MonitorHandle> origin = x11::monitor_at_origin(x, ext.randr);
    if (!origin) return std::nullopt;
    monitor = *origin;
    return x11::monitor_rect(x, ext.randr, monitor);
  };
  // At start only the named monitor counts: its absence is an error here, while later passes fall
  // back through locate.
  std::optional<Rect> rect = x11::monitor_rect(x, ext.randr, monitor);
  if (!rect) return std::string(MONITOR_NOT_FOUND);
  // Example: 1920 x 1080 at 32 bits, pad 32: the stride is 7680 bytes, so the segment holds
  // 8,294,400 bytes.
  auto shm = std::make_unique<ShmImage>(c, layout->stride(rect->w) * rect->h);
  if (!shm->ok()) return std::string(SHM_FAILED);

  const xcb_damage_damage_t damage = xcb_generate_id(c);
  // NON_EMPTY sends one notify when the damage region turns from empty to non-empty, and no more
  // until xcb_damage_subtract empties it before each read.
  xcb_damage_create(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (ext.randr) {
    xcb_randr_select_input(c, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  if (ext.xi) select_pointer_motion(c, root);
  // Sends the subscriptions now; a broken connection at this point ends the capture before the
  // handshake.
  xcb_flush(c);
  if (xcb_connection_has_error(c)) return std::string("X connection lost");

  // The handler is made on this thread, and started() is called only after every setup step above
  // has succeeded.
  auto locked = std::make_shared<LockedHandler>();
  locked->handler = make_handler();
  SharedFlag halt = make_flag(false);
  handshake.started(halt, locked);

  PointerState pointer;
  bool dirty = true;  // the first frame shows what is there
  bool pointer_moved = false;
  bool geometry_changed = false;
  std::optional<std::string> result;
  const int xfd = xcb_get_file_descriptor(c);
  auto next_pointer_query = std::chrono::steady_clock::now();
  auto next_monitor_check = std::chrono::steady_clock::now() + MONITOR_CHECK_INTERVAL;

  // The top bit of response_type marks events sent with SendEvent; masking it lets those match as
  // well. Each event is freed here once classified.
  auto handle = [&](xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7F;
    if (type == ext.damage_event + XCB_DAMAGE_NOTIFY ||
        type == ext.xfixes_event + XCB_XFIXES_CURSOR_NOTIFY) {
      dirty = true;
    } else if (ext.randr && (type == ext.randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                             type == ext.randr_event + XCB_RANDR_NOTIFY)) {
      geometry_changed = true;
    } else if (type == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      // XI2 events arrive as generic events whose extension field holds XInput's major opcode.
      if (ge->extension == ext.xi_opcode &&
          (ge->event_type == XCB_INPUT_RAW_MOTION || ge->event_type == XCB_INPUT_MOTION)) {
        pointer_moved = true;
      }
    }
    std::free(ev);
  };

  while (!halt->load()) {
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake->fds[0], POLLIN, 0}};
    // Idle: block until X or the quit message says something.
    int timeout = dirty ? REDELIVER_MS : -1;
    // Events read in with the last replies are already off the socket: no blocking for them.
    if (xcb_generic_event_t* queued = xcb_poll_for_queued_event(c)) {
      handle(queued);
      timeout = 0;
    }
    // While a motion is pending, wake no later than the next allowed query. Rounding up keeps the
    // wait from ending early, e.g. 3.2 ms left gives 4.
    if (pointer_moved) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          next_pointer_query - std::chrono::steady_clock::now());
      const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    {
      // Applies in every pass, so poll never blocks past the next monitor check, even when idle
      // (timeout -1).
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          next_monitor_check - std::chrono::steady_clock::now());
      const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    // poll's result is not needed: each step below checks its own state.
    poll(fds, 2, timeout);
    if (fds[1].revents) wake->drain();
    if (halt->load()) break;

    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) handle(ev);
    if (xcb_connection_has_error(c)) {
      result = "X connection lost";
      break;
    }

    // The next check is timed from now, not from the missed deadline.
    if (std::chrono::steady_clock::now() >= next_monitor_check) {
      next_monitor_check = std::chrono::steady_clock::now() + MONITOR_CHECK_INTERVAL;
      geometry_changed = true;
    }
    if (geometry_changed) {
      geometry_changed = false;
      const std::optional<Rect> now = locate();
      // No monitor at all: nothing is delivered until a later check finds one.
      if (!now) {
        rect.reset();
        dirty = false;
        continue;
      }
      // A move keeps the buffer and reads from the new position; a new size, or a monitor found
      // after none, needs a new segment.
      if (!rect || !(*now == *rect)) {
        const bool resized = !rect || now->w != rect->w || now->h != rect->h;
        rect = now;
        dirty = true;
        if (resized) {
          // New buffers at the new size; the frame of this change is dropped.
          shm.reset();
          shm = std::make_unique<ShmImage>(c, layout->stride(rect->w) * rect->h);
          if (!shm->ok()) {
            result = SHM_FAILED;
            break;
          }
          // dirty stays true, so the next pass reads with the new buffer.
          continue;
        }
      }
    }
    // Without a monitor, pending motion and damage are dropped.
    if (!rect) {
      pointer_moved = false;
      dirty = false;
      continue;
    }

    if (pointer_moved && std::chrono::steady_clock::now() >= next_pointer_query) {
      pointer_moved = false;
      next_pointer_query = std::chrono::steady_clock::now() + POINTER_QUERY_INTERVAL;
      auto q = reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
      if (q && (q->root_x != pointer.x || q->root_y != pointer.y)) {
        // Only a pointer that is, or was, over this monitor changes the picture.
        const Rect moved{pointer.cursor.x + (q->root_x - pointer.x),
                         pointer.cursor.y + (q->root_y - pointer.y), pointer.cursor.w,
                         pointer.cursor.h};
        if (pointer.cursor.intersects(*rect) || moved.intersects(*rect) ||
            rect->contains(q->root_x, q->root_y)) {
          dirty = true;
        }
      }
    }

    if (!dirty) continue;
    // Reset the damage before reading, so that changes during the read report again.
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    // Lives only for this pass; its references point at the current shm and rect.
    X11Frame frame(x, *shm, *layout, converter, *rect, pointer);
    if (auto error = deliver_frame(*locked, frame)) {
      // A read-back that met a resolution change (BadMatch for the old rectangle) is
      // that change's dropped frame: go on as for the resize.
      if (frame.read_failed()) {
        // Drains the events as well, so a pending RandR notify also counts as a geometry change.
        const std::optional<Rect> now = x11::monitor_rect(x, ext.randr, monitor);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) handle(ev);
        if (geometry_changed || !now || !(*now == *rect)) {
          geometry_changed = true;
          dirty = true;
          continue;
        }
      }
      // Any other error ends the capture; halt is set as well as the loop left.
      result = error;
      halt->store(true);
      break;
    }
    // A frame the handler did not read is offered again after REDELIVER_MS.
    dirty = !frame.was_read();
  }

  // The damage object and the segment are released and flushed while the connection is still open;
  // `x` closes it on return.
  xcb_damage_destroy(c, damage);
  shm.reset();
  xcb_flush(c);
  return result;
}

}  // namespace

// Example of clipping: a 32 x 32 cursor at (-5, 10) in a 100 x 100 picture covers x 0..26 and y
// 10..41, reading source column x + 5. 64-bit bounds keep cx + cw from overflowing. For each
// channel, the cursor value is added to the picture value times (255 - a) / 255, rounded. Example:
// a = 128, cursor 128, picture 200: 128 + 25527 / 255 = 128 + 100 = 228. The clamp caps any sum
// above 255.
void blend_cursor(std::uint8_t* picture, std::uint32_t w, std::uint32_t h,
                  const std::uint32_t* cursor, std::uint32_t cw, std::uint32_t ch, std::int32_t cx,
                  std::int32_t cy) {
  const std::int64_t x0 = std::max<std::int64_t>(cx, 0);
  const std::int64_t y0 = std::max<std::int64_t>(cy, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{cx} + cw, w);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{cy} + ch, h);
  for (std::int64_t y = y0; y < y1; ++y) {
    for (std::int64_t x = x0; x < x1; ++x) {
      const std::uint32_t s = cursor[(y - cy) * cw + (x - cx)];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint8_t* d = picture + (y * w + x) * 4;
      for (int i = 0; i < 3; ++i) {
        // Byte i of the ARGB word, from i = 0 (blue) to i = 2 (red), matches byte i of a BGRA
        // pixel.
        const std::uint32_t sc = (s >> (8 * i)) & 0xFF;
        const std::uint32_t v = sc + (d[i] * (255 - a) + 127) / 255;
        d[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
      d[3] = 255;
    }
  }
}

X11ScreenCapture::X11ScreenCapture(std::string display) : display_(std::move(display)) {}

// Opens a connection only for this query.
std::optional<MonitorHandle> X11ScreenCapture::primary_monitor() {
  Connection x(display_);
  if (!x.ok()) return std::nullopt;
  return x11::monitor_at_origin(x, x11::has_randr_monitors(x.conn));
}

// The wake pipe is made before the thread, so start fails early when it cannot be made. The
// thread's function and the second callable each hold a copy of the pipe's pointer. The second
// callable posts a wake-up to the loop.
CaptureStart X11ScreenCapture::start(const CaptureSettings& settings, HandlerFactory make_handler) {
  auto wake = std::make_shared<WakePipe>();
  if (!wake->ok()) return std::string("Failed to create the wake-up pipe");
  const MonitorHandle monitor = settings.monitor;
  return start_capture_thread(
      [display = display_, monitor, make_handler = std::move(make_handler),
       wake](CaptureHandshake& handshake) mutable {
        return run_capture(display, monitor, make_handler, wake, handshake);
      },
      [wake] { return wake->post(); });
}

// Each instance uses the default display.
std::shared_ptr<ScreenCapture> ScreenCapture::Create() {
  return std::make_shared<X11ScreenCapture>();
}

}  // namespace tovalin
