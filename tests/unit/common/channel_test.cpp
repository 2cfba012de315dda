/*
 * Checks the channel used between threads and the Signal beside it. Covered are FIFO order,
 * refusal when a bounded channel is full, a blocking send, closing from the receiver side, end of
 * stream once every sender copy is gone, the waker hook, and Signal keeping at most one pending
 * wake-up.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/signal.hpp"

namespace tovalin {
namespace {

TEST(Channel, BoundedRefusesWhenFullAndKeepsOrder) {
  // With capacity 2 the third send fails; taking one item frees room, so 4 queues behind 2.
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(rx.try_receive(), 1);
  EXPECT_TRUE(tx.try_send(4));
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_EQ(rx.try_receive(), 4);
  EXPECT_FALSE(rx.try_receive());
}

TEST(Channel, BlockingSendWaitsForRoomAndFailsOnceReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  std::atomic<bool> sent{false};
  // The thread gets its own sender copy and blocks in send until the main thread takes item 1.
  std::thread t([&, tx = tx]() mutable { sent = tx.send(2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(sent);
  EXPECT_EQ(rx.try_receive(), 1);
  t.join();
  EXPECT_TRUE(sent);
  rx.close();
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, ReceiverSeesEndAfterDrainWhenLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  auto copy = tx;
  tx.try_send(7);
  tx.reset();
  EXPECT_FALSE(rx.senders_gone());
  copy.reset();
  EXPECT_TRUE(rx.senders_gone());
  // Items queued before the senders left are still delivered, and only then does receive return
  // nullopt.
  EXPECT_EQ(rx.receive(), 7);
  EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(Channel, WakerRunsOnPushAndOnLastSender) {
  auto [tx, rx] = make_channel<int>();
  int wakes = 0;
  // The waker runs once per push and once more when the last sender goes: 2 + 1 = 3.
  rx.set_waker([&] { ++wakes; });
  tx.try_send(1);
  tx.try_send(2);
  EXPECT_EQ(wakes, 2);
  tx.reset();
  EXPECT_EQ(wakes, 3);
}

TEST(Signal, StoresOneWakeUpWhenNobodyWaits) {
  Signal s;
  EXPECT_FALSE(s.try_take());
  // Two notifies with nobody waiting collapse into one stored wake-up.
  s.notify();
  s.notify();
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());
  s.notify();
  EXPECT_TRUE(s.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(s.wait_for(std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace tovalin
