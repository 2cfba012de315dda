#pragma once

// The newest captured frame, handed from the frame handler to the encoder thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/bytes.hpp"

namespace tovalin {

// One published frame; immutable once published, shared by the slot and its readers.
// `data` is tightly packed BGRA, width * 4 bytes per row, top row first.
struct CapturedFrame {
  Bytes data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint64_t seq = 0;
};

// A shared handle to a mutex around the newest frame; copies share the same slot. The
// writer replaces the frame, readers take a reference; the lock is held only for that, never
// while pixels are copied. There is no wake-up: readers poll.
class FrameSlot {
 public:
  FrameSlot() : state_(std::make_shared<State>()) {}

  // Replaces the frame; the previous one is freed with its last holder.
  void publish(std::shared_ptr<const CapturedFrame> frame) {
    std::lock_guard lk(state_->mu);
    state_->frame.swap(frame);
  }

  // The newest frame, or nullptr while nothing has been published.
  std::shared_ptr<const CapturedFrame> take() const {
    std::lock_guard lk(state_->mu);
    return state_->frame;
  }

 private:
  struct State {
    std::mutex mu;
    std::shared_ptr<const CapturedFrame> frame;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovalin
