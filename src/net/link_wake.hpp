#pragma once

// How the relay task waits: stored wake-ups, the settings-changed signal and the
// allow/deny channel pointed at them, and the watch over a registration or an opening.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/link_common.hpp"

namespace tovalin::link {

using Clock = std::chrono::steady_clock;

// A stored wake-up for the relay task. notify() may run on any thread; while nobody
// waits one notification is kept and further ones add nothing. Waiters re-check their
// sources after every wake-up, so a stale one costs only a look. Waits run on the
// strand given at construction, where notifications land too.
class WakeUp : public std::enable_shared_from_this<WakeUp> {
 public:
  explicit WakeUp(const asio::any_io_executor& strand) : strand_(strand), timer_(strand) {}

  void notify();
  asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }
  // Returns at the first notification or at `deadline`, whichever comes first.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

 private:
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  bool pending_ = false;
};

// The waker handed to channels and the signal. It holds the WakeUp weakly, so a source
// that outlives the task never keeps the task's I/O objects alive.
std::function<void()> waker_for(const std::shared_ptr<WakeUp>& wake);

// Points the settings-changed signal at a WakeUp for the life of the scope.
class SignalWaker {
 public:
  SignalWaker(Signal& s, const std::shared_ptr<WakeUp>& wake) : s_(s) {
    s_.set_waker(waker_for(wake));
  }
  ~SignalWaker() { s_.set_waker(nullptr); }
  SignalWaker(const SignalWaker&) = delete;
  SignalWaker& operator=(const SignalWaker&) = delete;

 private:
  Signal& s_;
};

// As SignalWaker, for the allow/deny channel, whose receiving end is used under its lock.
class DecisionWaker {
 public:
  DecisionWaker(Host& h, const std::shared_ptr<WakeUp>& wake);
  ~DecisionWaker();
  DecisionWaker(const DecisionWaker&) = delete;
  DecisionWaker& operator=(const DecisionWaker&) = delete;

 private:
  Host& h_;
};

// Waits until `changed` fires or `deadline` (if any) passes. A stored firing is taken at once.
asio::awaitable<void> wait_changed(Host& host, std::optional<Clock::time_point> deadline);

// Watches a registration or an opening on the session's strand and cuts it short when
// access is switched off or `server` is no longer the step's server, or when the
// deadline passes. The watch only looks at the settings: a change's wake-up stays
// stored, so the pause after a session that was cut short ends at once.
class StepGuard : public std::enable_shared_from_this<StepGuard> {
 public:
  enum class Cut { none, settings, time };

  static std::shared_ptr<StepGuard> start(const asio::any_io_executor& strand,
                                          std::shared_ptr<Host> host, std::string server,
                                          Clock::time_point deadline);

  // What cutting does to the step, such as closing its socket; runs once, on the strand.
  void on_cut(std::function<void()> fn);
  void set_deadline(Clock::time_point deadline);
  Cut cut() const { return cut_; }
  // Stops watching and waits until the signal is free for the next waiter.
  asio::awaitable<void> finish();

  // Use start().
  StepGuard(const asio::any_io_executor& strand, std::shared_ptr<Host> host, std::string server,
            Clock::time_point deadline);

 private:
  asio::awaitable<void> watch();
  void cut_now(Cut why);

  std::shared_ptr<Host> host_;
  std::string server_;
  std::shared_ptr<WakeUp> wake_;
  Clock::time_point deadline_;
  std::function<void()> on_cut_;
  Cut cut_ = Cut::none;
  bool done_ = false;
  asio::experimental::channel<void(error_code)> ended_;
};

}  // namespace tovalin::link
