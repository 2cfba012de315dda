#pragma once

// Start of the screen capture for a media session.

#include <functional>
#include <optional>
#include <string>

#include "agent/media_session.hpp"

namespace tovalin {

// Runs `body` on a new detached thread; the system's reason when the thread cannot be made.
using ThreadStarter = std::function<std::optional<std::string>(std::function<void()> body)>;
std::optional<std::string> start_detached(std::function<void()> body);

// Finds the primary monitor, starts the capture component (blocking until it runs or
// failed), then capture_stop_thread and encoder_thread, both detached through
// `start_thread`. Gives the error text on failure, with nothing left running: when a
// thread cannot be made, the capture is stopped (at once, or by capture_stop_thread
// within its poll interval once `stop` is set).
std::optional<std::string> start_capture(ScreenCapture& capture, OutgoingSender outgoing,
                                         SharedFlag stop, SharedFlag keyframe,
                                         const ThreadStarter& start_thread = start_detached);

}  // namespace tovalin
