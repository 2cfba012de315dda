#pragma once

// Thread-safe channel between plain threads and the asynchronous runtime.
//
// Any number of copyable Senders, one move-only Receiver. The channel closes for
// senders when the Receiver is dropped (or close() is called) and for the receiver
// when every Sender is gone and the queue is drained. Capacity 0 means unbounded.
//
// Asynchronous code does not block: it registers a waker with set_waker() and uses
// try_receive(). The waker runs on the sending thread, outside the channel's lock,
// after every push and when the last sender goes; it must be cheap and thread-safe
// (typically a non-blocking signal to an asio channel).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovalin {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;  // item pushed or senders gone
  std::condition_variable writable;  // item taken or receiver gone
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::atomic<bool> busy{false};
  std::function<void()> waker;

  void wake() {
    std::function<void()> w;
    {
      std::lock_guard lk(mu);
      w = waker;
    }
    if (w) w();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Queues at once or refuses (full or closed). Never blocks.
  bool try_send(T v) {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_gone) return false;
      if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
    }
    s_->readable.notify_one();
    s_->wake();
    return true;
  }

  // Waits while the channel is full. False when the channel is closed.
  bool send(T v) {
    if (!s_) return false;
    {
      std::unique_lock lk(s_->mu);
      s_->writable.wait(lk, [&] {
        return s_->receiver_gone || s_->capacity == 0 || s_->items.size() < s_->capacity;
      });
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(v));
    }
    s_->readable.notify_one();
    s_->wake();
    return true;
  }

  // Items queued and not yet taken.
  std::size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

  // The receiver would not take an item now (Receiver::set_busy).
  bool receiver_busy() const { return s_ && s_->busy.load(); }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) {
      s_->readable.notify_all();
      s_->wake();
    }
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  std::optional<T> try_receive() {
    std::optional<T> out;
    {
      std::lock_guard lk(s_->mu);
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writable.notify_one();
    return out;
  }

  // Blocks until an item arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    std::optional<T> out;
    {
      std::unique_lock lk(s_->mu);
      s_->readable.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writable.notify_one();
    return out;
  }

  // As receive(), but gives up after the timeout (nullopt; check senders_gone()).
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    {
      std::unique_lock lk(s_->mu);
      s_->readable.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
      if (s_->items.empty()) return out;
      out.emplace(std::move(s_->items.front()));
      s_->items.pop_front();
    }
    s_->writable.notify_one();
    return out;
  }

  bool senders_gone() const {
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }

  std::size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }

  // Tells senders that an item offered now would only wait (the receiver is busy with
  // the last one), so that one that can choose makes it later, when it is fresher.
  void set_busy(bool busy) { s_->busy.store(busy); }

  void set_waker(std::function<void()> w) {
    std::lock_guard lk(s_->mu);
    s_->waker = std::move(w);
  }

  // Closes for senders; items already queued can still be taken.
  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
      s_->waker = nullptr;
    }
    s_->writable.notify_all();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tovalin
