#pragma once

// The media session's clipboard watcher thread.

#include <memory>

#include "agent/media_session.hpp"
#include "common/bytes.hpp"
#include "platform/clipboard.hpp"

namespace tovalin {

// Thread body. Records what the clipboard holds at the start without sending it, then
// every CLIP_POLL_INTERVAL queues each change on `outgoing` (waiting for room; a
// closed queue drops it) until it finds `stop` set before a wait.
void watch_clipboard(std::shared_ptr<Clipboard> clipboard, std::shared_ptr<ClipGuard> guard,
                     SharedFlag stop, OutgoingSender outgoing);

}  // namespace tovalin
