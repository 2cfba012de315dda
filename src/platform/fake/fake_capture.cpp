/*
 * Runs a scripted capture on a real capture thread. start() builds a channel and keeps its sender
 * in current_ for push(). The thread body receives items and delivers each frame to the handler
 * until a quit item, a closed channel, a halt or a handler error. Atomic counters and the locked
 * last handler error let tests watch it from any thread.
 */
#include "platform/fake/fake_capture.hpp"

#include <stdexcept>

namespace tovalin {

namespace {

// Holds only references, to the item's frame and the read-back counter; it is built per item and
// lives no longer than that loop step.
class ScriptedFrame : public CaptureFrame {
 public:
  ScriptedFrame(const FakeFrame& frame, std::atomic<int>& read_backs)
      : frame_(frame), read_backs_(read_backs) {}
  std::uint32_t width() const override { return frame_.width; }
  std::uint32_t height() const override { return frame_.height; }
  std::optional<std::string> read_back(Bytes& out) override {
    ++read_backs_;
    if (frame_.read_error) return frame_.read_error;
    out = frame_.pixels;
    return std::nullopt;
  }

 private:
  const FakeFrame& frame_;
  std::atomic<int>& read_backs_;
};

}  // namespace

CaptureStart FakeScreenCapture::start(const CaptureSettings&, HandlerFactory make_handler) {
  ++starts_;
  auto [tx, rx] = make_channel<Item>();
  Sender<Item> quit_tx = tx;
  {
    std::lock_guard lk(mu_);
    // Replaces the sender of any earlier capture, so push() feeds only the newest start.
    current_ = tx;
  }
  const Script script = script_;
  auto body = [this, script, make_handler = std::move(make_handler),
               rx = std::make_shared<Receiver<Item>>(std::move(rx))](
                  CaptureHandshake& handshake) -> std::optional<std::string> {
    ++running_;
    // The count drops only after the thread's last use of its frames: the receiver is
    // closed first, so that a push() once the count reads 0 fails.
    struct Leave {
      std::atomic<int>& n;
      Receiver<Item>& rx;
      ~Leave() {
        rx.close();
        --n;
      }
    } leave{running_, *rx};
    // Both scripted failures come before handshake.started(), so the handler factory is never
    // called for them.
    if (script.start_throws) throw std::runtime_error("scripted failure");
    if (script.start_error) return script.start_error;

    auto locked = std::make_shared<LockedHandler>();
    locked->handler = make_handler();
    SharedFlag halt = make_flag(false);
    handshake.started(halt, locked);
    while (!halt->load()) {
      std::optional<Item> item = rx->receive();
      // A quit item, a closed channel or a halt set elsewhere ends the loop before the frame is
      // delivered.
      if (!item || item->quit || halt->load()) break;
      ScriptedFrame frame(item->frame, read_backs_);
      std::optional<std::string> error = deliver_frame(*locked, frame);
      // Failed deliveries count too, so frames_delivered() includes the frame whose handler error
      // ended the thread.
      ++delivered_;
      if (error) {
        std::lock_guard lk(mu_);
        handler_error_ = error;
        halt->store(true);
        return error;
      }
    }
    return std::nullopt;
  };
  // Stopping sends a quit item through a copy of the sender, which stays with this capture after a
  // later start replaces current_.
  return start_capture_thread(std::move(body), [quit_tx]() mutable {
    Item quit;
    quit.quit = true;
    return quit_tx.try_send(std::move(quit));
  });
}

bool FakeScreenCapture::push(FakeFrame frame) {
  // The lock keeps push() from racing start() while it swaps current_.
  std::lock_guard lk(mu_);
  Item item;
  item.frame = std::move(frame);
  return current_.try_send(std::move(item));
}

std::optional<std::string> FakeScreenCapture::last_handler_error() const {
  std::lock_guard lk(mu_);
  return handler_error_;
}

}  // namespace tovalin
