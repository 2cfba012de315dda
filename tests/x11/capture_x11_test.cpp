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

namespace tovalin {
namespace {

using namespace std::chrono_literals;

bool xvfb_installed() {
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
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, w, 1, x,
                    static_cast<std::int16_t>(y + row), 0, screen_->root_depth, w * 4u,
                    bgra.data() + std::size_t{row} * w * 4);
    }
    sync();
  }
  void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, screen_->root, gc_, 1, &r);
    sync();
  }
  // Through XTest, as injected input arrives.
  void move_pointer(std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(conn_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen_->root, x, y, 0);
    sync();
  }
  void warp_pointer(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
    sync();
  }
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
  void TearDown() override {
    if (active_) ScreenCapture::stop(*active_);
    active_.reset();
    client_.reset();
    xvfb_.reset();
  }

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
  std::shared_ptr<Recorder::State> state_ = std::make_shared<Recorder::State>();
  std::unique_ptr<ActiveCapture> active_;
};

Bytes pattern(std::uint32_t w, std::uint32_t h) {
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
int differing(const Recorder::Shot& shot, const Bytes& want, std::uint32_t x0, std::uint32_t y0,
              std::uint32_t w, std::uint32_t h) {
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
Split not_colour(const Recorder::Shot& shot, std::uint32_t rgb, int rx, int ry, int rw, int rh) {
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

// Premultiplied pointer pixels over the picture, clipped at every edge.
TEST(BlendCursor, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  struct Case {
    const char* what;
    std::int32_t cx, cy;
    std::uint32_t argb;
    int px, py;         // a picture pixel to look at
    std::uint8_t want;  // its blue byte after blending over blue 200
  };
  const Case cases[] = {
      {"transparent leaves the picture", 1, 1, 0x00000000u, 1, 1, 200},
      {"opaque replaces it", 1, 1, 0xFF000010u, 2, 2, 0x10},
      {"half alpha blends", 1, 1, 0x80000040u, 1, 1, 0x40 + (200 * 127 + 127) / 255},
      {"off the top-left corner", -2, -2, 0xFF000010u, 0, 0, 0x10},
      {"off the bottom-right corner", 6, 6, 0xFF000010u, 7, 7, 0x10},
      {"entirely outside", 9, 9, 0xFF000010u, 7, 7, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint32_t w = 8, h = 8;
    Bytes picture(w * h * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
      picture[i] = 200, picture[i + 1] = 100, picture[i + 2] = 50, picture[i + 3] = 255;
    }
    const std::vector<std::uint32_t> cursor(3 * 3, c.argb);
    blend_cursor(picture.data(), w, h, cursor.data(), 3, 3, c.cx, c.cy);
    EXPECT_EQ(picture[(c.py * w + c.px) * 4], c.want);
    EXPECT_EQ(picture[(c.py * w + c.px) * 4 + 3], 255);
    // Pixels outside the cursor's square stay as they were.
    int changed_outside = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const bool in =
            static_cast<std::int32_t>(x) >= c.cx && static_cast<std::int32_t>(x) < c.cx + 3 &&
            static_cast<std::int32_t>(y) >= c.cy && static_cast<std::int32_t>(y) < c.cy + 3;
        if (!in && picture[(y * w + x) * 4] != 200) ++changed_outside;
      }
    }
    EXPECT_EQ(changed_outside, 0);
  }
}

TEST_F(CaptureX11, ADrawnPictureComesBackAsThosePixels) {
  start_server("1920x1080x24");
  client_->move_pointer(1910, 1070);  // keep the pointer off the picture
  start_recording();
  const Bytes pic = pattern(640, 360);
  const int before = settle();
  client_->put(pic, 640, 360, 100, 50);
  auto shot = wait_frame(
      before, [&](const Recorder::Shot& s) { return differing(s, pic, 100, 50, 640, 360) == 0; });
  ASSERT_TRUE(shot) << "no frame with the drawn picture";
  EXPECT_EQ(shot->w, 1920u);
  EXPECT_EQ(shot->h, 1080u);
  EXPECT_EQ(shot->px.size(), 1920u * 1080u * 4u);
}

TEST_F(CaptureX11, AnIdleScreenDeliversNothingAndDrawingDeliversAFrame) {
  start_server("1280x720x24");
  client_->fill(0x203040, 0, 0, 1280, 720);
  start_recording();
  const int quiet = settle();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(calls(), quiet) << "frames delivered while nothing changed";

  // Each of several changes in a row comes through, not only the first.
  int seen = quiet;
  for (const std::uint32_t rgb : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}) {
    client_->fill(rgb, 10, 10, 50, 50);
    auto shot = wait_frame(seen, [rgb](const Recorder::Shot& s) {
      const std::uint8_t* p = &s.px[(20 * s.w + 20) * 4];
      return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) == rgb && p[3] == 255;
    });
    ASSERT_TRUE(shot) << std::hex << rgb;
    seen = shot->index;
  }
}

