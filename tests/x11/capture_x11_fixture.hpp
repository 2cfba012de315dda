/*
 * Runs a virtual X server per test, an xcb client that draws into its root window and moves its
 * pointer, and a frame handler that stores captured frames in state shared through a mutex and
 * condition variable. A test calls start_server first, then start_recording, which gives the
 * capture a factory of Recorders over the fixture's state_, so wait_frame, calls and settle can
 * see frames delivered on the capture's side. TearDown stops the active capture before dropping
 * the client and then the server. Free helpers build a test pattern and count pixels that differ
 * from expected pixels or from one colour.
 */
#pragma once

// The X server, the drawing client and the recording handler the capture tests share.

#include "platform/linux/capture_x11.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/capture.hpp"
#include "agent/capture_handler.hpp"
#include "agent/encoder_thread.hpp"
#include "support/h264_check.hpp"
#include "support/xvfb.hpp"

namespace tovalin::capture_test {


using namespace std::chrono_literals;

// Checks each colon-separated PATH entry for an Xvfb file and skips empty entries; an unset PATH
// yields false. For "/usr/bin::/bin" it tries /usr/bin, skips the empty entry, then tries /bin.
inline bool xvfb_installed() {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t start = 0;
  while (start <= p.size()) {
    const std::size_t end = p.find(':', start);
    const std::string dir =
        p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "Xvfb")) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// A plain X client of the test's display: draws on the root window and moves the pointer.
class Client {
 public:
  // Connects to the display, takes its first screen and makes a graphics context on the root with
  // default values; put and fill both draw through that context.
  explicit Client(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, screen_->root, 0, nullptr);
  }
  ~Client() { xcb_disconnect(conn_); }

  // Packed BGRA pixels (alpha ignored) put at (x, y) of the root window.
  void put(const Bytes& bgra, std::uint16_t w, std::uint16_t h, std::int16_t x, std::int16_t y) {
    // Row by row keeps each request well under the request size limit.
    for (std::uint16_t row = 0; row < h; ++row) {
      // Each request carries one row of w pixels, read from byte offset row*w*4 at the screen's
      // root depth with no left padding.
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, w, 1, x,
                    static_cast<std::int16_t>(y + row), 0, screen_->root_depth, w * 4u,
                    bgra.data() + std::size_t{row} * w * 4);
    }
    // The round trip makes the server finish the image before the caller goes on, so a following
    // capture can see it.
    sync();
  }
  void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    // rgb is sent as the raw pixel value, so it shows as that colour only where the root visual
    // places channels like 0xRRGGBB.
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, screen_->root, gc_, 1, &r);
    sync();
  }
  // Through XTest, as injected input arrives.
  void move_pointer(std::int16_t x, std::int16_t y) {
    // Detail 0 with the root window makes the motion absolute, to (x, y) on the root.
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    sync();
  }
  void warp_pointer(std::int16_t x, std::int16_t y) {
    // Moves the pointer with a plain warp request instead of XTest, with no source window.
    xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }
  // A GetInputFocus reply arrives only after all earlier requests on the connection are processed;
  // the malloc'd reply is freed at once.
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
};

// Records every delivered frame: counts the calls and keeps the newest pixels.
class Recorder : public FrameHandler {
 public:
  struct Shot {
    std::uint32_t w = 0, h = 0;
    Bytes px;
    int index = 0;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    Shot last;
  };
  explicit Recorder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Pixels are read back before the lock is taken, so waiters are held only for the move; a
  // read-back error is returned without counting the call. index is the 1-based call number.
  std::optional<std::string> on_frame(CaptureFrame& frame) override {
    Shot shot;
    shot.w = frame.width();
    shot.h = frame.height();
    if (auto e = frame.read_back(shot.px)) return e;
    std::lock_guard lk(s_->mu);
    shot.index = ++s_->calls;
    s_->last = std::move(shot);
    s_->cv.notify_all();
    return std::nullopt;
  }

 private:
  std::shared_ptr<State> s_;
};

class CaptureX11 : public ::testing::Test {
 protected:
  void start_server(const std::string& geometry) {
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed: X11 capture tests skipped";
    xvfb_ = std::make_unique<testing::Xvfb>(geometry);
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb is installed but did not start";
    client_ = std::make_unique<Client>(xvfb_->display());
    capture_ = std::make_shared<X11ScreenCapture>(xvfb_->display());
  }
  // Also called by tests between server restarts, so it resets each member whether set or not; the
  // capture is stopped first so no frame arrives while its display goes away.
  void TearDown() override {
    if (active_) ScreenCapture::stop(*active_);
    active_.reset();
    client_.reset();
    xvfb_.reset();
  }

