#pragma once

// Scripted double of ScreenCapture for unit tests: the test pushes frames, the fake delivers
// them on a real capture thread through the same start handshake and stop as the real one.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "platform/screen_capture.hpp"

namespace tovalin {

// One scripted frame. `pixels` is packed BGRA of width * height * 4 bytes; a set
// `read_error` makes the read-back fail with that text instead.
struct FakeFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes pixels;
  std::optional<std::string> read_error;
};

// What the fake's starts do.
struct FakeCaptureScript {
  std::optional<MonitorHandle> monitor = MonitorHandle{1};
  // The capture thread ends with this text before its capture runs.
  std::optional<std::string> start_error;
  // The capture thread ends by throwing before its capture runs.
  bool start_throws = false;
};

// Must outlive every capture it started (stop them first).
class FakeScreenCapture : public ScreenCapture {
 public:
  using Script = FakeCaptureScript;

  explicit FakeScreenCapture(Script script = {}) : script_(std::move(script)) {}

  std::optional<MonitorHandle> primary_monitor() override { return script_.monitor; }
  CaptureStart start(const CaptureSettings& settings, HandlerFactory make_handler) override;

  // Queues a frame for the running capture; false when none runs. Any thread.
  bool push(FakeFrame frame);

  // Counters, safe from any thread.
  int starts() const { return starts_.load(); }
  int threads_running() const { return running_.load(); }
  int frames_delivered() const { return delivered_.load(); }
  int read_backs() const { return read_backs_.load(); }
  // The error the last capture thread ended with because its handler failed.
  std::optional<std::string> last_handler_error() const;

 private:
  struct Item {
    bool quit = false;
    FakeFrame frame;
  };

  Script script_;
  std::atomic<int> starts_{0};
  std::atomic<int> running_{0};
  std::atomic<int> delivered_{0};
  std::atomic<int> read_backs_{0};
  mutable std::mutex mu_;
  Sender<Item> current_;
  std::optional<std::string> handler_error_;
};

}  // namespace tovalin
