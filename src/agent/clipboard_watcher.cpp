#include "agent/clipboard_watcher.hpp"

#include <thread>

#include "agent/clipboard_sync.hpp"

namespace tovalin {

void watch_clipboard(std::shared_ptr<Clipboard> clipboard, std::shared_ptr<ClipGuard> guard,
                     SharedFlag stop, OutgoingSender outgoing) {
  // What the clipboard held before the viewer came is not the viewer's business.
  record_clip(*clipboard, *guard);
  while (!stop->load()) {
    std::this_thread::sleep_for(CLIP_POLL_INTERVAL);
    if (auto found = poll_clip(*clipboard, *guard)) {
      Bytes message;
      message.reserve(found->second.size() + 1);
      message.push_back(found->first);
      message.insert(message.end(), found->second.begin(), found->second.end());
      // A closed queue (the relay session ended) drops it; keep polling until stopped.
      outgoing.send(std::move(message));
    }
  }
}

}  // namespace tovalin
