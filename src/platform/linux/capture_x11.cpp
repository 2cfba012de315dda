#include "platform/linux/capture_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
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

namespace tovalin {

namespace {

// Handle value naming the whole root window, for servers without RandR monitors.
constexpr std::uint64_t WHOLE_SCREEN = 0;
// How soon a frame the handler passed over (paced out) is offered again, so that the last
// change of a burst is never lost.
constexpr int REDELIVER_MS = 5;
// A moving pointer is looked up at most this often (devices report up to 1000 times a second).
constexpr std::chrono::milliseconds POINTER_QUERY_INTERVAL{10};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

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

struct Connection {
  explicit Connection(const std::string& display) {
    int screen_num = 0;
    conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_num);
    if (xcb_connection_has_error(conn)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    screen = it.rem ? it.data : nullptr;
  }
  ~Connection() { xcb_disconnect(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return !xcb_connection_has_error(conn) && screen != nullptr; }

  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
};

bool has_randr_monitors(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  return v && (v->major_version > 1 || v->minor_version >= 5);
}

struct Monitor {
  xcb_atom_t name;
  bool primary;
  Rect rect;
};

std::vector<Monitor> monitors(xcb_connection_t* c, xcb_window_t root) {
  std::vector<Monitor> out;
  auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!r) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    out.push_back({m->name, m->primary != 0, Rect{m->x, m->y, m->width, m->height}});
  }
  return out;
}

Rect root_rect(const xcb_screen_t* s) {
  return Rect{0, 0, s->width_in_pixels, s->height_in_pixels};
}

// The rectangle of the monitor `handle` names, now.
std::optional<Rect> monitor_rect(const Connection& x, bool randr, MonitorHandle handle) {
  if (handle.value == WHOLE_SCREEN) return root_rect(x.screen);
  if (!randr) return std::nullopt;
  for (const Monitor& m : monitors(x.conn, x.screen->root)) {
    if (m.name == handle.value) return m.rect;
  }
  return std::nullopt;
}

// Depth-24/32 TrueColor with 32-bit pixels in B, G, R, X byte order is all the read-back
// handles.
bool is_bgrx(const Connection& x) {
  const xcb_setup_t* setup = xcb_get_setup(x.conn);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return false;
  bool bpp32 = false;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == x.screen->root_depth) bpp32 = it.data->bits_per_pixel == 32;
  }
  if (!bpp32) return false;
  for (auto d = xcb_screen_allowed_depths_iterator(x.screen); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == x.screen->root_visual) {
        return v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000 &&
               v.data->green_mask == 0xFF00 && v.data->blue_mask == 0xFF;
      }
    }
  }
  return false;
}

// A System V shared segment attached to the server and to us.
class ShmImage {
 public:
  ShmImage(xcb_connection_t* c, std::size_t bytes) : c_(c) {
    id_ = shmget(IPC_PRIVATE, std::max<std::size_t>(bytes, 4), IPC_CREAT | 0600);
    if (id_ < 0) return;
    void* p = shmat(id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      shmctl(id_, IPC_RMID, nullptr);
      return;
    }
    addr_ = static_cast<std::uint8_t*>(p);
    seg_ = xcb_generate_id(c);
    xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id_, 0));
    // Marked for removal now, so that the segment goes away with us whatever happens.
    shmctl(id_, IPC_RMID, nullptr);
    if (err) {
      std::free(err);
      seg_ = 0;
      return;
    }
    attached_ = true;
  }
  ~ShmImage() {
    if (attached_) xcb_shm_detach(c_, seg_);
    if (addr_) shmdt(addr_);
  }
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
    return write(fds[1], &q, 1) == 1 || errno == EAGAIN;
  }
  void drain() const {
    char buf[64];
    while (read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  int fds[2];
};

struct PointerState {
  std::int32_t x = 0, y = 0;
  Rect cursor;  // where it was drawn, in root coordinates
  std::uint32_t serial = 0;
};

class X11Frame : public CaptureFrame {
 public:
  X11Frame(const Connection& x, const ShmImage& shm, Rect rect, PointerState& pointer)
      : x_(x), shm_(shm), rect_(rect), pointer_(pointer) {}
  std::uint32_t width() const override { return rect_.w; }
  std::uint32_t height() const override { return rect_.h; }

  std::optional<std::string> read_back(Bytes& out) override {
    read_ = true;
    xcb_connection_t* c = x_.conn;
    auto cursor_cookie = xcb_xfixes_get_cursor_image(c);
    xcb_generic_error_t* err = nullptr;
    auto img = reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, x_.screen->root, static_cast<std::int16_t>(rect_.x),
                          static_cast<std::int16_t>(rect_.y), static_cast<std::uint16_t>(rect_.w),
                          static_cast<std::uint16_t>(rect_.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          shm_.seg(), 0),
        &err));
    auto cursor = reply(xcb_xfixes_get_cursor_image_reply(c, cursor_cookie, nullptr));
    if (!img) {
      read_failed_ = true;
      const int code = err ? err->error_code : 0;
      std::free(err);
      return "XShmGetImage failed (X error " + std::to_string(code) + ")";
    }
    const std::size_t n = std::size_t{rect_.w} * rect_.h;
    out.resize(n * 4);
    // X leaves the fourth byte 0; the picture is opaque.
    const auto* src = reinterpret_cast<const std::uint32_t*>(shm_.data());
    auto* dst = reinterpret_cast<std::uint32_t*>(out.data());
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] | 0xFF000000u;

    if (cursor) {
      const Rect at{cursor->x - cursor->xhot, cursor->y - cursor->yhot, cursor->width,
                    cursor->height};
      blend_cursor(out.data(), rect_.w, rect_.h,
                   xcb_xfixes_get_cursor_image_cursor_image(cursor.get()), cursor->width,
                   cursor->height, at.x - rect_.x, at.y - rect_.y);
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
  Rect rect_;
  PointerState& pointer_;
  bool read_ = false;
  bool read_failed_ = false;
};

