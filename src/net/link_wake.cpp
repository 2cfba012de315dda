/*
 * Implements the stored wake-up and the waits and watches built on it. notify posts to the strand,
 * sets pending_ and cancels the timer, so a waiting wait_until returns early, while a notification
 * with no waiter is kept for the next wait. waker_for, DecisionWaker and wait_changed point event
 * sources at a WakeUp. StepGuard spawns watch on the strand, which re-reads the config on each
 * wake-up and cuts the step when settings change or the deadline passes, running the on_cut
 * callback once. finish must be awaited before the signal is handed to another waiter.
 */
#include "net/link_wake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

namespace tovalin::link {

void WakeUp::notify() {
  // The WakeUp must be owned by a shared_ptr; the captured copy keeps it alive until the posted
  // handler runs on the strand.
  asio::post(strand_, [self = shared_from_this()] {
    self->pending_ = true;
    self->timer_.cancel();
  });
}

asio::awaitable<void> WakeUp::wait_until(Clock::time_point deadline) {
  // A stored notification is used up without waiting. Otherwise the timer ends at the deadline or
  // when notify cancels it, and its error is ignored.
  if (!pending_) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(use_tuple);
  }
  pending_ = false;
}

std::function<void()> waker_for(const std::shared_ptr<WakeUp>& wake) {
  return [weak = std::weak_ptr<WakeUp>(wake)] {
    if (auto w = weak.lock()) w->notify();
  };
}

DecisionWaker::DecisionWaker(Host& h, const std::shared_ptr<WakeUp>& wake) : h_(h) {
  std::lock_guard lk(h_.decide_rx_mu);
  h_.decide_rx.set_waker(waker_for(wake));
}

DecisionWaker::~DecisionWaker() {
  std::lock_guard lk(h_.decide_rx_mu);
  h_.decide_rx.set_waker(nullptr);
}

asio::awaitable<void> wait_changed(Host& host, std::optional<Clock::time_point> deadline) {
  auto wake = std::make_shared<WakeUp>(co_await asio::this_coro::executor);
  SignalWaker scope(host.changed, wake);
  while (!host.changed.try_take()) {
    if (!deadline) {
      co_await wake->wait();
    } else if (Clock::now() >= *deadline) {
      co_return;
    } else {
      co_await wake->wait_until(*deadline);
    }
  }
}

StepGuard::StepGuard(const asio::any_io_executor& strand, std::shared_ptr<Host> host,
                     std::string server, Clock::time_point deadline)
    : host_(std::move(host)),
      server_(std::move(server)),
      wake_(std::make_shared<WakeUp>(strand)),
      deadline_(deadline),
      ended_(strand, 1) {}

std::shared_ptr<StepGuard> StepGuard::start(const asio::any_io_executor& strand,
                                            std::shared_ptr<Host> host, std::string server,
                                            Clock::time_point deadline) {
  auto guard = std::make_shared<StepGuard>(strand, std::move(host), std::move(server), deadline);
  asio::co_spawn(
      strand, [guard]() { return guard->watch(); }, [](std::exception_ptr) {});
  return guard;
}

void StepGuard::on_cut(std::function<void()> fn) {
  on_cut_ = std::move(fn);
  // If the cut happened before a callback was set, the callback runs now.
  if (cut_ != Cut::none) cut_now(cut_);
}

void StepGuard::set_deadline(Clock::time_point deadline) {
  deadline_ = deadline;
  // The wake-up makes watch compute its wait again with the new deadline.
  wake_->notify();
}

asio::awaitable<void> StepGuard::finish() {
  done_ = true;
  wake_->notify();
  co_await ended_.async_receive(use_tuple);
  // Cleared once watch has ended, so the callback cannot run later.
  on_cut_ = nullptr;
}

asio::awaitable<void> StepGuard::watch() {
  {
    SignalWaker scope(host_->changed, wake_);
    while (!done_) {
      const Config c = host_->config_copy();
      // Settings are checked before the deadline, so a step that is both stale and late counts as
      // a settings cut.
      if (!c.enabled || c.server != server_) {
        cut_now(Cut::settings);
        break;
      }
      if (Clock::now() >= deadline_) {
        cut_now(Cut::time);
        break;
      }
      co_await wake_->wait_until(deadline_);
    }
  }
  ended_.try_send(error_code{});
}

void StepGuard::cut_now(Cut why) {
  cut_ = why;
  // Moved out and cleared before the call, so it runs at most once even if fn leads back here.
  if (auto fn = std::move(on_cut_)) {
    on_cut_ = nullptr;
    fn();
  }
}

}  // namespace tovalin::link
