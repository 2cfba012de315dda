/*
 * Tests X11 screen capture. One test checks the pointer-blending helper on a small in-memory
 * picture. The others run a virtual X server at a given size and drive it in one of three ways: a
 * client draws or moves the pointer, or xrandr changes modes and monitors. Most tests start
 * recording, note calls() or the count settle() returns, then make a change and wait_frame for a
 * later frame that matches a predicate. Two tests start the capture themselves and poll a
 * FrameSlot with take(). The last test reads the H.264 stream that start_capture sends into a
 * channel.
 */
#include "capture_x11_fixture.hpp"

namespace tovalin {
namespace {

using namespace capture_test;
using namespace std::chrono_literals;

// Premultiplied pointer pixels over the picture, clipped at every edge.
TEST(BlendCursor, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  // Each case lays a 3x3 pointer of one ARGB colour at (cx, cy) over a picture whose every pixel
  // is B 200, G 100, R 50, A 255, then looks at one pixel's blue byte.
  struct Case {
    const char* what;
    std::int32_t cx, cy;
    std::uint32_t argb;
    int px, py;         // a picture pixel to look at
    std::uint8_t want;  // its blue byte after blending over blue 200
  };
  // Half alpha works out as 0x40 + (200 * (255 - 0x80) + 127) / 255 = 64 + 25527 / 255 = 64 + 100
  // = 164. The corner cases clip: at (-2, -2) only pixel (0, 0) is covered, at (6, 6) only columns
  // and rows 6 and 7, and at (9, 9) nothing on the 8x8 picture.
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
    // Byte 0 of a pixel is blue and byte 3 is alpha, so the picture is BGRA, and blending must
    // leave alpha at 255.
    EXPECT_EQ(picture[(c.py * w + c.px) * 4], c.want);
    EXPECT_EQ(picture[(c.py * w + c.px) * 4 + 3], 255);
    // Pixels outside the cursor's square stay as they were.
    int changed_outside = 0;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // The square is the pointer's unclipped 3x3 area, so a blend that wrapped or spilled past
        // an edge shows up as a changed blue byte outside it.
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
  // The pointer is drawn into frames, so it is parked where it cannot cover the 640x360 area
  // compared below.
  client_->move_pointer(1910, 1070);  // keep the pointer off the picture
  start_recording();
  const Bytes pic = pattern(640, 360);
  const int before = settle();
  client_->put(pic, 640, 360, 100, 50);
  // Only a frame later than the settled count counts, and only if every pixel of the drawn area at
  // (100, 50) matches the pattern.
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
  // A second of no drawing must leave calls() where settling left it.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(calls(), quiet) << "frames delivered while nothing changed";

  // Each of several changes in a row comes through, not only the first.
  int seen = quiet;
  for (const std::uint32_t rgb : {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}) {
    client_->fill(rgb, 10, 10, 50, 50);
    // Pixel (20, 20) lies inside the 50x50 square at (10, 10). Bytes B | G << 8 | R << 16 rebuild
    // 0xRRGGBB, so red 0xFF0000 is B 0, G 0, R 0xFF.
    auto shot = wait_frame(seen, [rgb](const Recorder::Shot& s) {
      const std::uint8_t* p = &s.px[(20 * s.w + 20) * 4];
      return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) == rgb && p[3] == 255;
    });
    ASSERT_TRUE(shot) << std::hex << rgb;
    // The next colour's wait starts after this frame's index, so a frame that still shows an
    // earlier colour cannot satisfy it.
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
  // not_colour counts the non-background pixels inside the 80x80 box centred on the pointer at
  // (200, 200), which starts at (160, 160), and those outside it. The pointer drawn must land
  // wholly inside the box.
  const Split at_start = not_colour(*first, bg, 200 - 40, 200 - 40, 80, 80);
  EXPECT_GT(at_start.inside, 0) << "the pointer is drawn into the picture";
  EXPECT_EQ(at_start.outside, 0);

  // Both move_pointer and warp_pointer must each produce a new frame.
  for (const auto& move : std::vector<std::function<void()>>{
           [&] { client_->move_pointer(900, 500); }, [&] { client_->warp_pointer(600, 300); }}) {
    const int before = calls();
    move();
    auto shot = wait_frame(before);
    ASSERT_TRUE(shot) << "no frame after the pointer moved";
  }
  auto last = wait_frame(0);
  ASSERT_TRUE(last);
  // Every non-background pixel must lie around (600, 300), so nothing of the pointer may remain at
  // (200, 200) or (900, 500).
  const Split moved = not_colour(*last, bg, 600 - 40, 300 - 40, 80, 80);
  EXPECT_GT(moved.inside, 0);
  EXPECT_EQ(moved.outside, 0) << "the pointer must not stay at its old place";
}

TEST_F(CaptureX11, AFourKScreenGivesHalfSizeFrames) {
  start_server("3840x2160x24");
  const Bytes pic = pattern(400, 200);
  client_->put(pic, 400, 200, 0, 0);
  // The pointer sits in the far corner so it stays clear of the 400x200 pattern at the origin.
  client_->move_pointer(3830, 2150);
  FrameSlot slot;
  auto monitor = capture_->primary_monitor();
  ASSERT_TRUE(monitor);
  CaptureStart s = capture_->start(CaptureSettings{*monitor, PixelFormat::Bgra8},
                                   [slot] { return std::make_unique<CaptureHandler>(slot); });
  ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s)) << std::get<std::string>(s);
  active_ = std::make_unique<ActiveCapture>(std::move(std::get<ActiveCapture>(s)));
  std::shared_ptr<const CapturedFrame> frame;
  // Polls the slot for up to 500 x 10 ms = 5 s.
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
  // Output pixel (x, y) must equal pattern pixel (2x, 2y); for example output (10, 5) is compared
  // with pattern (20, 10). Only the top-left 200x100 is checked, which is the pattern's halved
  // extent.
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
  // Takes whatever frame the slot holds and reads pixel (x, y) as 0xRRGGBB using the frame's own
  // width, or returns nothing when the slot is empty.
  auto colour_at = [&](std::uint32_t x, std::uint32_t y) -> std::optional<std::uint32_t> {
    auto f = slot.take();
    if (!f) return std::nullopt;
    const std::uint8_t* p = &f->data[(std::size_t{y} * f->width + x) * 4];
    return static_cast<std::uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16));
  };
  for (int burst = 0; burst < 3; ++burst) {
    // Blue is the last fill of each burst, so it is the colour the slot must end on.
    for (const std::uint32_t rgb : {0xFF0000u, 0x00FF00u, 0x0000FFu}) {
      client_->fill(rgb, 100, 100, 200, 200);  // well within 30 ms of each other
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Point (150, 150) lies inside the square filled at (100, 100). The loop waits up to 5 s for
    // blue.
    while (colour_at(150, 150) != 0x0000FFu && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(colour_at(150, 150), std::optional<std::uint32_t>(0x0000FFu)) << "burst " << burst;
    // The square goes back to black and the test waits 100 ms, so the next burst begins from a
    // picture that differs from its own final blue.
    client_->fill(0x000000, 100, 100, 200, 200);
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(CaptureX11, AResolutionChangeGivesFramesAtTheNewSize) {
  start_server("1920x1080x24");
  start_recording();
  ASSERT_TRUE(wait_frame(0));
  // Defines a 1280x720 mode and adds it to the output named screen. The mode switch at 188 depends
  // on these two steps.
  xrandr({"--newmode", "1280x720", "74.48", "1280", "1336", "1472", "1664", "720", "721", "724",
          "746", "-hsync", "+vsync"});
  xrandr({"--addmode", "screen", "1280x720"});
  const int before = calls();
  xrandr({"--output", "screen", "--mode", "1280x720"});
  // A frame only counts once its width is the new 1280.
  auto shot = wait_frame(before, [](const Recorder::Shot& s) { return s.w == 1280; });
  ASSERT_TRUE(shot) << "no frame at the new size";
  EXPECT_EQ(shot->h, 720u);
  EXPECT_EQ(shot->px.size(), 1280u * 720u * 4u);
}

// While a window repaints every 2 ms, read-backs keep meeting resolution changes half-way:
// each one is a resize (that frame dropped), never the end of the capture.
TEST_F(CaptureX11, ResolutionFlipsUnderABusyScreenKeepTheFramesComing) {
  // The painter repaints every 2 ms while 400 mode switches run. Flip i sets 1920x1080 when i is
  // odd, so after all 400 flips the last one, 399, leaves the screen at 1920x1080.
  constexpr int FLIPS = 400;
  start_server("1920x1080x24");
  xrandr({"--newmode", "1280x720", "74.48", "1280", "1336", "1472", "1664", "720", "721", "724",
          "746", "-hsync", "+vsync"});
  xrandr({"--addmode", "screen", "1280x720"});
  start_recording();
  ASSERT_TRUE(wait_frame(0));

  std::atomic<bool> painting{true};
  // The painter has a Client of its own on the same display, and its colour steps by 0x010203 each
  // round, masked to 24 bits. This keeps every read-back facing fresh damage.
  std::thread painter([&, display = xvfb_->display()] {
    Client c(display);
    for (std::uint32_t i = 0; painting; ++i) {
      c.fill(i * 0x010203u & 0xFFFFFF, 0, 0, 1920, 1080);
      std::this_thread::sleep_for(2ms);
    }
  });
  int flips = 0;
  // The loop stops early once the capture's link reports an end, and the assertion below prints
  // its result.
  for (; flips < FLIPS && !active_->link->ended; ++flips) {
    xrandr({"--output", "screen", "--mode", flips % 2 ? "1920x1080" : "1280x720"});
  }
  painting = false;
  painter.join();
  ASSERT_FALSE(active_->link->ended)
      << "capture ended after " << flips << " flips: " << active_->link->result.value_or("");

  const int before = calls();
  client_->fill(0x336699, 0, 0, 64, 64);
  // A small fill after the flips must produce a new full-size frame, which shows capture is still
  // running.
  auto shot = wait_frame(before, [](const Recorder::Shot& s) { return s.w == 1920; });
  ASSERT_TRUE(shot) << "no frame after the flips";
  EXPECT_EQ(shot->h, 1080u);
}

// The monitor being captured goes away: the capture takes the monitor at the origin then,
// at its size, and shows what is on the screen now.
TEST_F(CaptureX11, WhenTheCapturedMonitorVanishesTheOneAtTheOriginIsTaken) {
  start_server("1920x1080x24");
  // Monitor A is 1280x720 at the origin (xrandr's width/mm x height/mm+x+y form). The capture
  // should first produce frames of that size.
  xrandr({"--setmonitor", "A", "1280/338x720/190+0+0", "screen"});
  client_->move_pointer(10, 10);
  start_recording();
  ASSERT_TRUE(wait_frame(
      0, [](const Recorder::Shot& s) { return s.w == 1280 && s.h == 720; }, 10s));

  // Back to the whole screen: a picture drawn outside A's area must arrive.
  xrandr({"--delmonitor", "A"});
  // Point (1600, 950) lies in the green fill at (1500, 900), outside A's old area. Bytes B 0, G
  // 0xFF, R 0 show the whole screen is captured now.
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

TEST_F(CaptureX11, TheStreamOfAStartedCaptureDecodesToTheScreen) {
  start_server("1280x720x24");
  client_->fill(0x00FF00, 0, 0, 1280, 720);
  client_->fill(0x0000FF, 0, 0, 640, 360);
  client_->move_pointer(1270, 710);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto stop = make_flag(false);
  // start_capture returns nullopt on success, and any error string fails the test.
  ASSERT_EQ(start_capture(*capture_, tx, stop, make_flag(true)), std::nullopt);
  // The test drops its own sender, so senders_gone can only become true once the capture's sender
  // is gone.
  tx.reset();
  auto msg = rx.receive_for(5s);
  ASSERT_TRUE(msg);
  // The first message must be a video key frame. The H.264 data starts after VIDEO_HEADER_SIZE
  // bytes.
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
