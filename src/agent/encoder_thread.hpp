#pragma once

// The encoder thread of a media session: every ENCODE_INTERVAL it looks at the FrameSlot,
// encodes a new frame (or a forced key frame) as H.264 and offers a T_VIDEO message to the
// outgoing queue without waiting.

#include <chrono>
#include <cstdint>
#include <functional>

#include "agent/frame_slot.hpp"
#include "agent/media_session.hpp"
#include "common/bytes.hpp"

namespace tovalin {

inline constexpr std::chrono::milliseconds ENCODE_INTERVAL{33};
inline constexpr std::uint64_t KEYFRAME_EVERY = 300;

// T_VIDEO layout: type, flags, 8-byte big-endian microseconds, Annex-B access unit.
inline constexpr std::size_t VIDEO_HEADER_SIZE = 10;
inline constexpr std::uint8_t VIDEO_FLAG_KEY = 1;

using SteadyTime = std::chrono::steady_clock::time_point;

// When one sent frame went through the encoder thread: `timestamp` is its T_VIDEO timestamp,
// the times are of the monotonic clock.
struct EncodeTrace {
  std::uint64_t timestamp = 0;
  bool key = false;
  SteadyTime published, started, ended;
};

// Knobs for tests and benches; the defaults are the real ones.
struct EncoderOptions {
  EncoderOptions() = default;
  EncoderOptions(std::chrono::milliseconds look_interval) : interval(look_interval) {}

  std::chrono::milliseconds interval = ENCODE_INTERVAL;
  // Called on the encoder thread for each message built; must not block.
  std::function<void(const EncodeTrace&)> trace;
};

// Paces the looks at the FrameSlot by the clock: a look comes `interval` after the previous
// look, or at once when the work since then took longer. So two looks are never closer than
// `interval`, and the work of one frame does not add to the period.
class LookPacer {
 public:
  using Clock = std::function<SteadyTime()>;
  using SleepUntil = std::function<void(SteadyTime)>;

  // Empty functions stand for the monotonic clock and std::this_thread::sleep_until. The
  // first look is due one interval after construction.
  LookPacer(std::chrono::nanoseconds interval, Clock clock = nullptr, SleepUntil sleep = nullptr);

  // Blocks until the next look is due; gives the time of that look.
  SteadyTime wait();

 private:
  SteadyTime now() const;

  std::chrono::nanoseconds interval_;
  Clock clock_;
  SleepUntil sleep_;
  SteadyTime last_;
};

// The thread body; run it on a thread of its own (detached by start_capture). Ends at its
// first look at `stop` once set, or at once when no encoder can be made ("encoder: ..." on
// standard error). Encodes nothing while `outgoing` still holds a message or its receiver
// is busy sending one, so a slow link gets fewer frames, each the newest. Writes only to `outgoing` (never waiting: a refused
// message is dropped and sets `keyframe`) and to `keyframe`. Never throws.
void encoder_thread(SharedFlag stop, SharedFlag keyframe, FrameSlot slot, OutgoingSender outgoing,
                    EncoderOptions options = {});

// Microseconds of a non-negative duration as the T_VIDEO timestamp gives them: whole seconds
// * 1,000,000 + nanoseconds / 1000; zero for a negative one.
std::uint64_t video_timestamp(std::chrono::nanoseconds since_start);

}  // namespace tovalin
