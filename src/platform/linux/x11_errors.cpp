/*
 * Installs one process-wide Xlib error handler, the first time any display is registered. It
 * swallows errors from registered displays and passes all others to the handler it replaced. A
 * mutex guards the display list and the saved handler, and the saved handler is called only after
 * the lock is released.
 */
#include "platform/linux/x11_errors.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tovalin::x11 {

namespace {

std::mutex g_mu;
std::vector<Display*> g_displays;
XErrorHandler g_previous = nullptr;
bool g_installed = false;

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous;
  {
    std::lock_guard lk(g_mu);
    if (std::find(g_displays.begin(), g_displays.end(), display) != g_displays.end()) return 0;
    previous = g_previous;
  }
  return previous ? previous(display, event) : 0;
}

}  // namespace

void ignore_errors_on(Display* display) {
  std::lock_guard lk(g_mu);
  g_displays.push_back(display);
  if (!g_installed) {
    g_previous = XSetErrorHandler(on_error);
    g_installed = true;
  }
}

void forget_display(Display* display) {
  std::lock_guard lk(g_mu);
  // Every copy of the display is removed, so a display registered twice is forgotten in one call.
  g_displays.erase(std::remove(g_displays.begin(), g_displays.end(), display), g_displays.end());
}

}  // namespace tovalin::x11
