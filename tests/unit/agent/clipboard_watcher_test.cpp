/*
 * Runs watch_clipboard on its own thread with a FakeClipboard, a shared ClipGuard, a stop flag and
 * the sending end of a channel, and checks what it sends. The thread records the starting content
 * in the guard without sending it, then sends each later change. The tests read guard->last under
 * its mutex and end the thread by setting the flag and joining.
 */
#include "agent/clipboard_watcher.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "agent/clipboard_sync.hpp"
#include "platform/fake/fake_clipboard.hpp"

namespace tovalin {
namespace {

using namespace std::chrono_literals;

TEST(WatchClipboard, SendsChangesButNotWhatWasThereAtTheStart) {
  auto clip = std::make_shared<FakeClipboard>();
  clip->put("old", std::nullopt);
  auto guard = std::make_shared<ClipGuard>();
  auto stop = make_flag(false);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  std::thread watcher(watch_clipboard, clip, guard, stop, std::move(tx));
  // Waits up to 10 s for the first poll to record the starting content. Only then is putting "new"
  // seen as a change.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(guard->mu);
      if (guard->last != 0) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  clip->put("new", std::nullopt);
  auto msg = rx.receive_for(10s);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, (Bytes{T_CLIP_TEXT, 'n', 'e', 'w'}));
  EXPECT_EQ(rx.size(), 0u) << "the content at the start is never sent";
  stop->store(true);
  watcher.join();
}

TEST(WatchClipboard, KeepsPollingAfterTheQueueClosedUntilStopped) {
  auto clip = std::make_shared<FakeClipboard>();
  auto guard = std::make_shared<ClipGuard>();
  auto stop = make_flag(false);
  auto [tx, rx] = make_channel<Bytes>(OUTGOING_CAPACITY);
  std::thread watcher(watch_clipboard, clip, guard, stop, std::move(tx));
  // Closing the receiver makes every send fail. The guard still advancing shows the watcher keeps
  // polling.
  rx.close();
  clip->put("dropped", std::nullopt);
  const std::uint64_t want = clip_hash(to_bytes("dropped"));
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lk(guard->mu);
      if (guard->last == want) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lk(guard->mu);
    EXPECT_EQ(guard->last, want) << "the change was polled although it could not be sent";
  }
  stop->store(true);
  watcher.join();
}

}  // namespace
}  // namespace tovalin