struct Extensions {
  std::uint8_t damage_event = 0;
  std::uint8_t xfixes_event = 0;
  std::uint8_t randr_event = 0;
  bool randr = false;
  std::uint8_t xi_opcode = 0;
  bool xi = false;
};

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
  e.randr = has_randr_monitors(c);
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
  if (!is_bgrx(x)) return std::string("Unsupported screen format (need 32-bit BGRX pixels)");
  std::optional<Rect> rect = monitor_rect(x, ext.randr, monitor);
  if (!rect) return std::string(MONITOR_NOT_FOUND);
  auto shm = std::make_unique<ShmImage>(c, std::size_t{rect->w} * rect->h * 4);
  if (!shm->ok()) return std::string("Failed to attach shared memory to the X server");

  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  xcb_xfixes_select_cursor_input(c, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  if (ext.randr) {
    xcb_randr_select_input(c, root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  if (ext.xi) select_pointer_motion(c, root);
  xcb_flush(c);
  if (xcb_connection_has_error(c)) return std::string("X connection lost");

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
    if (pointer_moved) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          next_pointer_query - std::chrono::steady_clock::now());
      const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    poll(fds, 2, timeout);
    if (fds[1].revents) wake->drain();
    if (halt->load()) break;

    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) handle(ev);
    if (xcb_connection_has_error(c)) {
      result = "X connection lost";
      break;
    }

    if (geometry_changed) {
      geometry_changed = false;
      if (std::optional<Rect> now = monitor_rect(x, ext.randr, monitor); now && !(*now == *rect)) {
        const bool resized = now->w != rect->w || now->h != rect->h;
        rect = now;
        if (resized) {
          // New buffers at the new size; the frame of this change is dropped.
          shm.reset();
          shm = std::make_unique<ShmImage>(c, std::size_t{rect->w} * rect->h * 4);
          if (!shm->ok()) {
            result = "Failed to attach shared memory to the X server";
            break;
          }
          dirty = true;
          continue;
        }
        dirty = true;
      }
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
    X11Frame frame(x, *shm, *rect, pointer);
    if (auto error = deliver_frame(*locked, frame)) {
      // A read-back that met a resolution change (BadMatch for the old rectangle) is
      // that change's dropped frame: go on as for the resize.
      if (frame.read_failed()) {
        const std::optional<Rect> now = monitor_rect(x, ext.randr, monitor);
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) handle(ev);
        if (geometry_changed || (now && !(*now == *rect))) {
          geometry_changed = true;
          dirty = true;
          continue;
        }
      }
      result = error;
      halt->store(true);
      break;
    }
    dirty = !frame.was_read();
  }

  xcb_damage_destroy(c, damage);
  shm.reset();
  xcb_flush(c);
  return result;
}

}  // namespace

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
        const std::uint32_t sc = (s >> (8 * i)) & 0xFF;
        const std::uint32_t v = sc + (d[i] * (255 - a) + 127) / 255;
        d[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(v, 255));
      }
      d[3] = 255;
    }
  }
}

X11ScreenCapture::X11ScreenCapture(std::string display) : display_(std::move(display)) {}

std::optional<MonitorHandle> X11ScreenCapture::primary_monitor() {
  Connection x(display_);
  if (!x.ok()) return std::nullopt;
  if (!has_randr_monitors(x.conn)) return MonitorHandle{WHOLE_SCREEN};
  std::optional<Monitor> found;
  for (const Monitor& m : monitors(x.conn, x.screen->root)) {
    if (!m.rect.contains(0, 0)) continue;
    if (!found || (m.primary && !found->primary)) found = m;
  }
  if (!found) return std::nullopt;
  return MonitorHandle{found->name};
}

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

std::shared_ptr<ScreenCapture> ScreenCapture::Create() {
  return std::make_shared<X11ScreenCapture>();
}

}  // namespace tovalin
