// The keepalives of node transactions: when each is due next, which ones a
// turn takes and starts, and the processor's task on a started storage
// manager with a scripted exchange, on the manual clock: replies stored
// in the keepalive and the node transaction, and the keepalives that end.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "lumerk_core/routing_table/tests/table_fixture.h"
#include "lumerk_core/storage_manager/local_record_store_interface/tests/local_store_fixture.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/tests/outbound_transaction_fixtures.h"

namespace lumerk::outbound_transaction_keepalive_test {
namespace {

using outbound_transaction_test::lx;
using outbound_transaction_test::node_id;

constexpr Timestamp kNow = 1'700'000'000'000'000;
constexpr TimestampDuration kSecond = 1'000'000;
constexpr TimestampDuration kMax = std::numeric_limits<TimestampDuration>::max();

// A direct destination of one routing-table entry (kept for the program's
// life; the schedule never looks at it).
Destination somewhere() {
  static const auto* table = new std::shared_ptr<RoutingTable>(lumerk::testing::TableFixture::make_table());
  static const auto* ref = new NodeRef(*table, lumerk::testing::TableFixture::add_to(**table, node_id(0x10)));
  return Destination::direct(FilteredNodeRef(*ref));
}

OutboundTransactionKeepalive keepalive(uint64_t id, std::optional<Timestamp> expiration = std::nullopt,
                                       std::optional<TimestampDuration> rtt = std::nullopt) {
  auto params = std::make_shared<const OutboundTransactionKeepaliveParams>(OutboundTransactionKeepaliveParams{
      lx(id), OpaqueRecordKey(kCryptoKindLMK0, BareOpaqueRecordKey(std::vector<uint8_t>(32, 0x07))),
      RemoteNodeTransactionId{node_id(0x10), id}, somewhere(), outbound_transaction_test::dflt_descriptor(2)});
  auto state = std::make_shared<OutboundTransactionKeepaliveState>();
  state->opt_last_expiration = expiration;
  state->opt_last_rtt = rtt;
  return OutboundTransactionKeepalive{std::move(params), std::move(state)};
}

std::vector<uint64_t> ids_of(const std::vector<OutboundTransactionKeepalive>& list) {
  std::vector<uint64_t> out;
  for (const OutboundTransactionKeepalive& k : list) out.push_back(k.params->lnxid.lnxid);
  return out;
}

// --- the next deadline ---

TEST(KeepaliveSchedule, NextDeadlineOfAKeepalive) {
  struct Row {
    const char* name;
    TimestampDuration ttl;
    std::optional<TimestampDuration> expires_in;
    std::optional<TimestampDuration> rtt;
    TimestampDuration expected_in;
  };
  const Row rows[] = {
      {"ttl 30 s, no expiration: a third", 30 * kSecond, std::nullopt, std::nullopt, 10 * kSecond},
      {"E = +20 s, rtt 1 s: +17 s capped to a third", 30 * kSecond, 20 * kSecond, kSecond, 10 * kSecond},
      {"E = +4 s, no rtt: margin 9 s, target before now, a tenth", 30 * kSecond, 4 * kSecond, std::nullopt,
       3 * kSecond},
      {"margin overflows: target 0, a tenth", 30 * kSecond, 4 * kSecond, kMax - 5, 3 * kSecond},
      {"E = +20 s, rtt 4 s: the target itself", 30 * kSecond, 20 * kSecond, 4 * kSecond, 8 * kSecond},
      {"ttl 10 s, no expiration", 10 * kSecond, std::nullopt, std::nullopt, 3'333'333},
      {"ttl 10 s, E = +2 s, no rtt", 10 * kSecond, 2 * kSecond, std::nullopt, 1'000'000},
      {"ttl 10 s, E = +20 s, rtt 0.5 s", 10 * kSecond, 20 * kSecond, kSecond / 2, 3'333'333},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboundTransactionKeepaliveDeadlines d;
    d.ttl = row.ttl;
    const std::optional<Timestamp> expiration = row.expires_in ? std::optional<Timestamp>(kNow + *row.expires_in)
                                                               : std::nullopt;
    schedule_keepalive(d, keepalive(1, expiration, row.rtt), kNow);
    ASSERT_EQ(d.deadlines.size(), 1u);
    EXPECT_EQ(d.deadlines.begin()->first, kNow + row.expected_in);
  }
  // Near the end of time every addition stops at the largest timestamp.
  OutboundTransactionKeepaliveDeadlines late;
  late.ttl = 30 * kSecond;
  schedule_keepalive(late, keepalive(1), kMax - 10);
  EXPECT_EQ(late.deadlines.begin()->first, kMax);
  // A dead keepalive is not scheduled.
  OutboundTransactionKeepalive dead = keepalive(2);
  dead.state->dead = true;
  schedule_keepalive(late, dead, kNow);
  EXPECT_EQ(late.deadlines.size(), 1u);
}

// --- taking and starting the due ones ---

TEST(KeepaliveSchedule, TakingCutsOneMillisecondAheadInDeadlineAndInsertionOrder) {
  OutboundTransactionKeepaliveDeadlines d;
  EXPECT_TRUE(take_due_keepalives(d, kNow).empty());
  d.deadlines[kNow + 1000] = {keepalive(9)};
  d.deadlines[kNow + 999] = {keepalive(3), keepalive(1)};
  d.deadlines[kNow - 5] = {keepalive(2)};
  EXPECT_EQ(ids_of(take_due_keepalives(d, kNow)), (std::vector<uint64_t>{2, 3, 1}));
  ASSERT_EQ(d.deadlines.size(), 1u);
  EXPECT_EQ(d.deadlines.begin()->first, kNow + 1000);
  // At the end of time the cut saturates.
  d.deadlines[kMax] = {keepalive(4)};
  EXPECT_EQ(ids_of(take_due_keepalives(d, kMax - 1)), (std::vector<uint64_t>{9}));
}

TEST(KeepaliveSchedule, DispatchReschedulesEachLiveOneBeforeItsJobAndDropsTheDead) {
  lumerk::testing::ScopedManualClock clock(static_cast<int64_t>(kNow));
  Runtime rt{1};
  auto schedule = std::make_shared<OutboundTransactionKeepaliveSchedule>();
  schedule->deadlines.ttl = 30 * kSecond;
  OutboundTransactionKeepalive dead = keepalive(5);
  dead.state->dead = true;
  schedule->deadlines.deadlines[kNow - 1] = {keepalive(3), dead, keepalive(1)};
  schedule->deadlines.deadlines[kNow + 10 * kSecond + 7] = {keepalive(8)};

  // Each job, as it is made, finds its keepalive back in the schedule.
  std::vector<std::pair<uint64_t, bool>> made;
  OutboundTransactionKeepaliveExchange exchange =
      [&](OutboundTransactionKeepaliveJob job) -> Awaitable<OutboundTransactionKeepaliveOutcome> {
    bool rescheduled = false;
    {
      std::lock_guard lock(schedule->mutex);
      for (const auto& [at, list] : schedule->deadlines.deadlines)
        for (const OutboundTransactionKeepalive& k : list)
          if (k.state == job.keepalive.state) rescheduled = at == kNow + 10 * kSecond;
    }
    made.emplace_back(job.keepalive.params->lnxid.lnxid, rescheduled);
    return []() -> Awaitable<OutboundTransactionKeepaliveOutcome> { co_return OutboundTransactionKeepaliveReply{}; }();
  };
  rt.block_on([&]() -> Awaitable<void> {
    OutboundTransactionKeepaliveJobs running(co_await asio::this_coro::executor);
    dispatch_due_keepalives(TransactionRegistry{}, *schedule, exchange, running);
    EXPECT_EQ(running.size(), 2u);
    co_await running.shutdown();
  }());
  EXPECT_EQ(made, (std::vector<std::pair<uint64_t, bool>>{{3, true}, {1, true}}));
  // The dead one is gone for good; the two live ones share their new
  // deadline in the order they were started, the later one untouched.
  std::lock_guard lock(schedule->mutex);
  ASSERT_EQ(schedule->deadlines.deadlines.size(), 2u);
  EXPECT_EQ(ids_of(schedule->deadlines.deadlines.at(kNow + 10 * kSecond)), (std::vector<uint64_t>{3, 1}));
  EXPECT_EQ(ids_of(schedule->deadlines.deadlines.at(kNow + 10 * kSecond + 7)), (std::vector<uint64_t>{8}));

  // An empty schedule starts nothing.
  OutboundTransactionKeepaliveSchedule empty;
  made.clear();
  rt.block_on([&]() -> Awaitable<void> {
    OutboundTransactionKeepaliveJobs running(co_await asio::this_coro::executor);
    dispatch_due_keepalives(TransactionRegistry{}, empty, exchange, running);
    EXPECT_EQ(running.size(), 0u);
    co_await running.shutdown();
  }());
  EXPECT_TRUE(made.empty());
}

// --- the processor's task on a started storage manager ---

// What the scripted exchange answers, per local id, and who it was asked
// for.
struct Script {
  std::mutex mutex;
  std::map<uint64_t, OutboundTransactionKeepaliveOutcome> replies;
  std::vector<uint64_t> asked;

