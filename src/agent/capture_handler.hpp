#pragma once

// The frame handler of a capture (pacing, read-back, downscale, publishing into the
// FrameSlot) and the thread that stops the capture when the session ends.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/frame_slot.hpp"
#include "common/bytes.hpp"
#include "platform/screen_capture.hpp"

namespace tovalin {

inline constexpr std::chrono::nanoseconds MIN_FRAME_INTERVAL{30'000'000};
inline constexpr std::uint32_t MAX_FRAME_WIDTH = 1920;
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The whole downscale factor for a frame `width` pixels wide: ceil(width / MAX_FRAME_WIDTH),
// at least 1.
std::uint32_t downscale_factor(std::uint32_t width);

// Point-samples packed BGRA: output pixel (x, y) is source pixel (x * k, y * k); the output
// is (width / k) x (height / k), packed. k == 1 copies.
Bytes downscale(const Bytes& bgra, std::uint32_t width, std::uint32_t height, std::uint32_t k);
// The same into `out` (resized, every byte written), for k >= 1.
void downscale_into(const Bytes& bgra, std::uint32_t width, std::uint32_t height, std::uint32_t k,
                    Bytes& out);

// Keeps at most one frame per MIN_FRAME_INTERVAL and publishes it, downscaled, into the
// slot with seq 1, 2, ... Created on the capture thread and called there only (the component
// serialises calls). `clock` is the monotonic clock (tests pass their own). Frames are read
// into buffers handed back by earlier frames once nobody holds them; a frame still held by a
// reader is never written again.
class CaptureHandler : public FrameHandler {
 public:
  explicit CaptureHandler(FrameSlot slot, MonotonicClock clock = nullptr);

  // Drops the frame (success, nothing read) when less than MIN_FRAME_INTERVAL has passed
  // since the last accepted one; otherwise advances `last` before reading the pixels back,
  // so that a failed read-back (the error returned) still counts.
  std::optional<std::string> on_frame(CaptureFrame& frame) override;

  std::uint64_t count() const { return count_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  std::uint64_t count_ = 0;
  FrameSlot slot_;
  std::chrono::steady_clock::time_point last_;
  MonotonicClock clock_;
  Bytes scratch_;  // full-size read-back when downscaling, reused
  std::shared_ptr<FramePool> pool_;
};

// Thread body: reads `stop` every STOP_POLL_INTERVAL (first before sleeping); once set, stops
// the capture through `capture` (waiting for its thread), ignores the result and ends.
void capture_stop_thread(SharedFlag stop, ActiveCapture active);

}  // namespace tovalin
