// The TransactCommand exchange of a record on whole cores of the DHT
// scenario (slow, lossy links) against the cores' own transaction
// servers: transactions begun with the TransactBegin question, registered
// with the asker's outbound transaction manager, then commanded through
// the storage manager's exchange and recorded.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/storage_manager/transaction/command/tests/begun_transaction.h"
#include "lumerk_core/storage_manager/transaction/command/outbound_transact_command.h"

namespace lumerk::sim::transact_command_sim_test {
namespace {

using namespace testing;
using D = TransactCommandDisposition;

constexpr std::size_t kCores = 12;

// Command parameters for `key`, filled in by the test.
std::shared_ptr<OutboundTransactCommandParams> command_params(OpaqueRecordKey key, TransactCommandKind command) {
  return std::make_shared<OutboundTransactCommandParams>(
      OutboundTransactCommandParams{.node_transactions = {},
                                    .safety_selection = SafetySelection::unsafe(),
                                    .record_key = std::move(key),
                                    .command = command});
}

class TransactCommandOnSim : public DhtScenarioSuite<TransactCommandOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    return options;
  }
  static void after_start(DhtScenario& s) {
    set_varied_links(s);
    s.cores().run_for(5'000);
  }

 protected:
  SimCore& owner() { return s().core(0); }
  std::shared_ptr<StorageManager> sm(const SimCore& core) { return registry_component<StorageManager>(core.context()); }

  // The record kept in the owner's local store.
  DhtTestRecord local_record(uint16_t subkeys) {
    DhtTestRecord record = s().make_record(owner(), subkeys);
    EXPECT_TRUE(s().store_record(owner(), record, {}, false));
    return record;
  }

  OutboundTransactionHandle begun(const DhtTestRecord& record, const std::vector<std::size_t>& servers,
                                  std::size_t required) {
    return begin_on_servers(s(), owner(), record, servers, required);
  }

  void drop(OutboundTransactionHandle handle) {
    sm(owner())->with_inner([&](StorageManagerInner& inner) {
      std::optional<OutboundTransactionState> dropped = inner.outbound_transaction_manager.drop_transaction(handle);
      if (dropped) dropped->route_refs.clear();
    });
  }

  bool holds(std::size_t server, const OpaqueRecordKey& key, uint64_t xid) {
    return server_holds(s().core(server), key, xid);
  }

  APIResult<OutboundTransactCommandResult> command(SharedOutboundTransactCommandParams params) {
    return s().cores().run(outbound_transact_command(sm(owner()), std::move(params)));
  }
};

TEST_F(TransactCommandOnSim, EndWithOneHolderStoppedAgreesOnEndAtFour) {
  const DhtTestRecord record = local_record(2);
  const OutboundTransactionHandle handle = begun(record, {1, 2, 3, 4, 5}, 4);
  std::vector<SharedOutboundTransactCommandParams> params = sm(owner())->with_inner([&](StorageManagerInner& inner) {
    return inner.outbound_transaction_manager.prepare_transact_end_params(handle).value();
  });
  ASSERT_EQ(params.size(), 1u);
  ASSERT_EQ(params[0]->node_transactions.size(), 5u);
  EXPECT_EQ(params[0]->required_consensus_count, 4u);

  // Consensus at four needs every live holder's answer: the owner's links to
  // them keep their delay but lose nothing, since a lost command is not
  // sent again within the exchange.
  for (std::size_t server = 1; server <= 4; ++server) {
    LinkParams link = varied_link(0, server);
    link.loss = 0;
    s().cores().net().set_link(owner().host(), s().core(server).host(), link);
    s().cores().net().set_link(s().core(server).host(), owner().host(), link);
  }
  // The holder on core 5 goes away for good.
  const NodeId stopped = s().core(5).node_id();
  s().cores().run(s().core(5).shutdown());

  log::ScopedCapture logs;
  APIResult<OutboundTransactCommandResult> ended = command(params[0]);
  ASSERT_TRUE(ended) << ended.error().to_string();
  std::size_t valid = 0;
  std::size_t skipped = 0;
  for (const OutboundTransactCommandPerNodeResult& r : ended->per_node_results) {
    if (r.disposition == D::Valid) ++valid;
    if (r.disposition == D::Skipped) {
      ++skipped;
      EXPECT_EQ(r.rnxid.node_id, stopped);
    }
  }
  EXPECT_EQ(valid, 4u);
  EXPECT_EQ(skipped, 1u);
  // Nearest to the record first.
  for (std::size_t i = 1; i < ended->per_node_results.size(); ++i)
    EXPECT_TRUE(node_closeness_order(record.key.bytes(), ended->per_node_results[i - 1].rnxid.node_id.bytes(),
                                     ended->per_node_results[i].rnxid.node_id.bytes()) <= 0);
  bool start_line = false;
  bool end_line = false;
  for (const log::Record& r : logs->matching(log::Level::Debug, "stor")) {
    if (r.message.starts_with("outbound_transact_command[start=") &&
        r.message.ends_with("](command: End, key: " + record.key.to_string() + ", nodes: 5, required: 4)"))
      start_line = true;
    if (r.message.starts_with("outbound_transact_command[start=") &&
        r.message.ends_with(", key: " + record.key.to_string() + ", Ok(valid: 4/5))"))
      end_line = true;
  }
  EXPECT_TRUE(start_line);
  EXPECT_TRUE(end_line);

  sm(owner())->with_inner([&](StorageManagerInner& inner) {
    OutboundTransactionManager& manager = inner.outbound_transaction_manager;
    std::vector<OutboundTransactCommandResult> results;
    results.push_back(std::move(*ended));
    ASSERT_TRUE(manager.record_transact_end_results(handle, std::move(results)));
    EXPECT_EQ(manager.transaction_state_lookup(handle).value()->stage_consensus().opt_stage,
              OutboundTransactionStage::End);
  });
  drop(handle);
  set_varied_links(s());
}

TEST_F(TransactCommandOnSim, RollbackOfARecordRemovedHereStillReachesTheNodes) {
  const DhtTestRecord record = local_record(1);
  const OutboundTransactionHandle handle = begun(record, {6, 7, 8}, 2);
  auto rollback = command_params(record.key, TransactCommandKind::Rollback);
  std::vector<CommandNodeTransaction> targets;
  sm(owner())->with_inner([&](StorageManagerInner& inner) {
    const OutboundTransactionState* state = inner.outbound_transaction_manager.transaction_state_lookup(handle).value();
    targets = state->record_state(record.key)->transaction_command_node(std::nullopt).value();
  });
  ASSERT_EQ(targets.size(), 3u);
  rollback->node_transactions = targets;
  rollback->required_consensus_count = 2;
  auto end = std::make_shared<OutboundTransactCommandParams>(*rollback);
  end->command = TransactCommandKind::End;

  // The record goes from the owner's local store.
  const LocalRecordStore store = *sm(owner())->local_record_store();
  APIResult<void> purged = store.with_inner([&](RecordStoreInner<LocalRecordDetail>& inner) -> APIResult<void> {
    auto stored = inner.record_index.record_cache.remove(RecordTableKey{record.key});
    if (!stored) return err(LumerkAPIError::internal("record not stored"));
    return inner.record_index.purge_record_and_subkeys(RecordTableKey{record.key}, std::move(*stored), true);
  });
  ASSERT_TRUE(purged) << purged.error().to_string();

  // Any other command needs the record's descriptor and sends nothing.
  APIResult<OutboundTransactCommandResult> refused = command(end);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), LumerkAPIError::internal("record does not exist in transaction").to_string());
  for (const CommandNodeTransaction& t : targets) {
    const std::size_t server = t.rnxid.node_id == s().core(6).node_id()   ? 6
                               : t.rnxid.node_id == s().core(7).node_id() ? 7
                                                                          : 8;
    EXPECT_TRUE(holds(server, record.key, t.rnxid.xid));
  }

  APIResult<OutboundTransactCommandResult> rolled = command(rollback);
  ASSERT_TRUE(rolled) << rolled.error().to_string();
  std::size_t valid = 0;
  for (const OutboundTransactCommandPerNodeResult& r : rolled->per_node_results)
    if (r.disposition == D::Valid) ++valid;
  EXPECT_GE(valid, 2u);
  for (const OutboundTransactCommandPerNodeResult& r : rolled->per_node_results) {
    if (r.disposition != D::Valid) continue;
    const std::size_t server = r.rnxid.node_id == s().core(6).node_id()   ? 6
                               : r.rnxid.node_id == s().core(7).node_id() ? 7
                                                                          : 8;
    EXPECT_FALSE(holds(server, record.key, r.rnxid.xid)) << "server " << server;
  }
  drop(handle);
}

TEST_F(TransactCommandOnSim, NoNodeTransactionsGivesAnEmptyResult) {
  const DhtTestRecord record = local_record(1);
  auto params = command_params(record.key, TransactCommandKind::Commit);
  params->required_consensus_count = 1;
  log::ScopedCapture logs;
  APIResult<OutboundTransactCommandResult> got = command(params);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->per_node_results.empty());
  bool line = false;
  for (const log::Record& r : logs->matching(log::Level::Debug, "stor"))
    if (r.message.ends_with("](command: Commit, key: " + record.key.to_string() + ", Ok(valid: 0/0))")) line = true;
  EXPECT_TRUE(line);
}

}  // namespace
}  // namespace lumerk::sim::transact_command_sim_test
