#include "agent/capture.hpp"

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
}  // namespace

std::optional<std::string> start_capture(ScreenCapture& capture, OutgoingSender outgoing,
                                         SharedFlag stop, SharedFlag keyframe) {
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

  std::thread(capture_stop_thread, stop, std::move(std::get<ActiveCapture>(started))).detach();
  std::thread(encoder_thread, std::move(stop), std::move(keyframe), std::move(slot),
              std::move(outgoing), EncoderOptions{})
      .detach();
  return std::nullopt;
}

}  // namespace tovalin
