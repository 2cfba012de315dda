/*
 * Checks that X11 capture returns a screen in its drawn colours at 15, 16 and 30 bit TrueColor
 * depths, and that a capture start fails with the expected text for a palette screen, no monitor
 * at the origin, a server without MIT-SHM and an unreachable display.
 */
#include "capture_x11_fixture.hpp"

namespace tovalin {
namespace {

using namespace capture_test;
using namespace std::chrono_literals;

// Each channel of a TrueColor pixel, placed by the visual's masks.
std::uint32_t pixel_of(const xcb_visualtype_t& v, std::uint32_t rgb) {
  // Scales an 8-bit channel to the mask's width: wider fields shift left and repeat the top bits
  // below, narrower ones drop low bits. 0xD0 in 5 bits gives 26; in 10 bits 0x340 | 3 = 0x343.
  auto place = [](std::uint32_t c8, std::uint32_t mask) {
    const int shift = std::countr_zero(mask);
    const int bits = std::popcount(mask);
    const std::uint32_t c = bits >= 8 ? c8 << (bits - 8) | c8 >> (16 - bits) : c8 >> (8 - bits);
    return (c << shift) & mask;
  };
  // rgb is read as 0xRRGGBB.
  return place(rgb >> 16 & 0xFF, v.red_mask) | place(rgb >> 8 & 0xFF, v.green_mask) |
         place(rgb & 0xFF, v.blue_mask);
}

// Searches each allowed depth's visuals for the root visual's id; nullptr when none matches.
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
  // Six stripes, each 100 pixels wide, cover x 0 to 599; the last 43 columns stay undrawn.
  const std::uint32_t colours[] = {0xD03030, 0x30B040, 0x3050D0, 0xF0D020, 0xFFFFFF, 0x000000};
  // Depths with narrow channels lose their low bits: up to one step of 5 bits.
  for (const auto& [depth, tolerance] : {std::pair{15, 8}, std::pair{16, 8}, std::pair{30, 1}}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    // Drops the previous depth's capture and server and starts a new count, so wait_frame(0) sees
    // only this depth's frames.
    TearDown();
    state_ = std::make_shared<Recorder::State>();
    start_server("643x480x" + std::to_string(depth));  // odd: padded rows at 16 bits
    // A separate connection draws here because Client::fill sends rgb as the raw pixel, while
    // these depths need pixel_of to place channels by the visual's masks.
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
    // The round trip makes sure the stripes are drawn before the connection closes.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    // Parks the pointer at (640, 470), past the last stripe, away from every sampled point.
    client_->move_pointer(640, 470);
    start_recording();
    // A failed assertion inside start_recording only leaves that helper, so the test ends here.
    if (!active_) return;

    auto off_by = [&](const Recorder::Shot& s, std::size_t i) {
      // Samples stripe i at its centre, x = i*100+50, row 240; returns the largest channel error,
      // or 256, past any tolerance, when alpha is not 255.
      const std::uint8_t* p = &s.px[(std::size_t{240} * s.w + i * 100 + 50) * 4];
      int worst = 0;
      for (int ch = 0; ch < 3; ++ch) {
        const int want = static_cast<int>(colours[i] >> (8 * ch) & 0xFF);
        worst = std::max(worst, std::abs(p[ch] - want));
      }
      return p[3] == 255 ? worst : 256;
    };
    // Frames of another size or still off colour are passed over until one matches or 10 s pass.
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
  // Depth 8 gives a palette visual, which the start refuses with the component's text after the
  // prefix.
  start_server("640x480x8");
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto error = start_capture(*capture_, tx, make_flag(false), make_flag(true));
  EXPECT_EQ(error, std::optional<std::string>("не удалось начать захват экрана: Unsupported "
                                              "screen format (need a TrueColor visual)"));
}

TEST_F(CaptureX11, NoMonitorAtTheOriginFailsTheStart) {
  start_server("1920x1080x24");
  // Defines a 1000x500 monitor at +1000+0, so no monitor covers the origin and primary_monitor has
  // nothing to return.
  xrandr({"--setmonitor", "away", "1000/260x500/150+1000+0", "screen"});
  EXPECT_FALSE(capture_->primary_monitor());
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto error = start_capture(*capture_, tx, make_flag(false), make_flag(true));
  EXPECT_EQ(error, std::optional<std::string>(
                       "нет основного монитора: Failed to find the specified monitor."));
}

TEST_F(CaptureX11, AServerWithoutSharedMemoryFailsTheStartWithTheComponentText) {
  if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed: X11 capture tests skipped";
  // Built by hand, as start_server takes only a geometry; these arguments start Xvfb without
  // MIT-SHM.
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
  // Display :64999 is expected to have no server, so the start fails while opening it.
  X11ScreenCapture nowhere(":64999");
  EXPECT_FALSE(nowhere.primary_monitor());
  CaptureStart s = nowhere.start(CaptureSettings{MonitorHandle{1}, PixelFormat::Bgra8},
                                 [] { return std::unique_ptr<FrameHandler>(); });
  ASSERT_TRUE(std::holds_alternative<std::string>(s));
  EXPECT_EQ(std::get<std::string>(s), "Failed to open display");
}

}  // namespace
}  // namespace tovalin