  std::size_t asked_count(uint64_t id) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(asked.begin(), asked.end(), id));
  }
};

class KeepaliveProcessorTest : public local_store_testing::LocalStoreFixture {
 protected:
  KeepaliveProcessorTest() : LocalStoreFixture(true) {
    // The manager's own processor goes: this test runs its own.
    auto stopping =
        sm().with_inner([](StorageManagerInner& inner) { return inner.outbound_transaction_manager.shutdown(); });
    run(std::move(stopping));
    logs_->clear();
  }
  ~KeepaliveProcessorTest() override {
    if (processor) run(processor->stop());
  }

  // Moves the manual clock on. A timer already waiting on the manual clock
  // is looked at again only when the runtime's timer wait is re-armed, so
  // the task is woken by a keepalive of no node transaction, due long
  // after the test.
  void advance(TimestampDuration us) {
    (*clock_)->advance_us(us);
    add(LocalNodeTransactionId{++nudges}, raw_timestamp() + 3600 * kSecond);
  }

  // A transaction over one record with a node transaction per id,
  // registered without keepalives; the ids they got.
  std::vector<LocalNodeTransactionId> node_transactions(std::size_t count, Timestamp expiration) {
    std::vector<LocalNodeTransactionId> ids;
    sm().with_inner([&](StorageManagerInner& inner) {
      OutboundTransactionManager& m = inner.outbound_transaction_manager;
      std::vector<OutboundTransactionRecordParams> records{
          OutboundTransactionRecordParams{local_store_testing::full_key(1), local_store_testing::signer_of(3), 1, 1,
                                          SafetySelection::unsafe(), nullptr}};
      handle = m.new_transaction(std::move(records), OutboundTransactionKind::Foreground).value();
      for (std::size_t i = 0; i < count; ++i) {
        const NodeRef ref(table,
                          lumerk::testing::TableFixture::add_to(*table, node_id(static_cast<uint8_t>(0x40 + i))));
        ids.push_back(LocalNodeTransactionId{m.next_lnxid()});
        EXPECT_TRUE(m.new_local_node_transaction_id(NodeTransactionParams{std::nullopt,
                                                                          {},
                                                                          Destination::direct(FilteredNodeRef(ref)),
                                                                          outbound_transaction_test::dflt_descriptor(2),
                                                                          local_store_testing::okey(1),
                                                                          ref,
                                                                          handle,
                                                                          100 + i,
                                                                          expiration}));
      }
    });
    return ids;
  }
  NodeTransaction node(LocalNodeTransactionId id) {
    return sm().with_inner([&](StorageManagerInner& inner) {
      return inner.outbound_transaction_manager.transaction_state_lookup(handle)
          .value()
          ->record_state(local_store_testing::okey(1))
          ->node_transactions_by_id.at(id);
    });
  }
  void start_processor() {
    processor = OutboundTransactionKeepaliveProcessor::create(
        *registry_,
        [s = script](OutboundTransactionKeepaliveJob job) -> Awaitable<OutboundTransactionKeepaliveOutcome> {
          std::lock_guard lock(s->mutex);
          const uint64_t id = job.keepalive.params->lnxid.lnxid;
          s->asked.push_back(id);
          auto reply = s->replies.contains(id) ? s->replies.at(id) : OutboundTransactionKeepaliveOutcome{};
          return [](OutboundTransactionKeepaliveOutcome r) -> Awaitable<OutboundTransactionKeepaliveOutcome> {
            co_return r;
          }(std::move(reply));
        });
    run([](OutboundTransactionKeepaliveProcessor& p) -> Awaitable<void> {
      p.start();
      co_return;
    }(*processor));
  }
  void add(LocalNodeTransactionId id, Timestamp expiration) {
    processor->add_keepalive(
        OutboundTransactionKeepaliveParams{id, local_store_testing::okey(1),
                                           RemoteNodeTransactionId{node_id(0x40), 100}, somewhere(),
                                           outbound_transaction_test::dflt_descriptor(2)},
        expiration);
  }
  std::size_t scheduled(LocalNodeTransactionId id) {
    return processor->with_deadlines([&](OutboundTransactionKeepaliveDeadlines& d) {
      std::size_t n = 0;
      for (const auto& [at, list] : d.deadlines)
        for (const OutboundTransactionKeepalive& k : list) n += k.params->lnxid == id ? 1 : 0;
      return n;
    });
  }
  std::optional<Timestamp> earliest() {
    return processor->with_deadlines([](OutboundTransactionKeepaliveDeadlines& d) -> std::optional<Timestamp> {
      if (d.deadlines.empty()) return std::nullopt;
      return d.deadlines.begin()->first;
    });
  }

