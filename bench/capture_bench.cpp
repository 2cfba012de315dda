// X11 read-back and the whole path of one changed desktop frame (read-back, conversion,
// encode) under a private Xvfb. Prints figures; asserts nothing.
// Options: --display=N (the Xvfb's display number; default the first free one), then Google
// Benchmark's own.

#include <benchmark/benchmark.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/capture_handler.hpp"
#include "agent/colour.hpp"
#include "agent/h264_encoder.hpp"
#include "bench_options.hpp"
#include "bench_report.hpp"
#include "platform/linux/capture_x11.hpp"
#include "platform/linux/capture_x11_screen.hpp"
#include "support/xvfb.hpp"

namespace tovalin {
namespace {

using Clock = std::chrono::steady_clock;
// The size of the Xvfb screen and of the frames that are converted and encoded; a frame of any
// other size is still counted, with zero conversion and encode times.
constexpr std::uint16_t W = 1920, H = 1080;

// State shared between the bench thread and the capture thread's TimingHandler, with every field
// under mu. The bench sets the two flags; the handler reads them once per frame, then stores that
// frame's times and bumps the frame count before notifying cv.
struct Timings {
  std::mutex mu;
  std::condition_variable cv;
  // Frames finished so far; next_frame waits until this passes the value it saw before drawing.
  int frames = 0;
  // The last frame's times in milliseconds, overwritten rather than summed; convert_ms and
  // encode_ms are 0 for a frame that was not encoded.
  double read_ms = 0, convert_ms = 0, encode_ms = 0;
  bool encode = false;
  // Through the agent's own frame handler: read into its pooled frames and published into
  // a slot that a reader holds from, as the encoder thread does.
  bool through_handler = false;
  // Passed to each TimingHandler's CaptureHandler, which publishes into it; on_frame takes the
  // published frame back out of it when encoding through the handler.
  FrameSlot slot;
};

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs on the capture thread: reads every frame back, and converts and encodes it when asked.
class TimingHandler : public FrameHandler {
 public:
  // handler_ is declared after t_ and clock_, so both already exist when it is built; its clock
  // lambda captures this, so every later step of clock_ is what the CaptureHandler sees.
  explicit TimingHandler(std::shared_ptr<Timings> t)
      : t_(std::move(t)), handler_(t_->slot, [this] { return Clock::time_point{} + clock_; }) {
    encoder_ = std::move(std::get<std::unique_ptr<H264Encoder>>(H264Encoder::create(W, H)));
  }
  // The flags are copied under the lock once per frame, so a change made by the bench applies from
  // the next frame; the lock is not held while reading back or encoding.
  std::optional<std::string> on_frame(CaptureFrame& frame) override {
    bool encode, through_handler;
    {
      std::lock_guard lk(t_->mu);
      encode = t_->encode;
      through_handler = t_->through_handler;
    }
    auto t0 = Clock::now();
    if (through_handler) {
      // Each frame moves the handler's clock an hour on, so any pacing by time that CaptureHandler
      // does always finds enough time has passed.
      clock_ += std::chrono::hours(1);  // never paced out
      // On an error from either read path the frame is not counted and cv is not notified, so the
      // waiting next_frame sees no new frame.
      if (auto e = handler_.on_frame(frame)) return e;
    } else if (auto e = frame.read_back(px_)) {
      return e;
    }
    const double read = ms_since(t0);
    double convert = 0, enc = 0;
    // Only full-size frames are encoded, as the encoder's planes were made for W by H.
    if (encode && frame.width() == W && frame.height() == H) {
      // Held until the next frame, as the encoder thread holds the frame it encodes.
      if (through_handler) held_ = t_->slot.take();
      const std::uint8_t* pixels = through_handler ? held_->data.data() : px_.data();
      t0 = Clock::now();
      // The conversion writes straight into the encoder's own Y, U and V planes, so encode() takes
      // no argument and the two timings do not overlap.
      bgra_to_i420(pixels, W, H, {encoder_->plane_y(), encoder_->plane_u(), encoder_->plane_v()});
      convert = ms_since(t0);
      t0 = Clock::now();
      encoder_->encode();
      enc = ms_since(t0);
    }
    std::lock_guard lk(t_->mu);
    ++t_->frames;
    t_->read_ms = read;
    t_->convert_ms = convert;
    t_->encode_ms = enc;
    t_->cv.notify_all();
    return std::nullopt;
  }

