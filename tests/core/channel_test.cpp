/*
 * Checks the queue, broadcast and one-shot channels, mostly by dropping or closing one end and
 * looking at what the other end is told. A queue or one-shot receiver gets an empty optional when
 * no value can come, while a broadcast receiver gets a kind that tells a value, a lag, an empty
 * queue and a closed bus apart. Timeouts run on a manual clock, so 300 seconds pass without
 * waiting for them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/channel.hpp"

using namespace std::chrono_literals;

TEST(Channel, QueueDeliversInOrderAndEndsWhenSendersGo) {
  auto [tx, rx] = core::make_channel<int>();
  // The sender moves into the thread's function and goes away with it. If it stayed in this scope,
  // the last recv would have no end to see and would block.
  std::jthread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = core::make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, RecvStopsOnCancellation) {
  auto [tx, rx] = core::make_channel<int>();
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
}

TEST(Channel, ManualClockDrivesTimeouts) {
  auto clock = std::make_shared<core::ManualClock>();
  auto [tx, rx] = core::make_channel<int>();
  // Starts as 42 so that the empty result at the end must have come from recv_for.
  std::optional<int> got = 42;
  std::jthread waiter([&] { got = rx.recv_for(*clock, std::chrono::seconds(300)); });
  while (clock->waiters() == 0) std::this_thread::yield();
  // Time moves only after the waiter has registered; otherwise the 299 seconds could pass before
  // its wait began.
  clock->advance(std::chrono::seconds(299));
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(clock->waiters(), 1u);  // still waiting at 299 s
  clock->advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Broadcast, SlowReceiverIsToldHowMuchItMissed) {
  core::Broadcast<int> bus(4);
  auto fast = bus.subscribe();
  auto slow = bus.subscribe();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bus.send(i), 2u);
    auto r = fast.try_recv();
    ASSERT_EQ(r.kind, core::BroadcastRecv<int>::Kind::Value);
    EXPECT_EQ(*r.value, i);
  }
  // Ten values went into a bus that keeps four, so 10 - 4 = 6 are lost. The loss is reported once,
  // then 6 to 9 follow in order.
  auto lag = slow.try_recv();
  ASSERT_EQ(lag.kind, core::BroadcastRecv<int>::Kind::Lagged);
  EXPECT_EQ(lag.skipped, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(*slow.try_recv().value, i);
  EXPECT_EQ(slow.try_recv().kind, core::BroadcastRecv<int>::Kind::Empty);
  bus.close();
  EXPECT_EQ(slow.recv().kind, core::BroadcastRecv<int>::Kind::Closed);
}

TEST(Oneshot, ValueOrSenderGone) {
  auto [tx, rx] = core::make_oneshot<std::string>();
  std::jthread t([tx = std::move(tx)]() mutable { tx.send("done"); });
  EXPECT_EQ(rx.wait(), "done");
  auto [tx2, rx2] = core::make_oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rx2.wait(), std::nullopt);
}
