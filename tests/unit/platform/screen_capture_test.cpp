/*
 * Tests start_capture_thread and ScreenCapture::stop with fake capture bodies in place of a real
 * capture. A body reports readiness through handshake.started and then runs until its halt flag is
 * set. Starting gives the body's error if it ends first, otherwise an ActiveCapture. Stopping sets
 * the halt, posts a quit through the given callback and joins. When the post fails against a
 * still-running body, stop returns without waiting.
 */
#include "platform/screen_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tovalin {
namespace {

using namespace std::chrono_literals;

class NoFrames : public FrameHandler {
 public:
  // Ignores every frame and never reports an error.
  std::optional<std::string> on_frame(CaptureFrame&) override { return std::nullopt; }
};

// A capture body that runs until its halt flag is set, then ends with `result`.
CaptureBody running_body(std::optional<std::string> result = std::nullopt) {
  // The halt flag is made here and handed out through started; the loop polls it every
  // millisecond.
  return [result](CaptureHandshake& handshake) -> std::optional<std::string> {
    auto locked = std::make_shared<LockedHandler>();
    locked->handler = std::make_unique<NoFrames>();
    SharedFlag halt = make_flag(false);
    handshake.started(halt, locked);
    while (!halt->load()) std::this_thread::sleep_for(1ms);
    return result;
  };
}

TEST(CaptureThread, StartGivesTheThreadsErrorOnceItHasEnded) {
  // The body fails before calling started, so the start itself yields its message.
  CaptureStart s = start_capture_thread(
      [](CaptureHandshake&) -> std::optional<std::string> { return "no device"; },
      [] { return true; });
  ASSERT_TRUE(std::holds_alternative<std::string>(s));
  EXPECT_EQ(std::get<std::string>(s), "no device");
}

TEST(CaptureThread, StopHaltsPostsAndGivesTheThreadsResult) {
  bool posted = false;
  CaptureStart s = start_capture_thread(running_body("ended badly"), [&] {
    posted = true;
    return true;
  });
  ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s));
  ActiveCapture& a = std::get<ActiveCapture>(s);
  // stop sets the halt flag, posts, joins, and returns what the body returned.
  EXPECT_EQ(ScreenCapture::stop(a), std::optional<std::string>("ended badly"));
  EXPECT_TRUE(posted);
  EXPECT_TRUE(a.halt->load());
  EXPECT_FALSE(a.thread.joinable());
}

TEST(CaptureThread, AQuitThatCannotBePostedToARunningThreadEndsTheStopWithoutWaiting) {
  // The body ignores its halt flag until released, as a thread without its message queue would.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  // Shared so the flag outlives the test's scope while the unjoined thread still runs.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  CaptureStart s = start_capture_thread(
      [released, ended](CaptureHandshake& handshake) -> std::optional<std::string> {
        auto locked = std::make_shared<LockedHandler>();
        handshake.started(make_flag(false), locked);
        released.wait();
        ended->store(true);
        return std::nullopt;
      },
      [] { return false; });
  ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s));
  {
    ActiveCapture a = std::move(std::get<ActiveCapture>(s));
    EXPECT_TRUE(ScreenCapture::stop(a).has_value());
    EXPECT_FALSE(a.thread.joinable());  // left to end by itself; dropping `a` is safe
  }
  release->set_value();
  // Waits up to 5 seconds for the released body to finish by itself.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!ended->load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(ended->load());
}

TEST(CaptureThread, AFailedPostToAnEndedThreadStillJoinsIt) {
  CaptureStart s = start_capture_thread(
      [](CaptureHandshake& handshake) -> std::optional<std::string> {
        handshake.started(make_flag(false), std::make_shared<LockedHandler>());
        return "handler failed";  // ends at once, as after an on_frame error
      },
      [] { return false; });
  ASSERT_TRUE(std::holds_alternative<ActiveCapture>(s));
  ActiveCapture& a = std::get<ActiveCapture>(s);
  // Waits until the body has ended, so the failed post meets a finished thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!a.link->ended.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // Even with the post failing, stop joins the ended thread and gives its result.
  EXPECT_EQ(ScreenCapture::stop(a), std::optional<std::string>("handler failed"));
  EXPECT_FALSE(a.thread.joinable());
}

}  // namespace
}  // namespace tovalin