 private:
  std::shared_ptr<Timings> t_;
  Bytes px_;
  std::unique_ptr<H264Encoder> encoder_;
  std::chrono::hours clock_{0};  // the handler's
  CaptureHandler handler_;
  std::shared_ptr<const CapturedFrame> held_;
};

// An Xvfb with a drawn desktop, a connection that draws on its root window, and a running capture
// whose handlers share timings. A failing step in the constructor returns early and leaves active
// empty, so ok() is false and every benchmark skips.
struct Desktop {
  explicit Desktop(int display) : xvfb("1920x1080x24", {}, display) {
    if (!xvfb.ok()) return;
    conn = xcb_connect(xvfb.display().c_str(), nullptr);
    screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, screen->root, 0, nullptr);
    capture = std::make_shared<X11ScreenCapture>(xvfb.display());
    fill(0x3A6EA5, 0, 0, W, H);  // a desktop background
    for (int i = 0; i < 6; ++i) {
      window(static_cast<std::int16_t>(80 + i * 250), static_cast<std::int16_t>(60 + i * 120), i);
    }
    auto monitor = capture->primary_monitor();
    if (!monitor) return;
    // Copied so the factory lambda holds the shared Timings itself, and every TimingHandler the
    // capture makes writes to the same one.
    auto state = timings;
    auto s = capture->start(CaptureSettings{*monitor, PixelFormat::Bgra8},
                            [state] { return std::make_unique<TimingHandler>(state); });
    if (auto* a = std::get_if<ActiveCapture>(&s))
      active = std::make_unique<ActiveCapture>(std::move(*a));
  }
  ~Desktop() {
    if (active) ScreenCapture::stop(*active);
    if (conn) xcb_disconnect(conn);
  }
  bool ok() const { return active != nullptr; }

  void fill(std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn, screen->root, gc, 1, &r);
  }
  // A window with a title bar and lines of "text" that differ with `variant`.
  void window(std::int16_t x, std::int16_t y, int variant) {
    fill(0xF0F0F0, x, y, 640, 420);
    fill(0x2B2B2B, x, y, 640, 28);
    std::vector<xcb_rectangle_t> marks;
    for (int line = 0; line < 24; ++line) {
      for (int word = 0; word < 14; ++word) {
        const int len = 10 + (line * 7 + word * 13 + variant * 5) % 30;
        marks.push_back({static_cast<std::int16_t>(x + 12 + word * 44),
                         static_cast<std::int16_t>(y + 40 + line * 15),
                         static_cast<std::uint16_t>(len), 9});
      }
    }
    std::uint32_t black = 0x101010;
    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &black);
    xcb_poly_fill_rectangle(conn, screen->root, gc, static_cast<std::uint32_t>(marks.size()),
                            marks.data());
  }
  // A get_input_focus round trip: its reply comes only after the server has handled every earlier
  // drawing request on this connection; the reply itself is freed unread.
  void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

  // Changes the screen and waits for the frame that shows it.
  bool next_frame(int variant, bool encode) {
    // encode is set and the frame count noted before drawing, and the lock is dropped while
    // drawing so the capture thread can publish meanwhile.
    std::unique_lock lk(timings->mu);
    timings->encode = encode;
    const int before = timings->frames;
    lk.unlock();
    // The window's x is 300 + (variant % 7) * 20, so variant 9 draws at x 340; its text widths
    // also change with variant, so successive calls draw differently.
    window(static_cast<std::int16_t>(300 + variant % 7 * 20), 200, variant);
    sync();
    lk.lock();
    const bool got =
        timings->cv.wait_for(lk, std::chrono::seconds(5), [&] { return timings->frames > before; });
    return got;
  }

  testing::Xvfb xvfb;
  xcb_connection_t* conn = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_gcontext_t gc = 0;
  std::shared_ptr<X11ScreenCapture> capture;
  std::shared_ptr<Timings> timings = std::make_shared<Timings>();
  std::unique_ptr<ActiveCapture> active;
};

// Set by main only while the benchmarks run; each benchmark skips when it is null or its capture
// did not start.
Desktop* desktop = nullptr;
// Averages from BM_Pipeline for main's ratios; pipeline_encode_ms stays 0 unless BM_Pipeline ran
// and encoded.
double pipeline_read_ms = 0, pipeline_convert_ms = 0, pipeline_encode_ms = 0;

// The bare XShm grab of the whole screen on a connection of its own: what a read-back costs
// at the least.
void BM_BareGrab(benchmark::State& state) {
  if (!desktop || !desktop->ok()) {
    state.SkipWithError("no Xvfb capture");
    return;
  }
  // A connection and a W*H*4-byte shared segment of its own, so the grab goes around the capture
  // thread and its handler.
  x11::Connection x(desktop->xvfb.display());
  x11::ShmImage shm(x.conn, std::size_t{W} * H * 4);
  if (!x.ok() || !shm.ok()) {
    state.SkipWithError("no shared memory");
    return;
  }
  for (auto _ : state) {
    // Each iteration waits for the server's reply, so the time includes the server copying the
    // whole screen into the segment.
    auto r = x11::reply(
        xcb_shm_get_image_reply(x.conn,
                                xcb_shm_get_image(x.conn, x.screen->root, 0, 0, W, H, ~0u,
                                                  XCB_IMAGE_FORMAT_Z_PIXMAP, shm.seg(), 0),
                                nullptr));
    benchmark::DoNotOptimize(r.get());
  }
}
BENCHMARK(BM_BareGrab)->Name("x11/bare_shm_grab_1080p")->Unit(benchmark::kMillisecond);

