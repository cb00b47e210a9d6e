// The bounded channel: refusals of a full channel and of one without
// receivers, order, and how a receiver ends.
#include <gtest/gtest.h>

#include "lumerk_tools/bounded_channel.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::bounded_channel_test {
namespace {

TEST(BoundedChannel, RefusesWhenFullOrWithoutReceivers) {
  auto [sender, receiver] = bounded_channel<int>(2);
  EXPECT_TRUE(sender.try_send(1));
  EXPECT_TRUE(sender.try_send(2));
  const auto full = sender.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "sending on a full channel");
  EXPECT_EQ(receiver.try_recv(), 1);
  EXPECT_TRUE(sender.try_send(3));
  { auto gone = std::move(receiver); }
  const auto closed = sender.try_send(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "sending on a closed channel");
}

TEST(BoundedChannel, ReceiverDrainsBeforeItStops) {
  Runtime rt{1};
  auto [sender, receiver] = bounded_channel<int>(4);
  StopSource stop;
  ASSERT_TRUE(sender.try_send(1));
  ASSERT_TRUE(sender.try_send(2));
  stop.fire();
  const auto taken = rt.block_on([&, &receiver = receiver]() -> Awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto next = receiver.recv(stop.token());
      auto item = co_await std::move(next);
      if (!item) break;
      out.push_back(*item);
    }
    co_return out;
  }());
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));

  // Without a stop, the last sender's going ends a waiting receiver; an
  // item sent meanwhile wakes it first.
  auto [sender2, receiver2] = bounded_channel<int>(4);
  auto waiting = rt.block_on([&, &receiver2 = receiver2, &sender2 = sender2]() -> Awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] {
      EXPECT_TRUE(sender2.try_send(7));
      auto last = std::move(sender2);
    });
    std::vector<int> out;
    for (;;) {
      auto next = receiver2.recv(StopToken{});
      auto item = co_await std::move(next);
      if (!item) break;
      out.push_back(*item);
    }
    co_return out;
  }());
  EXPECT_EQ(waiting, (std::vector<int>{7}));
}

}  // namespace
}  // namespace lumerk::bounded_channel_test
