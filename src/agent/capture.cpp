#include "agent/capture.hpp"

#include <thread>
#include <variant>

#include "agent/capture_handler.hpp"
#include "agent/encoder_thread.hpp"
#include "agent/frame_slot.hpp"
#include "platform/screen_capture.hpp"

namespace tovalin {

std::optional<std::string> start_capture(ScreenCapture& capture, OutgoingSender outgoing,
                                         SharedFlag stop, SharedFlag keyframe) {
  FrameSlot slot;
  const std::optional<MonitorHandle> monitor = capture.primary_monitor();
  if (!monitor) return std::string("нет основного монитора: Failed to find the specified monitor.");

  CaptureSettings settings;
  settings.monitor = *monitor;
  settings.format = PixelFormat::Bgra8;
  CaptureStart started =
      capture.start(settings, [slot] { return std::make_unique<CaptureHandler>(slot); });
  if (auto* error = std::get_if<std::string>(&started)) {
    return "не удалось начать захват экрана: " + *error;
  }

  std::thread(capture_stop_thread, stop, std::move(std::get<ActiveCapture>(started))).detach();
  std::thread(encoder_thread, std::move(stop), std::move(keyframe), std::move(slot),
              std::move(outgoing), EncoderOptions{})
      .detach();
  return std::nullopt;
}

}  // namespace tovalin
