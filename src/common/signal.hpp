#pragma once

// One-permit signal: notify() wakes one waiter; with nobody waiting it stores one
// wake-up that the next wait takes at once. Further notifies before that add nothing.
// Asynchronous waiters register a waker and use try_take().

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tovalin {

class Signal {
 public:
  void notify() {
    std::function<void()> w;
    {
      std::lock_guard lk(mu_);
      permit_ = true;
      w = waker_;
    }
    cv_.notify_one();
    if (w) w();
  }

  bool try_take() {
    std::lock_guard lk(mu_);
    bool had = permit_;
    permit_ = false;
    return had;
  }

  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return permit_; })) return false;
    permit_ = false;
    return true;
  }

  void set_waker(std::function<void()> w) {
    std::lock_guard lk(mu_);
    waker_ = std::move(w);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
  std::function<void()> waker_;
};

}  // namespace tovalin
