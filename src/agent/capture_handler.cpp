/*
 * Paces, reads back, shrinks and publishes captured frames. on_frame drops frames that arrive too
 * soon, then reads the pixels straight into a pooled frame, or into a reused scratch buffer that
 * downscale_into point-samples to at most MAX_FRAME_WIDTH columns, and publishes the result.
 * capture_stop_thread waits for the shared stop flag and then stops the capture.
 */
#include "agent/capture_handler.hpp"

#include <algorithm>
#include <thread>

namespace tovalin {

std::uint32_t downscale_factor(std::uint32_t width) {
  // Ceiling division: 3840 gives 2, 1921 gives 2 and 1920 gives 1; a zero width gives k 0, which
  // is raised to 1.
  const std::uint32_t k = width / MAX_FRAME_WIDTH + (width % MAX_FRAME_WIDTH != 0 ? 1 : 0);
  return k == 0 ? 1 : k;
}

Bytes downscale(const Bytes& bgra, std::uint32_t width, std::uint32_t height, std::uint32_t k) {
  // A k of 0 also lands here, so the divisions in downscale_into never see zero.
  if (k <= 1) return bgra;
  Bytes out;
  downscale_into(bgra, width, height, k, out);
  return out;
}

void downscale_into(const Bytes& bgra, std::uint32_t width, std::uint32_t height, std::uint32_t k,
                    Bytes& out) {
  const std::size_t out_w = width / k;
  const std::size_t out_h = height / k;
  out.resize(out_w * out_h * 4);
  const std::size_t src_stride = std::size_t{width} * 4;
  std::uint8_t* dst = out.data();
  for (std::size_t y = 0; y < out_h; ++y) {
    // Source rows 0, k, 2k and so on are sampled, and rows or columns past out_h * k and out_w * k
    // are dropped; for example, width 1921 with k 2 gives 960 columns.
    const std::uint8_t* row = bgra.data() + y * k * src_stride;
    for (std::size_t x = 0; x < out_w; ++x) {
      std::copy_n(row + x * k * 4, 4, dst);
      dst += 4;
    }
  }
}

CaptureHandler::CaptureHandler(FrameSlot slot, MonotonicClock clock)
    : slot_(std::move(slot)), clock_(std::move(clock)), pool_(std::make_shared<FramePool>()) {
  // The first frame is accepted only once MIN_FRAME_INTERVAL has passed since construction.
  last_ = now();
}

std::chrono::steady_clock::time_point CaptureHandler::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::optional<std::string> CaptureHandler::on_frame(CaptureFrame& frame) {
  const auto t = now();
  // A clock that went backwards counts as no time passed, so the frame is dropped.
  const auto elapsed = t < last_ ? std::chrono::nanoseconds::zero() : t - last_;
  if (elapsed < MIN_FRAME_INTERVAL) return std::nullopt;
  last_ = now();

  const std::uint32_t w = frame.width();
  const std::uint32_t h = frame.height();
  const std::uint32_t k = downscale_factor(w);
  std::shared_ptr<CapturedFrame> published = pool_->make_frame();
  if (k == 1) {
    if (auto error = frame.read_back(published->data)) return error;
  } else {
    if (auto error = frame.read_back(scratch_)) return error;
    downscale_into(scratch_, w, h, k, published->data);
  }
  ++count_;
  published->width = w / k;
  published->height = h / k;
  published->seq = count_;
  published->published = now();
  slot_.publish(std::move(published));
  return std::nullopt;
}

void capture_stop_thread(SharedFlag stop, ActiveCapture active) {
  while (!stop->load()) std::this_thread::sleep_for(STOP_POLL_INTERVAL);
  ScreenCapture::stop(active);
}

}  // namespace tovalin