  // The factory copies state_, so every Recorder the capture creates writes into the state this
  // fixture currently waits on. On a failed assertion active_ stays null, which callers check.
  void start_recording() {
    auto monitor = capture_->primary_monitor();
    ASSERT_TRUE(monitor);
    auto state = state_;
    CaptureStart s = capture_->start(CaptureSettings{*monitor, PixelFormat::Bgra8},
                                     [state] { return std::make_unique<Recorder>(state); });
    ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s)) << std::get<std::string>(s);
    active_ = std::make_unique<ActiveCapture>(std::move(std::get<ActiveCapture>(s)));
  }

  // Waits for a frame after `after` that satisfies `pred`.
  std::optional<Recorder::Shot> wait_frame(int after,
                                           std::function<bool(const Recorder::Shot&)> pred = {},
                                           std::chrono::milliseconds limit = 5s) {
    // Only the newest shot is tested against pred, never the frames in between; the loop covers
    // spurious wakeups, and a timeout ends it only once the deadline has really passed. After 0
    // means any first frame.
    std::unique_lock lk(state_->mu);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      if (state_->calls > after && (!pred || pred(state_->last))) return state_->last;
      if (state_->cv.wait_until(lk, deadline) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      }
    }
  }
  int calls() {
    std::lock_guard lk(state_->mu);
    return state_->calls;
  }
  // Lets the start-up frames pass, then gives the count once nothing arrives for 300 ms.
  int settle() {
    // Polls up to 50 times at 300 ms, about 15 s; returns when two readings match, else the last
    // count.
    EXPECT_TRUE(wait_frame(0)) << "no first frame";
    int n = calls();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(300ms);
      const int m = calls();
      if (m == n) return m;
      n = m;
    }
    return n;
  }
  // Prepends "xrandr -display <display>" to args, expects exit status 0 and returns the combined
  // output.
  std::string xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), {"xrandr", "-display", xvfb_->display()});
    int status = 0;
    std::string out = testing::run_capture(args, &status);
    EXPECT_EQ(status, 0) << out;
    return out;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<Client> client_;
  std::shared_ptr<X11ScreenCapture> capture_;
  // Replaced with fresh state when a test restarts the server, so call counts begin at zero again.
  std::shared_ptr<Recorder::State> state_ = std::make_shared<Recorder::State>();
  std::unique_ptr<ActiveCapture> active_;
};

// Blue is x*3 and green y*5, both wrapping at 8 bits; red alternates 250 and 10 on an 8x8
// checkerboard; alpha is 0. At x=9, y=2: blue 27, green 10, (1+0)%2=1 gives red 250.
inline Bytes pattern(std::uint32_t w, std::uint32_t h) {
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 250 : 10);
      p[3] = 0;
    }
  }
  return px;
}

// Pixels of `shot` at [x, x+w) x [y, y+h) that differ from `want` (packed w x h, alpha 255).
inline int differing(const Recorder::Shot& shot, const Bytes& want, std::uint32_t x0, std::uint32_t y0,
              std::uint32_t w, std::uint32_t h) {
  // Compares blue, green and red with want and requires alpha 255 in the shot; want's alpha is not
  // looked at. The rectangle must lie inside the shot.
  int n = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* g = &shot.px[(std::size_t{y + y0} * shot.w + x + x0) * 4];
      const std::uint8_t* e = &want[(std::size_t{y} * w + x) * 4];
      if (g[0] != e[0] || g[1] != e[1] || g[2] != e[2] || g[3] != 255) ++n;
    }
  }
  return n;
}

// How many pixels of a shot differ from one colour, inside and outside a rectangle.
struct Split {
  int inside = 0, outside = 0;
};
// BGRA bytes are packed as 0xRRGGBB (p[0] low byte, p[2] high) with alpha ignored; the rectangle
// is half-open and compared as signed ints.
inline Split not_colour(const Recorder::Shot& shot, std::uint32_t rgb, int rx, int ry, int rw, int rh) {
  Split s;
  for (std::uint32_t y = 0; y < shot.h; ++y) {
    for (std::uint32_t x = 0; x < shot.w; ++x) {
      const std::uint8_t* p = &shot.px[(std::size_t{y} * shot.w + x) * 4];
      const std::uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      if (v == rgb) continue;
      const bool in = static_cast<int>(x) >= rx && static_cast<int>(x) < rx + rw &&
                      static_cast<int>(y) >= ry && static_cast<int>(y) < ry + rh;
      (in ? s.inside : s.outside)++;
    }
  }
  return s;
}

}  // namespace tovalin::capture_test
