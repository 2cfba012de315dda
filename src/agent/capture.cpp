#include "agent/capture.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "agent/capture_handler.hpp"
#include "agent/encoder_thread.hpp"
#include "agent/frame_slot.hpp"
#include "platform/screen_capture.hpp"

namespace tovalin {

namespace {
constexpr const char* NO_PRIMARY_MONITOR = "нет основного монитора: ";
constexpr const char* CAPTURE_START_FAILED = "не удалось начать захват экрана: ";
// Set (to anything) to have the encoder thread write one line per sent frame to standard
// error, for the pipeline bench.
constexpr const char* VIDEO_TRACE_ENV = "TOVALIN_VIDEO_TRACE";

// Wall-clock milliseconds of a monotonic instant, so that the bench can line the stages up
// with the page's and the desktop's clocks.
double wall_ms(SteadyTime t) {
  const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - t);
  return std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count();
}

// "video-trace TIMESTAMP KEY PUBLISHED STARTED ENDED" (the times in wall-clock ms).
void print_trace(const EncodeTrace& t) {
  std::fprintf(stderr, "video-trace %llu %d %.3f %.3f %.3f\n",
               static_cast<unsigned long long>(t.timestamp), t.key ? 1 : 0, wall_ms(t.published),
               wall_ms(t.started), wall_ms(t.ended));
}
}  // namespace

std::optional<std::string> start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::optional<std::string> start_capture(ScreenCapture& capture, OutgoingSender outgoing,
                                         SharedFlag stop, SharedFlag keyframe,
                                         const ThreadStarter& start_thread) {
  FrameSlot slot;
  const std::optional<MonitorHandle> monitor = capture.primary_monitor();
  if (!monitor) return std::string(NO_PRIMARY_MONITOR) + MONITOR_NOT_FOUND;

  CaptureSettings settings;
  settings.monitor = *monitor;
  settings.format = PixelFormat::Bgra8;
  CaptureStart started =
      capture.start(settings, [slot] { return std::make_unique<CaptureHandler>(slot); });
  if (auto* error = std::get_if<std::string>(&started)) {
    return CAPTURE_START_FAILED + *error;
  }

  // Kept here as well: a thread that never started must not take the capture with it.
  auto active = std::make_shared<ActiveCapture>(std::move(std::get<ActiveCapture>(started)));
  if (auto error =
          start_thread([stop, active] { capture_stop_thread(stop, std::move(*active)); })) {
    ScreenCapture::stop(*active);
    return CAPTURE_START_FAILED + *error;
  }
  active.reset();
  EncoderOptions options;
  if (std::getenv(VIDEO_TRACE_ENV)) options.trace = print_trace;
  if (auto error = start_thread([stop, keyframe, slot, outgoing, options]() mutable {
        encoder_thread(std::move(stop), std::move(keyframe), std::move(slot), std::move(outgoing),
                       std::move(options));
      })) {
    stop->store(true);  // capture_stop_thread ends the capture
    return CAPTURE_START_FAILED + *error;
  }
  return std::nullopt;
}

}  // namespace tovalin
