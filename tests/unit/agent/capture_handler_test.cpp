/*
 * Tests CaptureHandler and downscale using a hand-moved clock and fake frames. Each test builds a
 * FrameSlot and gives it to a handler with a ManualClock, then advances the clock and calls
 * on_frame. The handler decides whether to read the frame back, downscales it and publishes it to
 * the slot with a sequence number. TestFrame fills reads with the coordinates pattern, so
 * published pixels can be traced to their source. FillFrame records which buffer the handler lent
 * it, so buffer reuse and the contents of a frame a reader still holds can be checked.
 */
#include "agent/capture_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

namespace tovalin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pixel (x, y) carries its own coordinates, so that sampling can be checked.
Bytes coordinates(std::uint32_t w, std::uint32_t h) {
  // Each pixel takes four bytes: x in bytes 0-1 and y in bytes 2-3, low byte first. Every pixel is
  // distinct while both sides stay below 65536; for example, (300, 2) gives 44, 1, 2, 0.
  Bytes px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(x >> 8);
      p[2] = static_cast<std::uint8_t>(y);
      p[3] = static_cast<std::uint8_t>(y >> 8);
    }
  }
  return px;
}

class TestFrame : public CaptureFrame {
 public:
  TestFrame(std::uint32_t w, std::uint32_t h, std::optional<std::string> error = std::nullopt)
      : w_(w), h_(h), error_(std::move(error)) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::optional<std::string> read_back(Bytes& out) override {
    ++reads;
    // A failing frame reports its error without touching out, but still counts as a read.
    if (error_) return error_;
    out = coordinates(w_, h_);
    return std::nullopt;
  }
  // How many times the handler asked for pixels. 0 shows that pacing dropped the frame before any
  // read-back.
  int reads = 0;

 private:
  std::uint32_t w_, h_;
  std::optional<std::string> error_;
};

// A clock the test moves by hand.
struct ManualClock {
  // Starts one hour past the zero time point, so stepping back a few milliseconds cannot go below
  // it.
  Clock::time_point now = Clock::time_point{} + 1h;
  MonotonicClock fn() {
    // The returned function reads now on every call, so moves made after the handler is built are
    // seen. The ManualClock must outlive the handler.
    return [this] { return now; };
  }
};

