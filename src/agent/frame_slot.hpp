#pragma once

// The newest captured frame, handed from the frame handler to the encoder thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/bytes.hpp"

namespace tovalin {

// One published frame; immutable once published, shared by the slot and its readers.
// `data` is tightly packed BGRA, width * 4 bytes per row, top row first.
struct CapturedFrame {
  Bytes data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint64_t seq = 0;
  // When the frame handler published it (monotonic clock).
  std::chrono::steady_clock::time_point published{};
};

// Pixel buffers handed back by frames nobody holds any more, so that the next frame is read
// into memory that is already there (a fresh vector would be zero-filled first). Shared by
// the frame handler and the frames it made; keeps at most FRAME_POOL_SIZE spare buffers.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // The slot's frame, one being encoded and one being read back.
  static constexpr std::size_t FRAME_POOL_SIZE = 3;

  // A frame whose `data` is a spare buffer (any size, contents unspecified) or empty. The
  // buffer comes back to the pool when the frame's last holder lets go, on that thread.
  std::shared_ptr<CapturedFrame> make_frame() {
    auto* frame = new CapturedFrame;
    frame->data = take();
    return std::shared_ptr<CapturedFrame>(frame, [pool = shared_from_this()](CapturedFrame* f) {
      pool->give(std::move(f->data));
      delete f;
    });
  }

  std::size_t spare() const {
    std::lock_guard lk(mu_);
    return spare_.size();
  }

 private:
  Bytes take() {
    std::lock_guard lk(mu_);
    if (spare_.empty()) return {};
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }
  void give(Bytes b) {
    std::lock_guard lk(mu_);
    if (spare_.size() < FRAME_POOL_SIZE && b.capacity() > 0) spare_.push_back(std::move(b));
  }

  mutable std::mutex mu_;
  std::vector<Bytes> spare_;
};

// A shared handle to a mutex around the newest frame; copies share the same slot. The
// writer replaces the frame, readers take a reference; the lock is held only for that, never
// while pixels are copied. A publish wakes the readers waiting for a newer frame.
class FrameSlot {
 public:
  FrameSlot() : state_(std::make_shared<State>()) {}

  // Replaces the frame; the previous one is freed with its last holder.
  void publish(std::shared_ptr<const CapturedFrame> frame) {
    {
      std::lock_guard lk(state_->mu);
      state_->frame.swap(frame);
    }
    state_->published.notify_all();
  }

  // The newest frame, or nullptr while nothing has been published.
  std::shared_ptr<const CapturedFrame> take() const {
    std::lock_guard lk(state_->mu);
    return state_->frame;
  }

  // The newest frame once its seq differs from `seen`, or whatever the slot holds (maybe
  // nullptr) when `deadline` passes first.
  std::shared_ptr<const CapturedFrame> wait_newer(
      std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lk(state_->mu);
    state_->published.wait_until(
        lk, deadline, [&] { return state_->frame && state_->frame->seq != seen; });
    return state_->frame;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable published;
    std::shared_ptr<const CapturedFrame> frame;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tovalin
