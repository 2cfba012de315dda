/*
 * Checks that start_media either fails with the capture error text and leaves no thread behind, or
 * runs its capture, encoder, clipboard watcher and input threads into the outgoing channel until
 * the session is dropped. fake_platform wires a fake capture, clipboard and input injector, and
 * thread counts taken before and after show what was started and stopped.
 */
#include "agent/media_session.hpp"

#include <gtest/gtest.h>

#include "platform/fake/fake_capture.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_input_injector.hpp"
#include "support/thread_count.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;

MediaPlatform fake_platform(std::shared_ptr<ScreenCapture> capture, std::shared_ptr<InputLog> log,
                            std::shared_ptr<FakeClipboard> clip) {
  // The injector factory ignores its error argument and succeeds every time with a 1920x1080
  // screen.
  return MediaPlatform{std::move(capture),
                       [log](std::string&) {
                         return std::make_unique<FakeInputInjector>(log, ScreenSize{1920, 1080});
                       },
                       std::move(clip)};
}

TEST(StartMedia, FailsWithTheCaptureTextAndLeavesNothingRunning) {
  struct Case {
    FakeCaptureScript script;
    std::string text;
  };
  std::vector<Case> cases(2);
  cases[0].script.monitor.reset();
  cases[0].text = "нет основного монитора: Failed to find the specified monitor.";
  cases[1].script.start_error = "Graphics capture error: refused";
  cases[1].text = "не удалось начать захват экрана: Graphics capture error: refused";
  // Each case checks that the thread count is unchanged and the input log is empty, which shows
  // the input thread was never started. Each expected text ends with the fake's error message.
  for (const auto& c : cases) {
    auto capture = std::make_shared<FakeScreenCapture>(c.script);
    auto log = std::make_shared<InputLog>();
    auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
    const int before = testing::thread_count();
    MediaResult r = start_media(fake_platform(capture, log, std::make_shared<FakeClipboard>()), tx);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    EXPECT_EQ(std::get<std::string>(r), c.text);
    EXPECT_EQ(testing::thread_count(), before) << c.text;
    EXPECT_TRUE(log->take().empty()) << "no input thread was started";
  }
}

TEST(StartMedia, RunsEveryThreadUntilDroppedThenEachEndsByItself) {
  auto capture = std::make_shared<FakeScreenCapture>();
  auto log = std::make_shared<InputLog>();
  auto clip = std::make_shared<FakeClipboard>();
  clip->put("before the viewer", std::nullopt);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  const int before = testing::thread_count();
  {
    MediaResult r = start_media(fake_platform(capture, log, clip), tx);
    ASSERT_TRUE(std::holds_alternative<MediaSession>(r)) << std::get<std::string>(r);
    MediaSession& session = std::get<MediaSession>(r);
    // A keyframe is requested as soon as the session starts.
    EXPECT_TRUE(session.keyframe->load());
    // capture, capture stop, encoder, watcher, input
    EXPECT_EQ(testing::thread_count(), before + 5);

    // A move without coordinates, expected as "move 0 0" once the session ends.
    session.input.send(Bytes{T_INPUT, '{', '"', 'k', '"', ':', '"', 'm', '"', '}'});
    // A change only counts once the watcher has recorded what was there at the start.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(session.clip->mu);
        if (session.clip->last != 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    clip->put("copied on the host", std::nullopt);
    bool video = false, text = false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!(video && text) && std::chrono::steady_clock::now() < end) {
      // Frames closer than the pacing interval are dropped: offer one per turn.
      capture->push({64, 32, Bytes(64 * 32 * 4, 0x80), std::nullopt});
      // Waits up to 100 ms for each frame; a timeout or an empty message retries until the
      // ten-second deadline.
      auto m = rx.receive_for(100ms);
      if (!m || m->empty()) continue;
      if ((*m)[0] == T_VIDEO) video = true;
      if ((*m)[0] == T_CLIP_TEXT) {
        // substr(1) skips the type byte in front of the clipboard text.
        EXPECT_EQ(as_text(*m).substr(1), "copied on the host");
        text = true;
      }
    }
    EXPECT_TRUE(video);
    EXPECT_TRUE(text);
  }
  // Leaving the block destroys the session, and every thread must end by itself, including the two
  // inside the fake capture.
  EXPECT_EQ(testing::wait_for_thread_count(before), before);
  EXPECT_EQ(capture->threads_running(), 0);
  EXPECT_EQ(log->take(), (std::vector<std::string>{"move 0 0", "released"}));
}

}  // namespace
}  // namespace tovalin