void BM_ReadBack(benchmark::State& state) {
  if (!desktop || !desktop->ok()) {
    state.SkipWithError("no Xvfb capture");
    return;
  }
  int variant = 0;
  desktop->next_frame(variant++, false);  // the first read-back touches fresh memory
  for (auto _ : state) {
    if (!desktop->next_frame(variant++, false)) {
      state.SkipWithError("no frame");
      return;
    }
    std::lock_guard lk(desktop->timings->mu);
    // With manual time only the handler's read time counts; drawing, the round trip and the wait
    // are left out.
    state.SetIterationTime(desktop->timings->read_ms / 1000.0);
  }
}
BENCHMARK(BM_ReadBack)->Name("x11/read_back_1080p")->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state) {
  if (!desktop || !desktop->ok()) {
    state.SkipWithError("no Xvfb capture");
    return;
  }
  {
    std::lock_guard lk(desktop->timings->mu);
    // Switched off again at the end of this benchmark, so the plain read-back stays the default
    // path.
    desktop->timings->through_handler = true;
  }
  int variant = 100;
  for (int i = 0; i < 3; ++i) desktop->next_frame(variant++, true);  // first IDR, warm memory
  double read = 0, convert = 0, encode = 0;
  for (auto _ : state) {
    if (!desktop->next_frame(variant++, true)) {
      state.SkipWithError("no frame");
      return;
    }
    std::lock_guard lk(desktop->timings->mu);
    const Timings& t = *desktop->timings;
    read += t.read_ms;
    convert += t.convert_ms;
    encode += t.encode_ms;
    // One iteration is the sum of the three stages; the wait for the frame is not counted.
    state.SetIterationTime((t.read_ms + t.convert_ms + t.encode_ms) / 1000.0);
  }
  // Averages over the 60 iterations set at registration; 1,800 ms of encode in all gives encode_ms
  // 30.
  const double n = static_cast<double>(state.iterations());
  state.counters["read_ms"] = read / n;
  state.counters["convert_ms"] = convert / n;
  state.counters["encode_ms"] = encode / n;
  pipeline_read_ms = read / n;
  pipeline_convert_ms = convert / n;
  pipeline_encode_ms = encode / n;
  std::lock_guard lk(desktop->timings->mu);
  desktop->timings->through_handler = false;
}
// A fixed count and manual time make Google Benchmark name this run
// x11/changed_desktop_frame_1080p/iterations:60/manual_time, the key main looks up.
BENCHMARK(BM_Pipeline)
    ->Name("x11/changed_desktop_frame_1080p")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

}  // namespace
}  // namespace tovalin

int main(int argc, char** argv) {
  // Only --display is taken here; --benchmark flags are left in argv, and any other option ends
  // the run with status 2.
  const auto options = tovalin::bench::parse_bench_options(argc, argv, "display");
  if (!options) return 2;
  // Called after the options are taken out, so Google Benchmark sees only its own flags.
  benchmark::Initialize(&argc, argv);
  tovalin::Desktop desktop(options->display);
  // The benchmarks still run when the capture failed; each then skips with an error.
  if (!desktop.ok()) std::printf("Xvfb capture could not start: the X11 figures are skipped\n");
  tovalin::desktop = &desktop;
  tovalin::bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.ms.count("x11/changed_desktop_frame_1080p/iterations:60/manual_time")) {
    std::printf("read-back + conversion + encode of a changed 1080p frame: %.1f ms (target 33)\n",
                reporter.ms["x11/changed_desktop_frame_1080p/iterations:60/manual_time"]);
  }
  if (const auto bare = reporter.ms.find("x11/bare_shm_grab_1080p");
      bare != reporter.ms.end() && tovalin::pipeline_encode_ms > 0) {
    // With a read of 6 ms and a bare grab of 4 ms this prints 1.50.
    std::printf("read-back through the frame handler / bare grab: %.2f (goal <= 1.5)\n",
                tovalin::pipeline_read_ms / bare->second);
    // With read 2 ms, conversion 1 ms and encode 30 ms this prints 10.0 %.
    std::printf("(read-back + conversion) / encode of the same frame: %.1f %% (goal <= 10 %%)\n",
                100 * (tovalin::pipeline_read_ms + tovalin::pipeline_convert_ms) /
                    tovalin::pipeline_encode_ms);
  }
  std::printf("cores: %u\n", std::thread::hardware_concurrency());
  // Cleared before desktop is destroyed at the end of main.
  tovalin::desktop = nullptr;
  benchmark::Shutdown();
  return 0;
}
