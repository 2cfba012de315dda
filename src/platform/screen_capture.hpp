#pragma once

// Capture of one monitor: start, frame delivery on the component's own capture thread, stop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "common/bytes.hpp"
#include "common/channel.hpp"

namespace tovalin {

// Names a monitor for the component that found it; meaningless to anyone else.
struct MonitorHandle {
  std::uint64_t value = 0;
};

enum class PixelFormat { Bgra8 };

// What to capture. Everything the platform offers beyond these keeps its default.
struct CaptureSettings {
  MonitorHandle monitor;
  PixelFormat format = PixelFormat::Bgra8;
};

// One delivered frame. Valid only during the on_frame call it is passed to; its size is
// known before any pixel is copied, so a handler can drop it for nothing.
class CaptureFrame {
 public:
  virtual ~CaptureFrame() = default;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
  virtual PixelFormat format() const { return PixelFormat::Bgra8; }
  // Replaces `out` with the pixels as tightly packed BGRA rows, top row first, alpha 255
  // (width * height * 4 bytes). An error text when the pixels cannot be read.
  virtual std::optional<std::string> read_back(Bytes& out) = 0;
};

// Receives the frames of one capture. Called on the capture thread only, one frame at a
// time, under the component's handler mutex. An error ends the capture (the component
// keeps it as the capture thread's result).
class FrameHandler {
 public:
  virtual ~FrameHandler() = default;
  virtual std::optional<std::string> on_frame(CaptureFrame& frame) = 0;
};

// Called once on the capture thread, just before the capture starts.
using HandlerFactory = std::function<std::unique_ptr<FrameHandler>()>;

// The handler behind the component's own mutex, shared by the capture thread and the
// ActiveCapture.
struct LockedHandler {
  std::mutex mu;
  std::unique_ptr<FrameHandler> handler;
};

// The capture thread's side of a running capture: how to wake it with its quit message
// and what it ended with. Outlives the thread (shared with the ActiveCapture).
struct CaptureLink {
  // Wakes the capture thread so that it sees its halt flag. False when the message could
  // not be posted. Thread-safe; never blocks.
  std::function<bool()> post_quit;
  // Set by the capture thread as its last act, after `result`.
  std::atomic<bool> ended{false};
  // The error the capture thread ended with; nullopt for a clean end.
  std::optional<std::string> result;
};

// What a successful start gives. Owned by whoever stops the capture (capture_stop_thread).
struct ActiveCapture {
  SharedFlag halt;
  std::thread thread;
  std::shared_ptr<LockedHandler> handler;
  std::shared_ptr<CaptureLink> link;
};

using CaptureStart = std::variant<ActiveCapture, std::string>;

// One screen-capture facility of this system. Shared and long-lived; every operation is
// safe from any thread, and each capture runs on a thread of its own.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  // The capture of this system's desktop (X11 here).
  static std::shared_ptr<ScreenCapture> Create();

  // The monitor that contains the point (0, 0), the primary one when several do; nullopt
  // when there is none (or the desktop cannot be reached).
  virtual std::optional<MonitorHandle> primary_monitor() = 0;

  // Starts a capture thread and returns once the capture on it runs (an ActiveCapture) or
  // the thread has ended without getting there (its error text, the thread joined).
  virtual CaptureStart start(const CaptureSettings& settings, HandlerFactory make_handler) = 0;

  // Sets the halt flag, posts the quit message and waits for the capture thread; gives the
  // thread's result, or an error without waiting when the quit could not be posted to a
  // thread that still runs. Same for every facility.
  static std::optional<std::string> stop(ActiveCapture& capture);
};

// The text a capture thread gives when it ended abnormally.
inline constexpr const char* CAPTURE_THREAD_FAILED = "Failed to join thread";
// The text for a monitor that is not (or no longer) there.
inline constexpr const char* MONITOR_NOT_FOUND = "Failed to find the specified monitor.";

// What the body of a capture thread calls once its capture runs: hands the halt flag and
// the handler back to the thread blocked in start_capture_thread.
class CaptureHandshake {
 public:
  CaptureHandshake(Sender<SharedFlag> halt_tx, Sender<std::shared_ptr<LockedHandler>> handler_tx)
      : halt_tx_(std::move(halt_tx)), handler_tx_(std::move(handler_tx)) {}
  void started(SharedFlag halt, std::shared_ptr<LockedHandler> handler) {
    halt_tx_.try_send(std::move(halt));
    handler_tx_.try_send(std::move(handler));
    halt_tx_.reset();
    handler_tx_.reset();
  }
  // Drops both senders, so that a start still waiting learns that the thread ended.
  void abandon() {
    halt_tx_.reset();
    handler_tx_.reset();
  }

 private:
  Sender<SharedFlag> halt_tx_;
  Sender<std::shared_ptr<LockedHandler>> handler_tx_;
};

// The body of a capture thread: sets up, calls handshake.started(...) once the capture
// runs, delivers frames until its halt flag is set, and gives its error (nullopt on a clean
// end). Runs on the new thread; an exception it throws ends the thread with
// CAPTURE_THREAD_FAILED.
using CaptureBody = std::function<std::optional<std::string>(CaptureHandshake& handshake)>;

// The start handshake every facility shares: runs `body` on a new thread and blocks until
// it has started (halt flag, then handler) or ended. `post_quit` becomes the link's.
CaptureStart start_capture_thread(CaptureBody body, std::function<bool()> post_quit);

// Passes one frame to the handler under its mutex. On an error, the component keeps it,
// sets `halt` and ends the capture.
inline std::optional<std::string> deliver_frame(LockedHandler& locked, CaptureFrame& frame) {
  std::lock_guard lk(locked.mu);
  if (!locked.handler) return std::nullopt;
  return locked.handler->on_frame(frame);
}

}  // namespace tovalin
