#pragma once

// The per-viewer media state and what starts it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "common/bytes.hpp"
#include "common/channel.hpp"

namespace tovalin {

class ScreenCapture;
class InputInjector;
class Clipboard;

// Sending end of the relay session's bounded queue of whole binary messages.
using OutgoingSender = Sender<Bytes>;
inline constexpr std::size_t OUTGOING_CAPACITY = 8;

// Hash of the clipboard content last seen or written, to avoid sending it back, and what
// its user knows of the clipboard's owner since it was last set anew (`generation`): an
// owner's text is looked at again while it stays, its image is not; a read that failed
// is tried again after a growing pause.
struct ClipGuard {
  std::mutex mu;
  std::uint64_t last = 0;
  std::uint64_t generation = 0;
  // The owner held text when it was last read.
  bool text_owner = false;
  // Reads of this owner that failed in a row.
  int failures = 0;
  // When the next look at this owner (a retry, or its text again) is due.
  std::chrono::steady_clock::time_point look_at{};
  // What the first read of this generation that succeeds finds is recorded, not sent.
  std::uint64_t quiet_generation = 0;
};

// One owner (the relay session); move-only. Destruction stores true into `stop`
// and waits for nothing: every thread of the session ends by itself.
struct MediaSession {
  SharedFlag stop;
  SharedFlag keyframe;
  Sender<Bytes> input;
  std::shared_ptr<ClipGuard> clip;

  MediaSession() = default;
  MediaSession(SharedFlag s, SharedFlag k, Sender<Bytes> in, std::shared_ptr<ClipGuard> c)
      : stop(std::move(s)), keyframe(std::move(k)), input(std::move(in)), clip(std::move(c)) {}
  MediaSession(MediaSession&&) noexcept = default;
  MediaSession& operator=(MediaSession&& o) noexcept {
    if (this != &o) {
      end();
      stop = std::move(o.stop);
      keyframe = std::move(o.keyframe);
      input = std::move(o.input);
      clip = std::move(o.clip);
    }
    return *this;
  }
  MediaSession(const MediaSession&) = delete;
  MediaSession& operator=(const MediaSession&) = delete;
  ~MediaSession() { end(); }

 private:
  void end() {
    if (stop) stop->store(true);
    stop.reset();
    keyframe.reset();
    input.reset();
    clip.reset();
  }
};

// The operating-system facilities a media session uses. Shared, long-lived.
struct MediaPlatform {
  std::shared_ptr<ScreenCapture> capture;
  // Creates an input injector on the calling (input) thread; nullptr with `error`
  // set when it cannot.
  std::function<std::unique_ptr<InputInjector>(std::string& error)> make_injector;
  std::shared_ptr<Clipboard> clipboard;
};

using MediaResult = std::variant<MediaSession, std::string>;

// Starts capture, capture stop, encoder, clipboard watcher and input threads, in
// that order. On failure nothing of the session is left running.
MediaResult start_media(const MediaPlatform& platform, OutgoingSender outgoing);

// What the relay session calls to admit a viewer; tests pass their own.
using StartMedia = std::function<MediaResult(OutgoingSender)>;

}  // namespace tovalin
