#include <gtest/gtest.h>

#include "lumerk_core/network_manager/connections/send_queue.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::send_queue_test {
namespace {

TEST(SendQueueTest, RefusesPastTheByteBoundAndHandsTheMessageBack) {
  auto [tx, rx] = SendQueue::create(100);
  std::vector<uint8_t> big(150, 1);
  EXPECT_EQ(tx.push(big), SendQueuePush::Queued);  // an empty queue takes any one message
  EXPECT_TRUE(big.empty());
  std::vector<uint8_t> small(1, 2);
  EXPECT_EQ(tx.push(small), SendQueuePush::Full);
  EXPECT_EQ(small, std::vector<uint8_t>(1, 2));

  Runtime rt(1);
  auto first = rt.block_on(rx.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 150u);
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> m(10, static_cast<uint8_t>(i));
    EXPECT_EQ(tx.push(m), SendQueuePush::Queued);
  }
  std::vector<uint8_t> one_more(1, 0);
  EXPECT_EQ(tx.push(one_more), SendQueuePush::Full);
  EXPECT_EQ(rx.queued_bytes(), 100u);
}

TEST(SendQueueTest, EndsWhenEverySenderIsGoneAndRefusesWhenTheReceiverIs) {
  Runtime rt(1);
  auto [tx, rx] = SendQueue::create();
  {
    SendQueueSender copy = tx;
    std::vector<uint8_t> m = {1};
    EXPECT_EQ(copy.push(m), SendQueuePush::Queued);
  }
  { SendQueueSender gone = std::move(tx); }
  auto queued = rt.block_on(rx.recv());
  ASSERT_TRUE(queued);
  EXPECT_FALSE(rt.block_on(rx.recv()).has_value());

  auto [tx2, rx2] = SendQueue::create();
  { auto dropped = std::move(rx2); }
  std::vector<uint8_t> m = {3};
  EXPECT_EQ(tx2.push(m), SendQueuePush::Closed);
  EXPECT_EQ(m, std::vector<uint8_t>{3});
}

}  // namespace
}  // namespace lumerk::send_queue_test
