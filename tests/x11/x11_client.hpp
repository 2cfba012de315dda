#pragma once

// A plain Xlib window for the tests: records the keys and buttons that reach it.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/virtual_keys_x11.hpp"

namespace tovalin::testing {

struct SeenEvent {
  bool press;
  KeySym keysym;    // keys; 0 for buttons
  unsigned state;   // modifier mask at the time
  unsigned button;  // buttons; 0 for keys
  unsigned keycode = 0;
};

class RecordingWindow {
 public:
  RecordingWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                               DisplayHeight(dpy_, screen), 0, 0, 0);
    XSelectInput(
        dpy_, win_,
        KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapRaised(dpy_, win_);
    XEvent ev;
    do XNextEvent(dpy_, &ev);
    while (ev.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~RecordingWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Collects events until `count` were seen or `timeout` passed; keeps the keymap
  // current, since the injector may remap a spare keycode for a moment.
  std::vector<SeenEvent> collect(std::size_t count,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::vector<SeenEvent> seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The mapping is fetched again once before the next key is read, not at each change: a
    // program that keeps changing it leaves far more changes queued than round trips fit.
    x11::MappingRefresh mapping;
    while (seen.size() < count && std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_) && seen.size() < count && std::chrono::steady_clock::now() < end) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) {
          mapping.add(ev.xmapping);
        } else if (ev.type == KeyPress || ev.type == KeyRelease) {
          mapping.apply();
          char buf[16];
          KeySym sym = 0;
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          seen.push_back({ev.type == KeyPress, sym, ev.xkey.state, 0, ev.xkey.keycode});
        } else if (ev.type == ButtonPress || ev.type == ButtonRelease) {
          seen.push_back({ev.type == ButtonPress, 0, ev.xbutton.state, ev.xbutton.button});
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return seen;
  }

 private:
  Display* dpy_ = nullptr;
  Window win_ = 0;
};

}  // namespace tovalin::testing
