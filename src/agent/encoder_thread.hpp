#pragma once

// The encoder thread of a media session: every ENCODE_INTERVAL it looks at the FrameSlot,
// encodes a new frame (or a forced key frame) as H.264 and offers a T_VIDEO message to the
// outgoing queue without waiting.

#include <chrono>
#include <cstdint>

#include "agent/frame_slot.hpp"
#include "agent/media_session.hpp"
#include "common/bytes.hpp"

namespace tovalin {

inline constexpr std::chrono::milliseconds ENCODE_INTERVAL{33};
inline constexpr std::uint64_t KEYFRAME_EVERY = 300;

// T_VIDEO layout: type, flags, 8-byte big-endian microseconds, Annex-B access unit.
inline constexpr std::size_t VIDEO_HEADER_SIZE = 10;
inline constexpr std::uint8_t VIDEO_FLAG_KEY = 1;

// Knobs for tests; the defaults are the real ones.
struct EncoderOptions {
  std::chrono::milliseconds interval = ENCODE_INTERVAL;
};

// The thread body; run it on a thread of its own (detached by start_capture). Ends at its
// first look at `stop` once set, or at once when no encoder can be made ("encoder: ..." on
// standard error). Writes only to `outgoing` (never waiting: a refused message is dropped
// and sets `keyframe`) and to `keyframe`. Never throws.
void encoder_thread(SharedFlag stop, SharedFlag keyframe, FrameSlot slot, OutgoingSender outgoing,
                    EncoderOptions options = {});

// Microseconds of a non-negative duration as the T_VIDEO timestamp gives them: whole seconds
// * 1,000,000 + nanoseconds / 1000; zero for a negative one.
std::uint64_t video_timestamp(std::chrono::nanoseconds since_start);

}  // namespace tovalin
