// The TransactCommand passes over scripted exchanges on simulated time:
// the grace after the required answers, the passes while they bring new
// valid answers, an exchange's error, the Skipped fill-in and the order
// nearest the record first, the background hand-over when nothing is
// required, and the timed record command's lines.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::transact_command_passes_test {
namespace {

using D = TransactCommandDisposition;
using Bytes = std::vector<uint8_t>;
using PerNode = OutboundTransactCommandPerNodeResult;
constexpr TimestampDuration kMaxDuration = std::numeric_limits<TimestampDuration>::max();

PerNode blank(D d) {
  return PerNode{.lnxid = LocalNodeTransactionId{0},
                 .rnxid = RemoteNodeTransactionId{NodeId(kCryptoKindLMK0, BareNodeId(Bytes(32, 0))), 0},
                 .disposition = d};
}

PerNode valid_with_rtt(std::optional<TimestampDuration> rtt, D d = D::Valid) {
  PerNode r = blank(d);
  r.opt_rtt = rtt;
  return r;
}

// Command parameters for `key`, filled in by the test.
std::shared_ptr<OutboundTransactCommandParams> command_params(OpaqueRecordKey key, TransactCommandKind command) {
  return std::make_shared<OutboundTransactCommandParams>(
      OutboundTransactCommandParams{.node_transactions = {},
                                    .safety_selection = SafetySelection::unsafe(),
                                    .record_key = std::move(key),
                                    .command = command});
}

TEST(TransactCommandGrace, ThreeTimesTheRequiredFastestRoundTripCapped) {
  struct Row {
    const char* name;
    std::vector<PerNode> collected;
    uint64_t required;
    TimestampDuration cap;
    TimestampDuration grace;
  };
  const std::vector<Row> rows = {
      {"40 and 90 ms, two required", {valid_with_rtt(90'000), valid_with_rtt(40'000)}, 2, 5'000'000, 270'000},
      {"the required-th smallest",
       {valid_with_rtt(90'000), valid_with_rtt(10'000), valid_with_rtt(40'000)},
       2,
       5'000'000,
       120'000},
      {"fewer round trips than required", {valid_with_rtt(30'000)}, 3, 5'000'000, 90'000},
      {"no round trip", {valid_with_rtt(std::nullopt), valid_with_rtt(20'000, D::Invalid)}, 1, 5'000'000, 0},
      {"nothing collected", {}, 2, 5'000'000, 0},
      {"beyond the cap", {valid_with_rtt(2'000'000)}, 1, 5'000'000, 5'000'000},
      {"3 x overflows", {valid_with_rtt(kMaxDuration / 2)}, 1, 7, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(transact_command_grace(row.collected, row.required, row.cap), row.grace);
  }
  EXPECT_EQ(transact_command_deadline(1'000, 270'000), 271'000u);
  EXPECT_EQ(transact_command_deadline(std::numeric_limits<Timestamp>::max() - 5, 10),
            std::numeric_limits<Timestamp>::max());
}

TEST(TransactCommandTimeout, WholeMillisecondsSaturating) {
  EXPECT_EQ(transact_command_timeout_ms(999), 0u);
  EXPECT_EQ(transact_command_timeout_ms(5'000'000), 5'000u);
  EXPECT_EQ(transact_command_timeout_ms(4'294'967'295'999), 4'294'967'295u);
  EXPECT_EQ(transact_command_timeout_ms(4'294'967'296'000), 4'294'967'295u);
  EXPECT_EQ(transact_command_timeout_ms(kMaxDuration), 4'294'967'295u);
}

// What one node does each time it is asked: answers after `after_ms` with
// `outcome` (none: no answer).
struct Step {
  uint32_t after_ms = 0;
  TransactCommandPerNodeOutcome outcome = std::optional<PerNode>();
};

// The scripted nodes of one record and what happened to their exchanges.
struct Script {
  std::mutex mutex;
  std::map<uint64_t, std::vector<Step>> steps;  // by lnxid; the last step repeats
  std::map<uint64_t, int> asked;
  std::map<uint64_t, int> cancelled;
  std::map<uint64_t, int> background;
};

struct Unfinished {
  std::shared_ptr<Script> script;
  uint64_t lnxid;
  bool done = false;
  ~Unfinished() {
    if (done) return;
    std::lock_guard lock(script->mutex);
    ++script->cancelled[lnxid];
  }
};

Awaitable<TransactCommandPerNodeOutcome> scripted(std::shared_ptr<Script> script, CommandNodeTransaction target) {
  Step step;
  {
    std::lock_guard lock(script->mutex);
    const int n = script->asked[target.lnxid.lnxid]++;
    const std::vector<Step>& list = script->steps[target.lnxid.lnxid];
    step = list[std::min<std::size_t>(n, list.size() - 1)];
  }
  Unfinished watch{script, target.lnxid.lnxid};
  co_await sleep(step.after_ms);
  watch.done = true;
  if (step.outcome && *step.outcome) {
    PerNode r = **step.outcome;
    r.lnxid = target.lnxid;
    r.rnxid = target.rnxid;
    co_return std::optional<PerNode>(std::move(r));
  }
  co_return step.outcome;
}

Step answers(uint32_t after_ms, D d = D::Valid) {
  PerNode r = blank(d);
  if (d == D::Valid) r.opt_rtt = TimestampDuration{after_ms} * 1000;
  return Step{after_ms, std::optional<PerNode>(std::move(r))};
}
Step silent(uint32_t after_ms = 100) { return Step{after_ms, std::optional<PerNode>()}; }
Step fails(uint32_t after_ms) { return Step{after_ms, err(LumerkAPIError::internal("no processor"))}; }

class PassesTest : public ::testing::Test {
 protected:
  testing::ScopedManualClock clock;
  std::shared_ptr<RoutingTable> table = testing::TableFixture::make_table();
  std::shared_ptr<Script> script = std::make_shared<Script>();
  uint64_t rpc_timeout_ms = 5'000;

  // Node transaction i: lnxid 100 + i, its node id all bytes `id_fill`.
  CommandNodeTransaction target(uint64_t i, uint8_t id_fill) {
    const NodeId id(kCryptoKindLMK0, BareNodeId(Bytes(32, id_fill)));
    auto known = refs_.find(id_fill);
    if (known == refs_.end())
      known = refs_.emplace(id_fill, NodeRef(table, testing::TableFixture::add_to(*table, id))).first;
    return CommandNodeTransaction{RemoteNodeTransactionId{id, 7}, known->second, LocalNodeTransactionId{100 + i},
                                  std::nullopt};
  }
  // Nodes given as (id fill, steps), the record key all bytes 0.
  SharedOutboundTransactCommandParams params(const std::vector<std::pair<uint8_t, std::vector<Step>>>& nodes,
                                             uint64_t required, uint64_t initial = 0) {
    auto p =
        command_params(OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(Bytes(32, 0))), TransactCommandKind::End);
    p->required_consensus_count = required;
    p->initial_consensus_count = initial;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      p->node_transactions.push_back(target(i, nodes[i].first));
      script->steps[100 + i] = nodes[i].second;
    }
    return p;
  }
  APIResult<OutboundTransactCommandResult> run(SharedOutboundTransactCommandParams p) {
    Runtime rt(1, 0, clock->gated_auto_advance());
    TransactCommandPassEnv env;
    env.exchange = [s = script](const CommandNodeTransaction& t, Timestamp, TimestampDuration) {
      return scripted(s, t);
    };
    env.background = [s = script](const CommandNodeTransaction& t, Timestamp, TimestampDuration) {
      std::lock_guard lock(s->mutex);
      ++s->background[t.lnxid.lnxid];
      return true;
    };
    env.rpc_timeout_ms = [this] { return static_cast<uint32_t>(rpc_timeout_ms); };
    started_ = monotonic_timestamp();
    APIResult<OutboundTransactCommandResult> r = rt.block_on(run_transact_command_passes(std::move(p), env, "k"));
    elapsed_ = monotonic_timestamp() - started_;
    return r;
  }
  // "lnxid:disposition" per result in order.
  static std::vector<std::string> summary(const OutboundTransactCommandResult& r) {
    std::vector<std::string> out;
    for (const PerNode& n : r.per_node_results) {
      const char* d = n.disposition == D::Valid ? "V" : n.disposition == D::Invalid ? "I" : "S";
      out.push_back(std::to_string(n.lnxid.lnxid) + ":" + d);
    }
    return out;
  }
  int asked(uint64_t i) { return script->asked[100 + i]; }
  int cancelled(uint64_t i) { return script->cancelled[100 + i]; }

  Timestamp started_ = 0;
  TimestampDuration elapsed_ = 0;
  std::map<uint8_t, NodeRef> refs_;
};

// Node ids fill 1, 2, 3...: with the record key all zero, the smaller fill
// lies nearer.

TEST_F(PassesTest, GraceAfterTheRequiredAnswersThenTheRestIsCancelled) {
  // 40 and 90 ms give a grace of 270 ms from the second answer (at 90 ms):
  // the answer at 300 ms comes in, the one at 400 ms does not.
  auto p = params({{4, {answers(40)}}, {3, {answers(90)}}, {2, {answers(300)}}, {1, {answers(400)}}}, 2);
  APIResult<OutboundTransactCommandResult> r = run(p);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"103:S", "102:V", "101:V", "100:V"}));
  EXPECT_EQ(elapsed_, 360'000u);
  EXPECT_EQ(cancelled(3), 1);
  EXPECT_EQ(asked(3), 1);  // no second pass once the required count is in
  EXPECT_EQ(r->params, p);
}

TEST_F(PassesTest, APassWithoutNewValidAnswersEndsTheCall) {
  // First pass: one valid answer, two silent nodes; second pass asks only
  // those two, brings nothing new, and ends the call.
  auto p = params({{1, {answers(20)}}, {2, {silent()}}, {3, {silent()}}}, 2);
  APIResult<OutboundTransactCommandResult> r = run(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"100:V", "101:S", "102:S"}));
  EXPECT_EQ(asked(0), 1);
  EXPECT_EQ(asked(1), 2);
  EXPECT_EQ(asked(2), 2);

  // A node that answers the second time counts; a third pass follows.
  script = std::make_shared<Script>();
  auto again = params({{1, {answers(20)}}, {2, {silent(), answers(30)}}, {3, {silent()}}}, 3);
  r = run(again);
  ASSERT_TRUE(r);
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"100:V", "101:V", "102:S"}));
  EXPECT_EQ(asked(2), 3);

  // Invalid answers alone bring no second pass.
  script = std::make_shared<Script>();
  r = run(params({{1, {answers(10, D::Invalid)}}, {2, {answers(10, D::Invalid)}}, {3, {silent()}}}, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"100:I", "101:I", "102:S"}));
  EXPECT_EQ(asked(2), 1);
}

TEST_F(PassesTest, RequiredReachedByTheInitialCountEndsAtTheFirstInvalidAnswer) {
  auto p = params({{1, {answers(10, D::Invalid)}}, {2, {answers(50)}}}, 2, 2);
  APIResult<OutboundTransactCommandResult> r = run(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"100:I", "101:S"}));
  EXPECT_EQ(elapsed_, 10'000u);
  EXPECT_EQ(cancelled(1), 1);
}

TEST_F(PassesTest, AnExchangeErrorFailsTheCallAndCancelsTheOthers) {
  log::ScopedCapture logs;
  auto p = params({{1, {answers(10)}}, {2, {fails(20)}}, {3, {answers(500)}}}, 3);
  APIResult<OutboundTransactCommandResult> r = run(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), LumerkAPIError::internal("no processor").to_string());
  EXPECT_EQ(cancelled(2), 1);
  const auto lines = logs->matching(log::Level::Error, "network_result");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Error performing transaction command: " + r.error().to_string());
}

TEST_F(PassesTest, SkippedFillInAndNearestFirstWhateverTheArrival) {
  // Answers arrive farthest first; the silent ones are placed by the same
  // rule; equal distances keep their order.
  auto p = params(
      {{9, {answers(10)}}, {5, {silent(1'000)}}, {7, {answers(20)}}, {1, {answers(30)}}, {5, {silent(1'000)}}}, 10);
  APIResult<OutboundTransactCommandResult> r = run(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"103:V", "101:S", "104:S", "102:V", "100:V"}));

  script = std::make_shared<Script>();
  r = run(params({}, 2));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->per_node_results.empty());
}

TEST_F(PassesTest, NothingRequiredHandsEveryExchangeToTheBackground) {
  auto p = params({{1, {answers(10)}}, {2, {answers(10)}}, {3, {answers(10)}}}, 0);
  APIResult<OutboundTransactCommandResult> r = run(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(summary(*r), (std::vector<std::string>{"100:S", "101:S", "102:S"}));
  EXPECT_EQ(elapsed_, 0u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(asked(i), 0);
    EXPECT_EQ(script->background[100 + i], 1);
  }
}

// --- the timed record command ---

Awaitable<APIResult<OutboundTransactCommandResult>> slow_command(uint32_t ms, SharedOutboundTransactCommandParams p) {
  co_await sleep(ms);
  co_return OutboundTransactCommandResult{std::move(p), {}};
}

TEST(TransactionDurationRecorder, ASlowCommandWritesBothLinesAndIsNeverCutShort) {
  testing::ScopedManualClock clock;
  log::ScopedCapture logs;
  SharedOutboundTransactCommandParams p =
      command_params(OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(Bytes(32, 0))), TransactCommandKind::End);
  struct Row {
    uint32_t command_ms;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {6'000,
       {std::string(kEndTransactionCommandLog) + "Duration limit exceeded: 5.000s",
        std::string(kEndTransactionCommandLog) + "Excessive duration: 6.000s"}},
      {1'000, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command_ms);
    logs->clear();
    Runtime rt(1, 0, clock->gated_auto_advance());
    const Timestamp start = monotonic_timestamp();
    APIResult<OutboundTransactCommandResult> r = rt.block_on(transaction_duration_recorder(
        slow_command(row.command_ms, p), 5'000'000, transaction_command_log("key", kEndTransactionCommandLog)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->params, p);
    EXPECT_EQ(monotonic_timestamp() - start, TimestampDuration{row.command_ms} * 1000);
    std::vector<std::string> lines;
    for (const log::Record& rec : logs->matching(log::Level::Debug, "stor")) lines.push_back(rec.message);
    EXPECT_EQ(lines, row.lines);
  }
}

}  // namespace
}  // namespace lumerk::transact_command_passes_test
