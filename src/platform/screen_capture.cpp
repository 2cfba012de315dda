/*
 * Runs a capture body on its own thread and blocks the starter until the body hands back its halt
 * flag and handler through two one-slot channels, or until the thread ends. stop later sets the
 * flag, wakes the thread through the link's post_quit and joins it. CaptureLink carries the
 * thread's result, and ended is published after the result.
 */
#include "platform/screen_capture.hpp"

#include <exception>

namespace tovalin {

CaptureStart start_capture_thread(CaptureBody body, std::function<bool()> post_quit) {
  auto [halt_tx, halt_rx] = make_channel<SharedFlag>(1);
  auto [handler_tx, handler_rx] = make_channel<std::shared_ptr<LockedHandler>>(1);
  auto link = std::make_shared<CaptureLink>();
  link->post_quit = std::move(post_quit);

  std::thread thread([body = std::move(body), link, halt_tx = std::move(halt_tx),
                      handler_tx = std::move(handler_tx)]() mutable {
    std::optional<std::string> result;
    {
      CaptureHandshake handshake(std::move(halt_tx), std::move(handler_tx));
      try {
        result = body(handshake);
      } catch (...) {
        result = CAPTURE_THREAD_FAILED;
      }
      handshake.abandon();
    }
    // The body and everything it captured are released on the capture thread before ended is set.
    body = nullptr;
    link->result = std::move(result);
    link->ended.store(true, std::memory_order_release);
  });

  std::optional<SharedFlag> halt = halt_rx.receive();
  std::optional<std::shared_ptr<LockedHandler>> handler;
  // If the halt sender was dropped, the thread ended before starting, so there is no wait on the
  // handler channel.
  if (halt) handler = handler_rx.receive();
  if (!halt || !handler) {
    thread.join();
    return link->result.value_or(CAPTURE_THREAD_FAILED);
  }
  return ActiveCapture{std::move(*halt), std::move(thread), std::move(*handler), std::move(link)};
}

std::optional<std::string> ScreenCapture::stop(ActiveCapture& capture) {
  if (capture.halt) capture.halt->store(true);
  if (!capture.thread.joinable()) return capture.link ? capture.link->result : std::nullopt;
  bool posted = capture.link && capture.link->post_quit && capture.link->post_quit();
  if (!posted && !(capture.link && capture.link->ended.load(std::memory_order_acquire))) {
    // Nobody will wait for it; it ends by itself once it sees the halt flag.
    capture.thread.detach();
    return std::string("failed to post the quit message to the capture thread");
  }
  capture.thread.join();
  return capture.link->result;
}

}  // namespace tovalin
