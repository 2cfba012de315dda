#include "agent/encoder_thread.hpp"

#include <cstdio>
#include <memory>
#include <thread>
#include <variant>

#include "agent/colour.hpp"
#include "agent/h264_encoder.hpp"

namespace tovalin {

std::uint64_t video_timestamp(std::chrono::nanoseconds since_start) {
  const auto ns = since_start.count();
  if (ns < 0) return 0;
  const auto n = static_cast<std::uint64_t>(ns);
  return (n / 1'000'000'000) * 1'000'000 + (n % 1'000'000'000) / 1000;
}

EncodePacer::EncodePacer(std::chrono::nanoseconds interval, Clock clock, SleepUntil sleep)
    : interval_(interval), clock_(std::move(clock)), sleep_(std::move(sleep)) {}

SteadyTime EncodePacer::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

SteadyTime EncodePacer::wait() {
  if (last_) {
    const SteadyTime due = *last_ + interval_;
    if (now() < due) {
      if (sleep_) {
        sleep_(due);
      } else {
        std::this_thread::sleep_until(due);
      }
    }
  }
  last_ = now();
  return *last_;
}

namespace {

bool is_sendable(EVideoFrameType type) {
  return type == videoFrameTypeIDR || type == videoFrameTypeI || type == videoFrameTypeP;
}

Bytes video_message(const H264Encoder& encoder, std::uint64_t micros) {
  Bytes msg;
  msg.reserve(4096);
  msg.push_back(T_VIDEO);
  const EVideoFrameType type = encoder.frame_type();
  msg.push_back(type == videoFrameTypeP ? 0 : VIDEO_FLAG_KEY);
  for (int shift = 56; shift >= 0; shift -= 8) {
    msg.push_back(static_cast<std::uint8_t>(micros >> shift));
  }
  encoder.append_access_unit(msg);
  return msg;
}

// Of each of the first h rows, the first w pixels.
Bytes crop(const CapturedFrame& frame, std::size_t w, std::size_t h) {
  Bytes out(w * h * 4);
  const std::size_t src_stride = frame.width * 4;
  for (std::size_t y = 0; y < h; ++y) {
    std::copy_n(frame.data.data() + y * src_stride, w * 4, out.data() + y * w * 4);
  }
  return out;
}

void run_encoder(const SharedFlag& stop, const SharedFlag& keyframe, const FrameSlot& slot,
                 OutgoingSender& outgoing, const EncoderOptions& options) {
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  std::uint64_t last_seq = 0;
  std::unique_ptr<H264Encoder> encoder;
  // Waits are cut into pieces of at most STOP_CHECK, so that a long interval (tests) does
  // not delay the end.
  constexpr std::chrono::milliseconds STOP_CHECK{50};
  EncodePacer pacer(options.interval, nullptr, [&](SteadyTime until) {
    while (!stop->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + STOP_CHECK));
    }
  });
  // While the link has not taken the last message or is still sending it, a new one would
  // only wait behind it and grow stale; the newest frame is encoded once the link is free.
  const auto link_busy = [&] { return outgoing.queued() > 0 || outgoing.receiver_busy(); };

  while (!stop->load()) {
    if (link_busy()) {
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(LINK_POLL_INTERVAL, options.interval));
      continue;
    }
    // A change is encoded as soon as it is published; the timeout lets `stop` and a key
    // frame asked for on a still screen be seen.
    const auto look_again = std::min<std::chrono::nanoseconds>(options.interval, STOP_CHECK);
    std::shared_ptr<const CapturedFrame> frame =
        slot.wait_newer(last_seq, std::chrono::steady_clock::now() + look_again);
    if (!frame) continue;
    if (frame->seq == last_seq && !keyframe->load() && count % KEYFRAME_EVERY != 0) continue;
    const SteadyTime look = pacer.wait();
    if (stop->load() || link_busy()) continue;
    // Frames published during the cap's wait replace the one that woke us.
    frame = slot.take();

    const bool forced_by_request = keyframe->exchange(false);
    const bool forced_by_count = count % KEYFRAME_EVERY == 0;
    const bool forced = forced_by_request || forced_by_count;
    if (!forced && frame->seq == last_seq) continue;
    const std::uint64_t previous_seq = last_seq;
    last_seq = frame->seq;

    const std::size_t w = frame->width & ~std::size_t{1};
    const std::size_t h = frame->height & ~std::size_t{1};
    if (!encoder || encoder->width() != w || encoder->height() != h) {
      auto made = H264Encoder::create(w, h);
      if (auto* error = std::get_if<std::string>(&made)) {
        std::fprintf(stderr, "encoder: %s\n", error->c_str());
        return;
      }
      encoder = std::move(std::get<std::unique_ptr<H264Encoder>>(made));
    }

    Bytes cropped;
    const std::uint8_t* pixels = frame->data.data();
    if (frame->width != w || frame->height != h) {
      cropped = crop(*frame, w, h);
      pixels = cropped.data();
    }
    bgra_to_i420(pixels, w, h, {encoder->plane_y(), encoder->plane_u(), encoder->plane_v()});

    if (forced) encoder->force_intra();
    if (encoder->encode() != EncodeStatus::Ok) continue;
    if (!is_sendable(encoder->frame_type())) {
      // The rate control skipped it: the same picture is tried again at the next look, or a
      // screen that stands still would keep showing an older one.
      last_seq = previous_seq;
      continue;
    }

    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t timestamp = video_timestamp(now - t0);
    Bytes msg = video_message(*encoder, timestamp);
    if (options.trace) {
      options.trace({timestamp, msg[1] == VIDEO_FLAG_KEY, frame->published, look, now});
    }
    ++count;
    // Refused only when another sender filled the queue meanwhile or it closed: the
    // viewer's picture then lacks this frame and needs a key frame.
    if (!outgoing.try_send(std::move(msg))) keyframe->store(true);
  }
}

}  // namespace

void encoder_thread(SharedFlag stop, SharedFlag keyframe, FrameSlot slot, OutgoingSender outgoing,
                    EncoderOptions options) {
  try {
    run_encoder(stop, keyframe, slot, outgoing, options);
  } catch (...) {
    // Out of memory is the only way here; the session goes on without video.
  }
}

}  // namespace tovalin
