// Outbound transactions left alone on whole cores of the DHT scenario
// (twelve cores, slow and lossy links, the cores' own transaction servers,
// simulated time): the owner's keepalives keep its node transactions on
// the servers past their time-out; once the owner stops, every server lets
// them expire; closing a record drops its transaction and ends only after
// the transaction's background rollbacks.
//
// The node transactions are begun with the TransactBegin question and
// registered with the owner's manager (begun_transaction.h); from there on
// only the product runs: the keepalive processor, the tick's check of
// outbound transactions, the close and the background processor.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/transact_client.h"
#include "lumerk_core/storage_manager/outbound_transaction_manager/transaction_cleanup.h"
#include "lumerk_core/storage_manager/tests/storage_manager_scenario_suite.h"
#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"
#include "lumerk_core/storage_manager/transaction/command/tests/begun_transaction.h"
#include "lumerk_tools/spawn.h"

namespace lumerk::sim::transaction_keepalive_sim_test {
namespace {

using namespace testing;

constexpr std::size_t kCores = 12;
// Stopped by the last test.
constexpr std::size_t kOwner = 3;
constexpr std::size_t kCloser = 1;

class TransactionKeepaliveOnSim : public StorageManagerScenarioSuite<TransactionKeepaliveOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.seed = 159;
    return options;
  }

 protected:
  // A record kept in the core's local store, and its closest servers
  // (neither core given).
  DhtTestRecord local_record(SimCore& core) {
    DhtTestRecord record = s().make_record(core, 1);
    EXPECT_TRUE(s().store_record(core, record, {}, false));
    return record;
  }
  std::vector<std::size_t> servers(const DhtTestRecord& record, std::size_t count) {
    return closest_cores(s(), record.key, count, {kOwner, kCloser});
  }
  // The record's node transactions in the core's manager.
  std::vector<NodeTransaction> node_transactions(const SimCore& core, OutboundTransactionHandle handle,
                                                 const DhtTestRecord& record) {
    return sm(core)->with_inner([&](StorageManagerInner& inner) {
      std::vector<NodeTransaction> out;
      APIResult<const OutboundTransactionState*> state =
          inner.outbound_transaction_manager.transaction_state_lookup(handle);
      if (!state) return out;
      for (const auto& [id, node] : (*state)->record_state(record.key)->node_transactions_by_id) out.push_back(node);
      return out;
    });
  }
  // How many of the node transactions their servers (among `at`) hold.
  std::size_t held(const std::vector<std::size_t>& at, const std::vector<NodeTransaction>& nodes,
                   const OpaqueRecordKey& key) {
    std::size_t n = 0;
    for (const NodeTransaction& node : nodes)
      for (std::size_t i : at)
        if (s().core(i).node_id() == node.rnxid.node_id && server_holds(s().core(i), key, node.rnxid.xid)) ++n;
    return n;
  }
};

TEST_F(TransactionKeepaliveOnSim, ClosingARecordDropsItsTransactionAndEndsAfterItsRollbacks) {
  SimCore& closer = s().core(kCloser);
  const DhtTestRecord record = local_record(closer);
  sm(closer)->with_inner([&](StorageManagerInner& inner) {
    inner.opened_records.insert_or_assign(record.key,
                                          OpenedRecord{record.owner, SafetySelection::unsafe(), std::nullopt});
  });
  const std::vector<std::size_t> at = servers(record, 3);
  const OutboundTransactionHandle handle = begin_on_servers(s(), closer, record, at, 2);
  const std::vector<NodeTransaction> nodes = node_transactions(closer, handle, record);
  ASSERT_EQ(nodes.size(), 3u);

  // Its rollbacks run in the background, as a failed stage leaves them.
  std::vector<CommandNodeTransaction> targets = sm(closer)->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.transaction_state_lookup(handle)
        .value()
        ->record_state(record.key)
        ->transaction_command_node(std::nullopt)
        .value();
  });
  auto params = std::make_shared<const OutboundTransactCommandParams>(
      OutboundTransactCommandParams{.node_transactions = targets,
                                    .safety_selection = SafetySelection::unsafe(),
                                    .record_key = record.key,
                                    .command = TransactCommandKind::Rollback});
  auto finished = std::make_shared<std::atomic<bool>>(false);
  OutboundTransactionBackgroundWork rollbacks =
      outbound_transaction_background_work([](LumerkComponentRegistry registry, SharedOutboundTransactCommandParams p,
                                              std::shared_ptr<std::atomic<bool>> done) -> Awaitable<void> {
        for (const CommandNodeTransaction& target : p->node_transactions) {
          auto rolling = outbound_transact_command_per_node_background(registry, target, RoutingDomain::PublicInternet,
                                                                       p, nullptr, raw_timestamp(), 5'000'000);
          co_await std::move(rolling);
        }
        done->store(true);
      }(closer.context(), params, finished));
  sm(closer)->with_inner([&](StorageManagerInner& inner) {
    inner.outbound_transaction_manager.transaction_state_lookup_mut(handle).value()->background_tokens.push_back(
        std::move(rollbacks.token));
  });
  ASSERT_TRUE(sm(closer)->background_operation_processor().add_future(std::move(rollbacks.work)));

  const RecordKey key(record.key.kind(), BareRecordKey{record.key.value(), std::nullopt});
  APIResult<void> closed = s().cores().run(sm(closer)->close_record(key));
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(finished->load());
  EXPECT_TRUE(node_transactions(closer, handle, record).empty());
  sm(closer)->with_inner([&](StorageManagerInner& inner) {
    EXPECT_FALSE(inner.outbound_transaction_manager.transaction_handle_for_record(record.key));
  });
  // Every rollback that got through ended its server's transaction.
  EXPECT_LT(held(at, nodes, record.key), nodes.size());
}

TEST_F(TransactionKeepaliveOnSim, KeepalivesHoldTheNodeTransactionsUntilTheOwnerStops) {
  SimCore& owner = s().core(kOwner);
  const DhtTestRecord record = local_record(owner);
  const std::vector<std::size_t> at = servers(record, 4);
  const OutboundTransactionHandle handle = begin_on_servers(s(), owner, record, at, 2);
  const std::vector<NodeTransaction> begun = node_transactions(owner, handle, record);
  ASSERT_EQ(begun.size(), at.size());
  ASSERT_EQ(held(at, begun, record.key), at.size());

  // Over thirty seconds of nothing but keepalives: three times the
  // servers' time-out.
  s().cores().run_for(31'000);
  const std::vector<NodeTransaction> kept = node_transactions(owner, handle, record);
  ASSERT_EQ(kept.size(), at.size()) << "the owner dropped its transaction";
  EXPECT_EQ(held(at, kept, record.key), at.size());
  for (const NodeTransaction& node : kept) {
    EXPECT_TRUE(node.opt_last_rtt) << node.rnxid.to_string();
    ASSERT_TRUE(node.opt_expiration);
    EXPECT_GT(*node.opt_expiration, raw_timestamp()) << node.rnxid.to_string();
  }

  // The owner goes: nothing keeps them alive, and each server drops its
  // transaction within the time-out and one expiry tick.
  s().cores().run(owner.shutdown());
  s().cores().run_for(11'500);
  EXPECT_EQ(held(at, kept, record.key), 0u);
}

}  // namespace
}  // namespace lumerk::sim::transaction_keepalive_sim_test
