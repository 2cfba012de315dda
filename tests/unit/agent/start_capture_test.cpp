/*
 * Tests start_capture against a scripted fake screen capture. A failure at monitor lookup, at
 * capture start or while making a helper thread must come back as the capture's text, with no
 * capture thread left running. A successful start streams encoded H.264 messages into the outgoing
 * channel until the shared stop flag is set. The capture and encoder run on their own threads, so
 * the tests push fake frames and poll the fake's counters instead of waiting on calls. Each
 * session test holds an EndSession, so the stop flag is set and the capture thread is awaited even
 * when an assertion returns early.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent/capture.hpp"
#include "agent/encoder_thread.hpp"
#include "platform/fake/fake_capture.hpp"
#include "support/h264_check.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;

// Builds a uniform frame with four bytes per pixel, every byte set to level; a 64×64 frame gives
// 64×64×4 = 16384 bytes.
FakeFrame grey(std::uint32_t w, std::uint32_t h, std::uint8_t level) {
  FakeFrame f;
  f.width = w;
  f.height = h;
  // Widening w to size_t before multiplying keeps the byte count in size_t arithmetic rather than
  // 32-bit unsigned.
  f.pixels.assign(std::size_t{w} * h * 4, level);
  return f;
}

// Checks pred, then sleeps 2 ms between checks, and returns false once the deadline (5 s by
// default) has passed with pred still false.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Offers the frame until the frame handler has taken one (it drops those inside its first 30 ms).
void offer_until_taken(FakeScreenCapture& capture, const FakeFrame& frame) {
  // Runs at most 200 rounds and stops as soon as the fake counts a read-back. The 10 ms sleep
  // after each push moves later pushes past the handler's first 30 ms.
  for (int i = 0; i < 200 && capture.read_backs() == 0; ++i) {
    const int before = capture.frames_delivered();
    capture.push(frame);
    // The result is ignored: a delivery that does not show up within 5 s just leads to the next
    // round.
    eventually([&] { return capture.frames_delivered() > before; });
    std::this_thread::sleep_for(10ms);
  }
}

// Ends the session and waits for the capture thread, which uses the fake, on every way out.
struct EndSession {
  SharedFlag stop;
  FakeScreenCapture& capture;
  // Sets stop, then waits up to 10 s for the fake's running-thread count to reach zero; the wait's
  // result is not checked.
  ~EndSession() {
    stop->store(true);
    eventually([&] { return capture.threads_running() == 0; }, 10s);
  }
};

TEST(StartCapture, FailsWithTheComponentTextAndLeavesNothingRunning) {
  struct Case {
    const char* what;
    FakeScreenCapture::Script script;
    std::string want;
  };
  // Clearing the monitor makes the lookup fail before any start, so starts() must stay 0 for this
  // case only.
  FakeScreenCapture::Script no_monitor;
  no_monitor.monitor.reset();
  FakeScreenCapture::Script fails;
  fails.start_error = "Failed to open display";
  FakeScreenCapture::Script throws;
  throws.start_throws = true;
  // Each expected text is a component prefix followed by the underlying message; the throwing
  // start surfaces as the fake's join failure text.
  const Case cases[] = {
      {"no monitor", no_monitor, "нет основного монитора: Failed to find the specified monitor."},
      {"start error", fails, "не удалось начать захват экрана: Failed to open display"},
      {"abnormal end", throws, "не удалось начать захват экрана: Failed to join thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeScreenCapture capture(c.script);
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    auto stop = make_flag(false);
    auto error = start_capture(capture, tx, stop, make_flag(true));
    EXPECT_EQ(error, std::optional<std::string>(c.want));
    EXPECT_EQ(capture.threads_running(), 0);
    // A start is attempted only when the script has a monitor.
    EXPECT_EQ(capture.starts(), c.script.monitor ? 1 : 0);
    // push returning false shows no frame handler is left to take frames.
    EXPECT_FALSE(capture.push(grey(64, 64, 10)));
  }
}

// A thread that cannot be made once the capture runs (capture_stop_thread, then the encoder
// thread) stops the capture and fails the start with the capture's text.
TEST(StartCapture, AThreadThatCannotBeMadeStopsTheCaptureAndFailsTheStart) {
  // failing picks which ThreadStarter call reports an error: 1 is the first thread made after the
  // capture starts, 2 the second.
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    FakeScreenCapture capture;
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    int calls = 0;
    // Counts calls and fails only the chosen one; every other call goes to start_detached.
    const ThreadStarter start = [&](std::function<void()> body) -> std::optional<std::string> {
      if (++calls == failing) return "Resource temporarily unavailable";
      return start_detached(std::move(body));
    };
    auto error = start_capture(capture, tx, make_flag(false), make_flag(true), start);
    EXPECT_EQ(error, std::optional<std::string>(
                         "не удалось начать захват экрана: Resource temporarily unavailable"));
    // calls equal to failing shows start_capture makes no further thread after the first failure.
    EXPECT_EQ(calls, failing);
    EXPECT_TRUE(eventually([&] { return capture.threads_running() == 0; }));
    EXPECT_FALSE(capture.push(grey(64, 64, 10)));
    // Dropping the test's own sender leaves only copies held by threads, so senders_gone proves no
    // encoder thread kept one.
    tx.reset();
    EXPECT_TRUE(rx.senders_gone()) << "no encoder thread holds the queue";
  }
}

TEST(StartCapture, StreamsCapturedFramesUntilStopped) {
  FakeScreenCapture capture;
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto stop = make_flag(false);
  auto keyframe = make_flag(true);
  ASSERT_EQ(start_capture(capture, tx, stop, keyframe), std::nullopt);
  EndSession end{stop, capture};
  // The test drops its sender here so the later senders_gone check reflects only the encoder
  // thread.
  tx.reset();
  EXPECT_EQ(capture.threads_running(), 1);

  // A 3840×2160 frame; the decoded picture below must be half that size in each dimension.
  offer_until_taken(capture, grey(3840, 2160, 200));
  testing::H264Decoder dec;
  std::optional<Bytes> msg = rx.receive_for(10s);
  ASSERT_TRUE(msg);
  // A message is a header followed by H.264 data: byte 0 is the type and byte 1 the flags. The
  // first message is a key frame because the keyframe flag started true.
  ASSERT_GE(msg->size(), VIDEO_HEADER_SIZE);
  EXPECT_EQ((*msg)[0], T_VIDEO);
  EXPECT_EQ((*msg)[1], VIDEO_FLAG_KEY);
  auto pic = dec.decode(msg->data() + VIDEO_HEADER_SIZE, msg->size() - VIDEO_HEADER_SIZE);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 1920);  // downscaled by 2
  EXPECT_EQ(pic->height, 1080);

  stop->store(true);
  EXPECT_TRUE(eventually([&] { return capture.threads_running() == 0; }));
  EXPECT_FALSE(capture.push(grey(64, 64, 10)));
  // The encoder thread ends too, releasing its end of the queue.
  EXPECT_TRUE(eventually([&] { return rx.senders_gone(); }, 10s));
}

TEST(StartCapture, AFailedReadBackEndsTheCaptureButNotTheVideo) {
  FakeScreenCapture capture;
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  auto stop = make_flag(false);
  auto keyframe = make_flag(true);
  ASSERT_EQ(start_capture(capture, tx, stop, keyframe), std::nullopt);
  EndSession end{stop, capture};
  tx.reset();
  offer_until_taken(capture, grey(320, 240, 90));
  ASSERT_TRUE(rx.receive_for(10s));
  // Drains everything queued so far, so any later message was produced after the broken read-back.
  while (rx.try_receive()) {
  }
  std::this_thread::sleep_for(40ms);  // past the pacing interval
  FakeFrame broken = grey(320, 240, 0);
  broken.read_error = "device lost";
  // push returns true here because the frame handler is still present to receive the broken frame.
  ASSERT_TRUE(capture.push(std::move(broken)));
  // A failed read-back ends the capture thread, and the fake keeps the handler's error text.
  ASSERT_TRUE(eventually([&] { return capture.threads_running() == 0; }));
  EXPECT_EQ(capture.last_handler_error(), std::optional<std::string>("device lost"));

  // The last picture is sent again when a key frame is asked for.
  while (rx.try_receive()) {
  }
  // Asking for a key frame again while no capture runs forces the encoder to re-encode the last
  // picture it holds.
  keyframe->store(true);
  auto again = rx.receive_for(5s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[1], VIDEO_FLAG_KEY);

  // Setting stop ends the encoder thread too, which releases the last sender.
  stop->store(true);
  EXPECT_TRUE(eventually([&] { return rx.senders_gone(); }, 10s));
}

}  // namespace
}  // namespace tovalin
