#pragma once

// The encoder thread of a media session: woken by each frame published into the FrameSlot
// (and looking again at least every ENCODE_INTERVAL), it encodes a new frame (or a forced
// key frame) as H.264, at most one per ENCODE_INTERVAL, and offers a T_VIDEO message to the
// outgoing queue without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "agent/frame_slot.hpp"
#include "agent/media_session.hpp"
#include "common/bytes.hpp"

namespace tovalin {

inline constexpr std::chrono::milliseconds ENCODE_INTERVAL{33};
// How often a busy link is looked at again, so that the newest frame follows soon after.
inline constexpr std::chrono::milliseconds LINK_POLL_INTERVAL{4};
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
  EncoderOptions(std::chrono::milliseconds encode_interval) : interval(encode_interval) {}

  std::chrono::milliseconds interval = ENCODE_INTERVAL;
  // Called on the encoder thread for each message built; must not block.
  std::function<void(const EncodeTrace&)> trace;
};

// The frame-rate cap: an encode starts `interval` after the previous one, or at once when
// that time has passed. So two encodes never start closer than `interval`, and the work of
// one frame does not add to the period.
class EncodePacer {
 public:
  using Clock = std::function<SteadyTime()>;
  using SleepUntil = std::function<void(SteadyTime)>;

  // Empty functions stand for the monotonic clock and std::this_thread::sleep_until. The
  // first encode may start at once.
  EncodePacer(std::chrono::nanoseconds interval, Clock clock = nullptr, SleepUntil sleep = nullptr);

  // Blocks until the next encode may start; gives that time.
  SteadyTime wait();

 private:
  SteadyTime now() const;

  std::chrono::nanoseconds interval_;
  Clock clock_;
  SleepUntil sleep_;
  std::optional<SteadyTime> last_;
};

// The thread body; run it on a thread of its own (detached by start_capture). Ends within
// about 50 ms once `stop` is set, or at once when no encoder can be made ("encoder: ..." on
// standard error). Encodes nothing while `outgoing` still holds a message or its receiver
// is busy sending one, so a slow link gets fewer frames, each the newest. Writes only to
// `outgoing` (never waiting: a refused message is dropped and sets `keyframe`) and to
// `keyframe`. Never throws.
void encoder_thread(SharedFlag stop, SharedFlag keyframe, FrameSlot slot, OutgoingSender outgoing,
                    EncoderOptions options = {});

// Microseconds of a non-negative duration as the T_VIDEO timestamp gives them: whole seconds
// * 1,000,000 + nanoseconds / 1000; zero for a negative one.
std::uint64_t video_timestamp(std::chrono::nanoseconds since_start);

}  // namespace tovalin
