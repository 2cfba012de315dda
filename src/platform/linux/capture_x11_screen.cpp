/*
 * Opens the X connection, lists RandR monitors and attaches a System V shared-memory segment to
 * both this process and the server. Monitors are known by their name atom, and monitor_at_origin
 * and monitor_rect each fetch a fresh list per call. ShmImage marks its segment for removal as
 * soon as the server's attach is checked.
 */
#include "platform/linux/capture_x11_screen.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <algorithm>

namespace tovalin::x11 {

namespace {

struct Monitor {
  xcb_atom_t name;
  bool primary;
  Rect rect;
};

std::vector<Monitor> monitors(xcb_connection_t* c, xcb_window_t root) {
  std::vector<Monitor> out;
  // The request's flag 1 asks for active monitors only; a failed reply gives an empty list.
  auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 1), nullptr));
  if (!r) return out;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t* m = it.data;
    out.push_back({m->name, m->primary != 0, Rect{m->x, m->y, m->width, m->height}});
  }
  return out;
}

}  // namespace

Connection::Connection(const std::string& display) {
  int screen_num = 0;
  conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_num);
  if (xcb_connection_has_error(conn)) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  // Walks to the screen number xcb_connect returned; a number past the end leaves screen null, so
  // ok() is false.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  screen = it.rem ? it.data : nullptr;
}

bool has_randr_monitors(xcb_connection_t* c) {
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (!ext || !ext->present) return false;
  auto v = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
  // RandR 1.5 or any later major version.
  return v && (v->major_version > 1 || v->minor_version >= 5);
}

std::optional<MonitorHandle> monitor_at_origin(const Connection& x, bool randr) {
  if (!randr) return MonitorHandle{WHOLE_SCREEN};
  std::optional<Monitor> found;
  for (const Monitor& m : monitors(x.conn, x.screen->root)) {
    if (!m.rect.contains(0, 0)) continue;
    // The first monitor at the origin wins, unless a later one is primary and the found one is
    // not.
    if (!found || (m.primary && !found->primary)) found = m;
  }
  if (!found) return std::nullopt;
  return MonitorHandle{found->name};
}

std::optional<Rect> monitor_rect(const Connection& x, bool randr, MonitorHandle handle) {
  if (handle.value == WHOLE_SCREEN) {
    return Rect{0, 0, x.screen->width_in_pixels, x.screen->height_in_pixels};
  }
  if (!randr) return std::nullopt;
  for (const Monitor& m : monitors(x.conn, x.screen->root)) {
    if (m.name == handle.value) return m.rect;
  }
  return std::nullopt;
}

ShmImage::ShmImage(xcb_connection_t* c, std::size_t bytes) : c_(c) {
  // At least 4 bytes, so a request for zero bytes still gets a segment; mode 0600 keeps it to this
  // user.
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
    // On failure seg_ is 0 and attached_ stays false, so ok() is false and the destructor only
    // detaches from this process.
    seg_ = 0;
    return;
  }
  attached_ = true;
}

ShmImage::~ShmImage() {
  if (attached_) xcb_shm_detach(c_, seg_);
  if (addr_) shmdt(addr_);
}

}  // namespace tovalin::x11
