// The operation waiter: delivery before and after the wait, late and second
// deliveries, a second registration under one id, the time-out's
// conversion, and what a dropped ticket leaves.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "lumerk_core/rpc_processor/waiters/operation_waiter.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"

namespace lumerk::operation_waiter_test {
namespace {

using TestWaiter = OperationWaiter<int, std::string>;

class OperationWaiterTest : public ::testing::Test {
 protected:
  RPCResult<WaitOutcome<int>> wait(TestWaiter::Ticket ticket, uint64_t timeout_us) {
    return rt.block_on(TestWaiter::wait_for_result(std::move(ticket), timeout_us));
  }

  Runtime rt{1};
  TestWaiter waiter{nullptr};
};

TEST_F(OperationWaiterTest, ResultDeliveredBeforeTheWaitIsReturnedEvenWithoutTime) {
  auto ticket = waiter.add_op_waiter(5, "ctx");
  EXPECT_EQ(waiter.get_op_context(5), RPCResult<std::string>("ctx"));
  EXPECT_TRUE(waiter.complete_op_waiter(5, 42));
  EXPECT_EQ(waiter.size(), 0u);
  auto outcome = wait(std::move(ticket), 0);
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->as_value());
  EXPECT_EQ(outcome->as_value()->result, 42);
  EXPECT_LT(outcome->as_value()->latency_us, 1'000'000u);
}

TEST_F(OperationWaiterTest, ResultDeliveredDuringTheWait) {
  // The wait starts first; the delivery comes from another handler.
  auto ticket2 = waiter.add_op_waiter(7, "");
  auto result = rt.block_on([&]() -> Awaitable<RPCResult<WaitOutcome<int>>> {
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] { EXPECT_TRUE(waiter.complete_op_waiter(7, 9)); });
    auto waiting = TestWaiter::wait_for_result(std::move(ticket2), 60'000'000);
    co_return co_await std::move(waiting);
  }());
  ASSERT_TRUE(result) << result.error().to_string();
  ASSERT_TRUE(result->as_value());
  EXPECT_EQ(result->as_value()->result, 9);
}

TEST_F(OperationWaiterTest, LateAndSecondDeliveriesAreUnmatched) {
  auto ticket = waiter.add_op_waiter(8, "");
  auto outcome = wait(std::move(ticket), 2'000);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->timed_out());
  EXPECT_EQ(waiter.size(), 0u);
  EXPECT_EQ(waiter.complete_op_waiter(8, 1), err(RPCError::ignore("Unmatched operation id: 8")));

  auto again = waiter.add_op_waiter(9, "");
  EXPECT_TRUE(waiter.complete_op_waiter(9, 1));
  EXPECT_EQ(waiter.complete_op_waiter(9, 2), err(RPCError::ignore("Unmatched operation id: 9")));
  EXPECT_EQ(waiter.get_op_context(9), err(RPCError::ignore("Missing operation id getting op context: id=9")));
}

TEST_F(OperationWaiterTest, SecondRegistrationEndsTheFirstWait) {
  log::ScopedCapture capture;
  auto first = waiter.add_op_waiter(10, "first");
  auto second = waiter.add_op_waiter(10, "second");
  const auto lines = capture->matching(log::Level::Error, kOperationWaiterLogTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "add_op_waiter collision should not happen for op_id 10");
  EXPECT_TRUE(lines[0].fields.empty());
  EXPECT_EQ(wait(std::move(first), 60'000'000), err(RPCError::ignore("receiving on a closed channel")));
  // The first ticket went without taking the second's entry along.
  EXPECT_EQ(waiter.get_op_context(10), RPCResult<std::string>("second"));
  EXPECT_TRUE(waiter.complete_op_waiter(10, 3));
  auto outcome = wait(std::move(second), 0);
  ASSERT_TRUE(outcome && outcome->as_value());
  EXPECT_EQ(outcome->as_value()->result, 3);
}

TEST_F(OperationWaiterTest, DroppedTicketRemovesItsEntry) {
  { auto ticket = waiter.add_op_waiter(11, ""); }
  EXPECT_EQ(waiter.size(), 0u);
  EXPECT_EQ(waiter.complete_op_waiter(11, 1), err(RPCError::ignore("Unmatched operation id: 11")));
  // Copies share the table; the app-call form takes no context.
  OperationWaiter<std::string, std::monostate> app_calls(nullptr);
  auto copy = app_calls;
  auto ticket = app_calls.add_op_waiter(12);
  EXPECT_EQ(copy.size(), 1u);
  EXPECT_TRUE(copy.complete_op_waiter(12, "reply"));
}

TEST(OperationWaitMs, TimeOutsBeyondThirtyTwoBitsWaitTheLongest) {
  EXPECT_EQ(operation_wait_ms(999), 0u);
  EXPECT_EQ(operation_wait_ms(5'000'000), 5000u);
  EXPECT_EQ(operation_wait_ms(4294967295999ull), 4294967295u);
  EXPECT_EQ(operation_wait_ms(4294967296000ull), 4294967295u);
  EXPECT_EQ(operation_wait_ms(UINT64_MAX), 4294967295u);
}

}  // namespace
}  // namespace lumerk::operation_waiter_test