TEST(CaptureHandler, PacesFramesByTheMinimumInterval) {
  struct Step {
    std::chrono::nanoseconds advance;  // since the previous step
    bool accepted;
  };
  // Each case starts a fresh handler. Its reference time begins at creation and moves only when a
  // frame is accepted. In the last case, frames at 30, 31 and 32 ms are offered and only the first
  // is taken. The frame at 60 ms is accepted because it is 30 ms after the accepted one.
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"within 30 ms of creation", {{10ms, false}, {20ms, true}}},
      {"exactly 30 ms passes", {{30ms, true}, {30ms, true}}},
      {"29.999 ms does not", {{30ms, true}, {29'999us, false}, {1us, true}}},
      {"a clock earlier than last", {{30ms, true}, {-5ms, false}, {35ms, true}}},
      {"dropped frames do not count", {{30ms, true}, {1ms, false}, {1ms, false}, {28ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    FrameSlot slot;
    CaptureHandler handler(slot, clock.fn());
    std::uint64_t published = 0;
    for (const Step& step : c.steps) {
      // Steps add up, so a negative advance puts the clock before the last accepted time.
      clock.now += step.advance;
      TestFrame frame(64, 32);
      // on_frame returns an error only when read-back fails; a dropped frame is not an error.
      ASSERT_FALSE(handler.on_frame(frame));
      EXPECT_EQ(frame.reads, step.accepted ? 1 : 0);
      if (step.accepted) ++published;
      // After a dropped step, take() still gives the most recent frame. So the seq checked is the
      // count of accepted frames so far, starting at 1.
      auto got = slot.take();
      if (published == 0) {
        EXPECT_EQ(got, nullptr);
      } else {
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->seq, published);
      }
    }
    EXPECT_EQ(handler.count(), published);
  }
}

TEST(CaptureHandler, AFailedReadBackGivesTheErrorAndStillAdvancesLast) {
  ManualClock clock;
  FrameSlot slot;
  CaptureHandler handler(slot, clock.fn());
  clock.now += 30ms;
  TestFrame broken(64, 32, "mapping failed");
  // The failed read happens at 30 ms. The frame at 40 ms is then not read, which shows the failed
  // attempt restarted the interval as a success would.
  EXPECT_EQ(handler.on_frame(broken), std::optional<std::string>("mapping failed"));
  EXPECT_EQ(slot.take(), nullptr);
  clock.now += 10ms;
  TestFrame early(64, 32);
  EXPECT_FALSE(handler.on_frame(early));
  EXPECT_EQ(early.reads, 0);
  clock.now += 20ms;
  TestFrame good(64, 32);
  EXPECT_FALSE(handler.on_frame(good));
  ASSERT_NE(slot.take(), nullptr);
  // A second take() returns the same frame again. Its seq of 1 shows the failed read used no
  // sequence number.
  EXPECT_EQ(slot.take()->seq, 1u);
}

// Writes `value` into every byte of the buffer it is given, as a read-back does, and
// remembers what that buffer was before.
class FillFrame : public CaptureFrame {
 public:
  FillFrame(std::uint32_t w, std::uint32_t h, std::uint8_t value) : w_(w), h_(h), value_(value) {}
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  std::optional<std::string> read_back(Bytes& out) override {
    // The size before resizing tells whether the handler passed a buffer already at full size,
    // that is, one reused from an earlier frame.
    size_before = out.size();
    out.resize(std::size_t{w_} * h_ * 4);
    buffer = out.data();
    std::fill(out.begin(), out.end(), value_);
    return std::nullopt;
  }
  std::size_t size_before = 0;
  const std::uint8_t* buffer = nullptr;

 private:
  std::uint32_t w_, h_;
  std::uint8_t value_;
};

TEST(CaptureHandler, ReusesBuffersNobodyHoldsAndNeverWritesAHeldFrame) {
  ManualClock clock;
  FrameSlot slot;
  CaptureHandler handler(slot, clock.fn());
  clock.now += 30ms;
  FillFrame first(64, 32, 1);
  ASSERT_FALSE(handler.on_frame(first));
  // held keeps the first frame alive through all later publishes, so its buffer must never be
  // handed to a read-back.
  const auto held = slot.take();  // a reader that keeps the first frame throughout
  std::set<const std::uint8_t*> buffers{first.buffer};
  int reused = 0;
  for (std::uint8_t v = 2; v <= 12; ++v) {
    clock.now += 30ms;
    FillFrame next(64, 32, v);
    ASSERT_FALSE(handler.on_frame(next));
    EXPECT_NE(next.buffer, first.buffer);
    // 64 x 32 x 4 = 8192 bytes. A buffer that arrives already at that size came from a frame
    // nobody holds any more.
    if (next.size_before == std::size_t{64} * 32 * 4) ++reused;
    buffers.insert(next.buffer);
    // Each published frame must carry this read's value, so buffers are not mixed up between
    // frames.
    ASSERT_EQ(slot.take()->data.front(), v);
  }
  EXPECT_TRUE(std::all_of(held->data.begin(), held->data.end(), [](auto b) { return b == 1; }));
  EXPECT_GE(reused, 9) << "frames nobody holds hand their buffers back";
  // Eleven reads with at most four distinct buffers, the held one included, show that buffers
  // circulate instead of being allocated anew.
  EXPECT_LE(buffers.size(), 4u);
}

TEST(Downscale, UsesTheSmallestWholeFactorAndTheTopLeftPixelOfEachBlock) {
  struct Case {
    std::uint32_t w, h, k, out_w, out_h;
  };
  // The cases fix the factor as the smallest k with w / k at most 1920. 1920 keeps k = 1, 1921
  // needs 2 and gives 960, and 3841 needs 3 and gives 1280. Heights divide by the same k rounding
  // down, so 5 rows with k = 3 give 1. A 0 x 0 image keeps k = 1 and gives no bytes.
  const Case cases[] = {
      {1920, 1080, 1, 1920, 1080}, {1279, 719, 1, 1279, 719},   {1921, 3, 2, 960, 1},
      {2560, 1440, 2, 1280, 720},  {3840, 2160, 2, 1920, 1080}, {3841, 5, 3, 1280, 1},
      {5120, 2880, 3, 1706, 960},  {5760, 3240, 3, 1920, 1080}, {0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(downscale_factor(c.w), c.k);
    const Bytes src = coordinates(c.w, c.h);
    const Bytes out = downscale(src, c.w, c.h, c.k);
    ASSERT_EQ(out.size(), std::size_t{c.out_w} * c.out_h * 4);
    int wrong = 0;
    for (std::uint32_t y = 0; y < c.out_h; ++y) {
      for (std::uint32_t x = 0; x < c.out_w; ++x) {
        const std::size_t o = (std::size_t{y} * c.out_w + x) * 4;
        // Output pixel (x, y) must equal source pixel (x k, y k), the top-left of its block. The
        // coordinate pattern makes any other choice visible.
        const std::size_t s = (std::size_t{y} * c.k * c.w + std::size_t{x} * c.k) * 4;
        if (!std::equal(out.begin() + o, out.begin() + o + 4, src.begin() + s)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(CaptureHandler, PublishesTheDownscaledFrame) {
  ManualClock clock;
  FrameSlot slot;
  CaptureHandler handler(slot, clock.fn());
  clock.now += 30ms;
  TestFrame frame(3840, 2160);
  ASSERT_FALSE(handler.on_frame(frame));
  auto got = slot.take();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->width, 1920u);
  EXPECT_EQ(got->height, 1080u);
  // A width of 3840 gives k = 2, so the published frame is the 1920 x 1080 downscale of what
  // read_back produced.
  EXPECT_EQ(got->data, downscale(coordinates(3840, 2160), 3840, 2160, 2));
}

}  // namespace
}  // namespace tovalin
