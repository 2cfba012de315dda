#include "agent/media_session.hpp"

#include <iostream>
#include <system_error>
#include <thread>

#include "agent/capture.hpp"
#include "agent/clipboard_watcher.hpp"
#include "agent/input.hpp"

namespace tovalin {

MediaResult start_media(const MediaPlatform& platform, OutgoingSender outgoing) {
  SharedFlag stop = make_flag(false);
  SharedFlag keyframe = make_flag(true);
  if (!platform.capture) return std::string("не удалось начать захват экрана: no capture");
  if (auto error = start_capture(*platform.capture, outgoing, stop, keyframe)) return *error;

  auto clip = std::make_shared<ClipGuard>();
  if (platform.clipboard) {
    try {
      std::thread(watch_clipboard, platform.clipboard, clip, stop, std::move(outgoing)).detach();
    } catch (const std::system_error& e) {
      std::cerr << "media: clipboard watcher: " << e.what() << "\n";
    }
  }
  Sender<Bytes> input = start_input(platform.make_injector);
  return MediaSession(std::move(stop), std::move(keyframe), std::move(input), std::move(clip));
}

}  // namespace tovalin