  std::shared_ptr<RoutingTable> table = lumerk::testing::TableFixture::make_table();
  OutboundTransactionHandle handle;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<OutboundTransactionKeepaliveProcessor> processor;
  uint64_t nudges = 500;
};

TEST_F(KeepaliveProcessorTest, RepliesReachTheNodeTransactionAndEndTheKeepalivesTheyShould) {
  const Timestamp start = raw_timestamp();
  // Four node transactions: one kept alive, one whose node answers without
  // keeping it, one moved past Begin, one whose exchange fails.
  const std::vector<LocalNodeTransactionId> ids = node_transactions(4, start + 8 * kSecond);
  const LocalNodeTransactionId kept = ids[0], dropped_by_node = ids[1], ended = ids[2], failing = ids[3];
  {
    std::lock_guard lock(script->mutex);
    script->replies[kept.lnxid] = OutboundTransactionKeepaliveReply{start + 20 * kSecond, 400'000};
    script->replies[dropped_by_node.lnxid] = OutboundTransactionKeepaliveReply{std::nullopt, 300'000};
    script->replies[ended.lnxid] = OutboundTransactionKeepaliveReply{start + 20 * kSecond, 200'000};
    script->replies[failing.lnxid] = err(std::string("Protocol: no route"));
  }
  sm().with_inner([&](StorageManagerInner& inner) {
    inner.outbound_transaction_manager.transaction_state_lookup_mut(handle)
        .value()
        ->record_state(local_store_testing::okey(1))
        ->node_transactions_by_id.at(ended)
        .set_stage(OutboundTransactionStage::End, start);
  });
  start_processor();
  // Registered at the expiration itself: nothing is kept.
  add(LocalNodeTransactionId{77}, start);
  for (LocalNodeTransactionId id : ids) add(id, start + 8 * kSecond);
  // E = +8 s without rtt: +5 s, held to a third of the 10 s ttl.
  ASSERT_TRUE(eventually([&] { return scheduled(kept) == 1 && scheduled(failing) == 1; }));
  EXPECT_EQ(earliest(), start + 3'333'333);
  EXPECT_EQ(scheduled(LocalNodeTransactionId{77}), 0u);

  advance(3'333'333);
  ASSERT_TRUE(eventually([&] { return node(kept).opt_last_rtt == TimestampDuration{400'000}; }));
  EXPECT_EQ(node(kept).opt_expiration, start + 20 * kSecond);
  ASSERT_TRUE(eventually([&] { return scheduled(dropped_by_node) == 0 && scheduled(ended) == 0; }));
  // At End the expiration is still taken, but the keepalive ends.
  EXPECT_EQ(node(ended).opt_expiration, start + 20 * kSecond);
  EXPECT_EQ(scheduled(kept), 1u);
  EXPECT_EQ(scheduled(failing), 1u);
  ASSERT_TRUE(eventually([&] { return !lines(log::Level::Error, "Keepalive processor error: ").empty(); }));
  EXPECT_EQ(lines(log::Level::Error, "Keepalive processor error: "),
            std::vector<std::string>{"Keepalive processor error: error=Protocol: no route"});
  // Each was put back before its exchange: by what it knew then, E = +8 s
  // without rtt, now +3.33 s: due at +5 s.
  EXPECT_EQ(earliest(), start + 5 * kSecond);

  // The transaction goes: the next reply finds nothing to record and the
  // keepalive ends; the failing one stays scheduled.
  sm().with_inner([&](StorageManagerInner& inner) {
    std::optional<OutboundTransactionState> gone = inner.outbound_transaction_manager.drop_transaction(handle);
    ASSERT_TRUE(gone);
  });
  advance(5 * kSecond - 3'333'333);
  ASSERT_TRUE(eventually([&] { return script->asked_count(kept.lnxid) == 2 && scheduled(kept) == 0; }));
  ASSERT_TRUE(eventually([&] { return script->asked_count(failing.lnxid) == 2 && scheduled(failing) == 1; }));
  EXPECT_EQ(script->asked_count(dropped_by_node.lnxid), 1u);
  EXPECT_EQ(script->asked_count(ended.lnxid), 1u);
  // Left: the failing one and the two that woke the task.
  run(processor->stop());
  processor.reset();
  EXPECT_EQ(lines(log::Level::Debug, "Transaction keepalive processor stopped."),
            std::vector<std::string>{"Transaction keepalive processor stopped. 3 deadlines remaining."});
}

}  // namespace
}  // namespace lumerk::outbound_transaction_keepalive_test