TEST_F(CaptureX11, MovingThePointerDeliversAFrameWithThePointerInIt) {
  start_server("1280x720x24");
  const std::uint32_t bg = 0x406080;
  client_->fill(bg, 0, 0, 1280, 720);
  client_->move_pointer(200, 200);
  start_recording();
  settle();
  auto first = wait_frame(0);
  ASSERT_TRUE(first);
  const Split at_start = not_colour(*first, bg, 200 - 40, 200 - 40, 80, 80);
  EXPECT_GT(at_start.inside, 0) << "the pointer is drawn into the picture";
  EXPECT_EQ(at_start.outside, 0);

  for (const auto& move : std::vector<std::function<void()>>{
           [&] { client_->move_pointer(900, 500); }, [&] { client_->warp_pointer(600, 300); }}) {
    const int before = calls();
    move();
    auto shot = wait_frame(before);
    ASSERT_TRUE(shot) << "no frame after the pointer moved";
  }
  auto last = wait_frame(0);
  ASSERT_TRUE(last);
  const Split moved = not_colour(*last, bg, 600 - 40, 300 - 40, 80, 80);
  EXPECT_GT(moved.inside, 0);
  EXPECT_EQ(moved.outside, 0) << "the pointer must not stay at its old place";
}

TEST_F(CaptureX11, AFourKScreenGivesHalfSizeFrames) {
  start_server("3840x2160x24");
  const Bytes pic = pattern(400, 200);
  client_->put(pic, 400, 200, 0, 0);
  client_->move_pointer(3830, 2150);
  FrameSlot slot;
  auto monitor = capture_->primary_monitor();
  ASSERT_TRUE(monitor);
  CaptureStart s = capture_->start(CaptureSettings{*monitor, PixelFormat::Bgra8},
                                   [slot] { return std::make_unique<CaptureHandler>(slot); });
  ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s)) << std::get<std::string>(s);
  active_ = std::make_unique<ActiveCapture>(std::move(std::get<ActiveCapture>(s)));
  std::shared_ptr<const CapturedFrame> frame;
  for (int i = 0; i < 500 && !frame; ++i) {
    std::this_thread::sleep_for(10ms);
    frame = slot.take();
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1920u);
  EXPECT_EQ(frame->height, 1080u);
  EXPECT_EQ(frame->seq, 1u);
  // Output (x, y) is screen (2x, 2y).
  int wrong = 0;
  for (std::uint32_t y = 0; y < 100; ++y) {
    for (std::uint32_t x = 0; x < 200; ++x) {
      const std::uint8_t* g = &frame->data[(std::size_t{y} * 1920 + x) * 4];
      const std::uint8_t* e = &pic[(std::size_t{2 * y} * 400 + 2 * x) * 4];
      if (g[0] != e[0] || g[1] != e[1] || g[2] != e[2] || g[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// The frame handler keeps one frame per 30 ms; a change it passed over is offered again, so the
// slot ends with the last picture of a burst.
TEST_F(CaptureX11, TheLastChangeOfABurstReachesTheSlot) {
  start_server("1280x720x24");
  client_->fill(0x000000, 0, 0, 1280, 720);
  FrameSlot slot;
  auto monitor = capture_->primary_monitor();
  ASSERT_TRUE(monitor);
  CaptureStart s = capture_->start(CaptureSettings{*monitor, PixelFormat::Bgra8},
                                   [slot] { return std::make_unique<CaptureHandler>(slot); });
  ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s)) << std::get<std::string>(s);
  active_ = std::make_unique<ActiveCapture>(std::move(std::get<ActiveCapture>(s)));
  auto colour_at = [&](std::uint32_t x, std::uint32_t y) -> std::optional<std::uint32_t> {
    auto f = slot.take();
    if (!f) return std::nullopt;
    const std::uint8_t* p = &f->data[(std::size_t{y} * f->width + x) * 4];
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
  };
  for (int burst = 0; burst < 3; ++burst) {
    for (const std::uint32_t rgb : {0xFF0000u, 0x00FF00u, 0x0000FFu}) {
      client_->fill(rgb, 100, 100, 200, 200);  // well within 30 ms of each other
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (colour_at(150, 150) != 0x0000FFu && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(colour_at(150, 150), std::optional<std::uint32_t>(0x0000FFu)) << "burst " << burst;
    client_->fill(0x000000, 100, 100, 200, 200);
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(CaptureX11, AResolutionChangeGivesFramesAtTheNewSize) {
  start_server("1920x1080x24");
  start_recording();
  ASSERT_TRUE(wait_frame(0));
  xrandr({"--newmode", "1280x720", "74.48", "1280", "1336", "1472", "1664", "720", "721", "724",
          "746", "-hsync", "+vsync"});
  xrandr({"--addmode", "screen", "1280x720"});
  const int before = calls();
  xrandr({"--output", "screen", "--mode", "1280x720"});
  auto shot = wait_frame(before, [](const Recorder::Shot& s) { return s.w == 1280; });
  ASSERT_TRUE(shot) << "no frame at the new size";
  EXPECT_EQ(shot->h, 720u);
  EXPECT_EQ(shot->px.size(), 1280u * 720u * 4u);
}

// While a window repaints every 2 ms, read-backs keep meeting resolution changes half-way:
// each one is a resize (that frame dropped), never the end of the capture.
TEST_F(CaptureX11, ResolutionFlipsUnderABusyScreenKeepTheFramesComing) {
  constexpr int FLIPS = 400;
  start_server("1920x1080x24");
  xrandr({"--newmode", "1280x720", "74.48", "1280", "1336", "1472", "1664", "720", "721", "724",
          "746", "-hsync", "+vsync"});
  xrandr({"--addmode", "screen", "1280x720"});
  start_recording();
  ASSERT_TRUE(wait_frame(0));

  std::atomic<bool> painting{true};
  std::thread painter([&, display = xvfb_->display()] {
    Client c(display);
    for (std::uint32_t i = 0; painting; ++i) {
      c.fill(i * 0x010203u & 0xFFFFFF, 0, 0, 1920, 1080);
      std::this_thread::sleep_for(2ms);
    }
  });
  int flips = 0;
  for (; flips < FLIPS && !active_->link->ended; ++flips) {
    xrandr({"--output", "screen", "--mode", flips % 2 ? "1920x1080" : "1280x720"});
  }
  painting = false;
  painter.join();
  ASSERT_FALSE(active_->link->ended)
      << "capture ended after " << flips << " flips: " << active_->link->result.value_or("");

  const int before = calls();
  client_->fill(0x336699, 0, 0, 64, 64);
  auto shot = wait_frame(before, [](const Recorder::Shot& s) { return s.w == 1920; });
  ASSERT_TRUE(shot) << "no frame after the flips";
  EXPECT_EQ(shot->h, 1080u);
}

// The monitor being captured goes away: the capture takes the monitor at the origin then,
// at its size, and shows what is on the screen now.
TEST_F(CaptureX11, WhenTheCapturedMonitorVanishesTheOneAtTheOriginIsTaken) {
  start_server("1920x1080x24");
  xrandr({"--setmonitor", "A", "1280/338x720/190+0+0", "screen"});
  client_->move_pointer(10, 10);
  start_recording();
  ASSERT_TRUE(wait_frame(
      0, [](const Recorder::Shot& s) { return s.w == 1280 && s.h == 720; }, 10s));

  // Back to the whole screen: a picture drawn outside A's area must arrive.
  xrandr({"--delmonitor", "A"});
  xrandr({"--fb", "1920x1080"});
  client_->fill(0x00FF00, 1500, 900, 200, 100);
  auto whole = wait_frame(
      0,
      [](const Recorder::Shot& s) {
        if (s.w != 1920 || s.h != 1080) return false;
        const std::uint8_t* p = &s.px[(std::size_t{950} * 1920 + 1600) * 4];
        return p[0] == 0 && p[1] == 0xFF && p[2] == 0;
      },
      10s);
  ASSERT_TRUE(whole) << "no whole-screen frame after the monitor went away";

  // A new monitor takes over the origin: its area, with what is drawn there now.
  xrandr({"--setmonitor", "B", "800/211x600/158+0+0", "screen"});
  xrandr({"--fb", "1920x1080"});
  client_->fill(0x0000FF, 0, 0, 800, 600);
  auto b = wait_frame(
      0,
      [](const Recorder::Shot& s) {
        return s.w == 800 && s.h == 600 && s.px[(std::size_t{300} * 800 + 700) * 4] == 0xFF;
      },
      10s);
  ASSERT_TRUE(b) << "no frame of the monitor that took over the origin";
}

// Each channel of a TrueColor pixel, placed by the visual's masks.
std::uint32_t pixel_of(const xcb_visualtype_t& v, std::uint32_t rgb) {
  auto place = [](std::uint32_t c8, std::uint32_t mask) {
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint32_t c = bits >= 8 ? c8 << (bits - 8) | c8 >> (16 - bits) : c8 >> (8 - bits);
    return (c << shift) & mask;
  };
  return place(rgb >> 16 & 0xFF, v.red_mask) | place(rgb >> 8 & 0xFF, v.green_mask) |
         place(rgb & 0xFF, v.blue_mask);
}

const xcb_visualtype_t* root_visual(xcb_connection_t* c) {
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  for (auto d = xcb_screen_allowed_depths_iterator(s); d.rem; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == s->root_visual) return v.data;
    }
  }
  return nullptr;
}

TEST_F(CaptureX11, ScreensOfEveryTrueColorDepthComeBackInTheirColours) {
  const std::uint32_t colours[] = {0xD03030, 0x30B040, 0x3050D0, 0xF0D020, 0xFFFFFF, 0x000000};
  // Depths with narrow channels lose their low bits: up to one step of 5 bits.
  for (const auto& [depth, tolerance] : {std::pair{15, 8}, std::pair{16, 8}, std::pair{30, 1}}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    TearDown();
    state_ = std::make_shared<Recorder::State>();
    start_server("643x480x" + std::to_string(depth));  // odd: padded rows at 16 bits
    xcb_connection_t* c = xcb_connect(xvfb_->display().c_str(), nullptr);
    const xcb_visualtype_t* visual = root_visual(c);
    ASSERT_TRUE(visual);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    for (std::size_t i = 0; i < std::size(colours); ++i) {
      const std::uint32_t pixel = pixel_of(*visual, colours[i]);
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
      const xcb_rectangle_t r{static_cast<std::int16_t>(i * 100), 0, 100, 480};
      xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    client_->move_pointer(640, 470);
    start_recording();
    if (!active_) return;

    auto off_by = [&](const Recorder::Shot& s, std::size_t i) {
      const std::uint8_t* p = &s.px[(std::size_t{240} * s.w + i * 100 + 50) * 4];
      int worst = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const int want = static_cast<int>(colours[i] >> (8 * ch) & 0xFF);
        worst = std::max(worst, std::abs(p[ch] - want));
      }
      return p[3] == 255 ? worst : 256;
    };
    auto shot = wait_frame(
        0,
        [&](const Recorder::Shot& s) {
          if (s.w != 643 || s.h != 480) return false;
          for (std::size_t i = 0; i < std::size(colours); ++i) {
            if (off_by(s, i) > tolerance) return false;
          }
          return true;
        },
        10s);
    ASSERT_TRUE(shot) << "no frame in the drawn colours";
  }
}

TEST_F(CaptureX11, APaletteScreenFailsTheStartWithTheComponentText) {
  start_server("640x480x8");
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto error = start_capture(*capture_, tx, make_flag(false), make_flag(true));
  EXPECT_EQ(error, std::optional<std::string>("не удалось начать захват экрана: Unsupported "
                                              "screen format (need a TrueColor visual)"));
}

TEST_F(CaptureX11, NoMonitorAtTheOriginFailsTheStart) {
  start_server("1920x1080x24");
  xrandr({"--setmonitor", "away", "1000/260x500/150+1000+0", "screen"});
  EXPECT_FALSE(capture_->primary_monitor());
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto error = start_capture(*capture_, tx, make_flag(false), make_flag(true));
  EXPECT_EQ(error, std::optional<std::string>(
                       "нет основного монитора: Failed to find the specified monitor."));
}

TEST_F(CaptureX11, AServerWithoutSharedMemoryFailsTheStartWithTheComponentText) {
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed: X11 capture tests skipped";
  xvfb_ = std::make_unique<testing::Xvfb>("1280x720x24",
                                          std::vector<std::string>{"-extension", "MIT-SHM"});
  ASSERT_TRUE(xvfb_->ok()) << "Xvfb is installed but did not start";
  X11ScreenCapture capture(xvfb_->display());
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto error = start_capture(capture, tx, make_flag(false), make_flag(true));
  EXPECT_EQ(error, std::optional<std::string>(
                       "не удалось начать захват экрана: MIT-SHM extension missing"));
}

TEST_F(CaptureX11, AnUnreachableDisplayFailsTheStartWithItsText) {
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed: X11 capture tests skipped";
  X11ScreenCapture nowhere(":64999");
  EXPECT_FALSE(nowhere.primary_monitor());
  CaptureStart s = nowhere.start(CaptureSettings{MonitorHandle{1}, PixelFormat::Bgra8},
                                 [] { return std::unique_ptr<FrameHandler>(); });
  ASSERT_TRUE(std::holds_alternative<std::string>(s));
  EXPECT_EQ(std::get<std::string>(s), "Failed to open display");
}

TEST_F(CaptureX11, TheStreamOfAStartedCaptureDecodesToTheScreen) {
  start_server("1280x720x24");
  client_->fill(0x00FF00, 0, 0, 1280, 720);
  client_->fill(0x0000FF, 0, 0, 640, 360);
  client_->move_pointer(1270, 710);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto stop = make_flag(false);
  ASSERT_EQ(start_capture(*capture_, tx, stop, make_flag(true)), std::nullopt);
  tx.reset();
  auto msg = rx.receive_for(5s);
  ASSERT_TRUE(msg);
  ASSERT_EQ((*msg)[0], T_VIDEO);
  EXPECT_EQ((*msg)[1], VIDEO_FLAG_KEY);
  testing::H264Decoder dec;
  auto pic = dec.decode(msg->data() + VIDEO_HEADER_SIZE, msg->size() - VIDEO_HEADER_SIZE);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->width, 1280);
  ASSERT_EQ(pic->height, 720);
  // Blue (Y 40) top-left, green (Y 144) elsewhere.
  EXPECT_NEAR(pic->y[100 * 1280 + 100], 40, 4);
  EXPECT_NEAR(pic->y[500 * 1280 + 1000], 144, 4);
  stop->store(true);
  // The encoder and the capture end; the encoder's end of the queue goes with it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!rx.senders_gone() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(rx.senders_gone());
  std::this_thread::sleep_for(300ms);  // the stop thread joins the capture thread within 100 ms
}

}  // namespace
}  // namespace tovalin
