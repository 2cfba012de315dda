#pragma once

// Start of the screen capture for a media session.

#include <optional>
#include <string>

#include "agent/media_session.hpp"

namespace tovalin {

// Finds the primary monitor, starts the capture component (blocking until it runs or
// failed), then capture_stop_thread and encoder_thread, both detached. Gives the
// error text on failure, with nothing left running.
std::optional<std::string> start_capture(ScreenCapture& capture, OutgoingSender outgoing,
                                         SharedFlag stop, SharedFlag keyframe);

}  // namespace tovalin
