// The server side of transactions on twelve whole cores over slow, lossy
// links: a scripted client (transact_client.h) runs whole transactions on
// a record's closest holders, directly and over a safety route, while the
// hostile core borrows ids, forges descriptors and values and floods
// begins, and two clients race to end on one record. Every transaction
// whose steps must all reach the holder is sent over streams (see
// `owner`); the reads and the hostile core's single shots go over the
// lossy datagrams. What is checked is
// what the holders' remote stores hold afterwards, and what a core
// watching the record is told of each commit.
//
// LUMERK_TRANSACT_HOLDERS sets how many of the record's closest cores each
// test works on: one in the default suite (about two minutes on two
// cores, most of it the scenario's start and the expiry test's simulated
// 23 s), five under the soak label.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/route_allocation_support.h"
#include "lumerk_core/network_manager/network/sim/tests/transact_client.h"
#include "lumerk_core/network_manager/network/sim/tests/value_changed_recording.h"
#include "lumerk_core/rpc_processor/routes/send_path_route_store.h"
#include "lumerk_core/storage_manager/rpc_get_value/rpc_get_value.h"

namespace lumerk::sim::transact_scenario_test {
namespace {

using namespace testing;

constexpr std::size_t kCores = 12;
constexpr std::size_t kClient = 0;
constexpr std::size_t kSecondClient = 1;
constexpr std::size_t kReader = 2;
constexpr std::size_t kHostile = kCores - 1;

std::size_t holder_count() {
  const char* v = std::getenv("LUMERK_TRANSACT_HOLDERS");
  return v ? static_cast<std::size_t>(std::atoi(v)) : 1;
}

class TransactScenario : public DhtScenarioSuite<TransactScenario> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kCores;
    options.hostile = true;
    options.seed = 148;
    return options;
  }
  static void after_start(DhtScenario& s) {
    set_varied_links(s);
    s.cores().run_for(5'000);
  }

 protected:
  SimCore& client() { return s().core(kClient); }
  SimCore& reader() { return s().core(kReader); }
  SimCore& hostile() { return s().hostile(); }

  // The owner's client on the record, sending over streams, which the
  // lossy links do not drop. Over datagrams each lost copy of a step costs
  // the RPC time-out (5 s) before it is sent again, and the holder drops a
  // transaction that hears nothing for its time-out (10 s): two copies
  // lost in a row (a question, or an answer and then the next question)
  // let the holder drop the transaction between two steps, and the next
  // one finds nothing ("end: Value" after a set); four lost copies of a
  // begin leave no transaction at all. That is the holders' expiry doing
  // its work, not what these tests look at.
  TransactClient owner(const DhtTestRecord& record) {
    TransactClient tx(s(), client(), record);
    tx.set_sequencing(Sequencing::PreferOrdered);
    return tx;
  }

  // The cores nearest the record, leaving out the clients, the reader and
  // the hostile core.
  std::vector<std::size_t> holders(const DhtTestRecord& record) {
    return closest_cores(s(), record.key, holder_count(), {kClient, kSecondClient, kReader, kHostile});
  }
  std::vector<const SimCore*> cores_of(const std::vector<std::size_t>& at) {
    std::vector<const SimCore*> out;
    for (std::size_t i : at) out.push_back(&s().core(i));
    return out;
  }
  // The record's first two subkeys with sequence number `seq`, from `tag`.
  std::vector<std::pair<uint32_t, SignedValueData>> two_values(const DhtTestRecord& record, uint32_t seq, uint8_t tag) {
    return {{0, s().make_value(client(), record, 0, seq, {tag, '0'})},
            {1, s().make_value(client(), record, 1, seq, {tag, '1'})}};
  }
  // Whether the holder's store holds exactly these values.
  void expect_holds(const SimCore& holder, const DhtTestRecord& record,
                    const std::vector<std::pair<uint32_t, SignedValueData>>& values) {
    for (const auto& [subkey, value] : values) EXPECT_EQ(held_value(s(), holder, record.key, subkey), value);
  }
  // Every inbound transaction the holders keep, dropped.
  void drop_every_transaction() {
    for (std::size_t i = 0; i < kCores; ++i) {
      remote_store(s().core(i)).with_inner([](RecordStoreInner<RemoteRecordDetail>& in) {
        in.inbound_transactions.drop_expired_transactions(std::numeric_limits<Timestamp>::max(), "test");
      });
    }
  }
  void TearDown() override {
    s().front(kReader).set_dht(nullptr);
    drop_every_transaction();
  }
};

TEST_F(TransactScenario, AWholeTransactionOnTheClosestHoldersIsReadBackByAThirdCore) {
  const DhtTestRecord record = s().make_record(client(), 2);
  const auto values = two_values(record, 1, 'a');
  const TransactClient tx = owner(record);
  for (std::size_t h : holders(record)) {
    SimCore& holder = s().core(h);
    SCOPED_TRACE("holder " + std::to_string(h));
    ASSERT_FALSE(holds_record(holder, record.key));
    // The holder lacks the record: without the descriptor it asks for it.
    const TransactBeginResult asked = tx.begin(holder, TransactDescriptorMode::have(shared_descriptor(record)));
    ASSERT_TRUE(asks_for_descriptor(asked)) << outcome(asked);
    const TransactBeginResult sent = tx.begin(holder, TransactDescriptorMode::send(shared_descriptor(record)));
    const std::optional<uint64_t> id = begun_id(sent);
    ASSERT_TRUE(id) << outcome(sent);
    EXPECT_EQ(sent->value().answer.seqs, (SeqList{kNone, kNone}));
    EXPECT_EQ(tx.set_end_commit(holder, *id, values), "");
    // The commit created the record there.
    EXPECT_TRUE(holds_record(holder, record.key));
    expect_holds(holder, record, values);
    EXPECT_EQ(inbound_transactions_of(holder, client()), 0u);
  }
  // A plain GetValue from another core reads each new value back.
  for (std::size_t h : holders(record)) {
    SimCore& holder = s().core(h);
    for (const auto& [subkey, value] : values) {
      SCOPED_TRACE("holder " + std::to_string(h) + " subkey " + std::to_string(subkey));
      RPCNetworkResult<GetValueReply> got =
          s().cores().run(rpc_call_get_value(reader().rpc(), to(reader(), holder), record.key, subkey, nullptr));
      for (int tries = 1; tries < 4 && unanswered(got); ++tries)
        got = s().cores().run(rpc_call_get_value(reader().rpc(), to(reader(), holder), record.key, subkey, nullptr));
      ASSERT_EQ(outcome(got), "Value");
      EXPECT_EQ(got->value().answer.value, value);
      EXPECT_EQ(got->value().answer.descriptor, record.descriptor);
    }
  }
}

TEST_F(TransactScenario, EachCommitOnAHeldRecordTellsItsWatcherOnceAndEndsTheTransaction) {
  // On holders that already hold the record the begin's seqs are the
  // stored ones, and a second commit of the same id finds nothing. The
  // reader watches subkey 0 there: each holder's commit of both subkeys
  // tells it once, with the value of its one subkey.
  const DhtTestRecord record = s().make_record(client(), 2);
  const std::vector<std::size_t> at = holders(record);
  auto recording = std::make_shared<ValueChangedRecording>();
  s().front(kReader).set_dht(recording_dht_handlers(reader(), recording));
  const KeyPair watcher = s().crypto_system(reader())->generate_keypair();
  std::map<NodeId, uint64_t> watch_ids;
  for (std::size_t h : at) {
    SimCore& holder = s().core(h);
    SCOPED_TRACE("holder " + std::to_string(h));
    ASSERT_TRUE(s().store_record(holder, record, {{1, s().make_value(client(), record, 1, 4, {'o'})}}));
    watch_ids[holder.node_id()] = place_watch(s(), reader(), holder, record.key, range(0, 0), 2, watcher);
  }
  const TransactClient tx = owner(record);
  const auto values = two_values(record, 5, 'n');
  for (std::size_t h : at) {
    SimCore& holder = s().core(h);
    SCOPED_TRACE("holder " + std::to_string(h));
    const TransactBeginResult begun = tx.begin(holder, TransactDescriptorMode::have(shared_descriptor(record)));
    ASSERT_TRUE(begun_id(begun)) << outcome(begun);
    EXPECT_EQ(begun->value().answer.seqs, (SeqList{kNone, 4}));
    EXPECT_EQ(tx.set_end_commit(holder, *begun_id(begun), values), "");
    expect_holds(holder, record, values);
    EXPECT_TRUE(invalid(tx.command(holder, *begun_id(begun), TransactCommand::Commit)));
    run_value_change_pass(s(), holder);
  }
  expect_one_change_from_each_holder(s(), *recording, watch_ids,
                                     ExpectedValueChange{record.key, range(0, 0), 1, values[0].second});
}

TEST_F(TransactScenario, SilenceExpiresEveryTransactionAndAKeepaliveKeepsThem) {
  const DhtTestRecord record = s().make_record(client(), 2);
  // What is timed is the holders' expiry, not the client's resends: its
  // begins and keepalives go over streams, which the lossy links do not
  // drop (a begin resent after a lost answer would meet its own orphan,
  // a keepalive resent after a time-out could come after the expiry).
  TransactClient tx(s(), client(), record);
  tx.set_sequencing(Sequencing::PreferOrdered);
  const std::vector<std::size_t> at = holders(record);
  // The begins and each round's keepalives go to every holder at once, so
  // that the last does not leave long after the first.
  const TransactDescriptorMode send = TransactDescriptorMode::send(shared_descriptor(record));
  auto begin_all = [&] {
    std::vector<TransactBeginResult> got = tx.begin_at_once(cores_of(at), send);
    std::vector<uint64_t> ids;
    for (std::size_t i = 0; i < at.size(); ++i) {
      if (unanswered(got[i])) got[i] = tx.begin(s().core(at[i]), send);
      EXPECT_TRUE(begun_id(got[i])) << "holder " << at[i] << ": " << outcome(got[i]);
      ids.push_back(begun_id(got[i]).value_or(0));
    }
    return ids;
  };
  auto get_all = [&](const std::vector<uint64_t>& ids) {
    std::vector<TransactCommandResult> got = tx.command_at_once(cores_of(at), ids, TransactCommand::Get);
    for (std::size_t i = 0; i < at.size(); ++i)
      if (unanswered(got[i])) got[i] = tx.command(s().core(at[i]), ids[i], TransactCommand::Get);
    return got;
  };
  auto held = [&] {
    std::size_t n = 0;
    for (std::size_t h : at) n += inbound_transactions_of(s().core(h), client());
    return n;
  };

  // Silence for the transaction time-out: the holders' own expiry ticks
  // (once a second) drop them all.
  ASSERT_EQ(remote_store(s().core(at[0])).limits().transaction_timeout, 10'000'000u);
  std::vector<uint64_t> ids = begin_all();
  ASSERT_GE(held(), at.size());
  s().cores().run_for(11'000);
  EXPECT_EQ(held(), 0u);
  const std::vector<TransactCommandResult> late = get_all(ids);
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_TRUE(invalid(late[i])) << "holder " << at[i];

  // A keepalive Get every 3 s keeps them past the time-out.
  ids = begin_all();
  for (int round = 0; round < 4; ++round) {
    s().cores().run_for(3'000);
    const std::vector<TransactCommandResult> kept = get_all(ids);
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_TRUE(valid(kept[i])) << "holder " << at[i] << " round " << round << ": " << outcome(kept[i]);
      if (valid(kept[i])) EXPECT_FALSE(kept[i]->value().answer.opt_value);
    }
  }
  EXPECT_EQ(held(), at.size());
  // Each transaction is still the one begun: its rollback is served. A
  // rollback sent again after a lost answer finds the transaction rolled
  // back by the first copy.
  for (std::size_t i = 0; i < at.size(); ++i) {
    bool resent = false;
    const TransactCommandResult rolled_back =
        tx.command(s().core(at[i]), ids[i], TransactCommand::Rollback, std::nullopt, nullptr, &resent);
    EXPECT_TRUE(valid(rolled_back) || (resent && invalid(rolled_back)))
        << "holder " << at[i] << ": " << outcome(rolled_back);
  }
  EXPECT_EQ(held(), 0u);
}

TEST_F(TransactScenario, IdsBorrowedFromTheHonestClientServeNobodyElse) {
  const DhtTestRecord record = s().make_record(client(), 2);
  // Both send over streams, which the lossy links do not drop: the owner's
  // transaction waits unused on the holder through the thief's five
  // steps, and two packets lost among them (each costing the RPC
  // time-out) would outlast the holder's transaction time-out.
  TransactClient tx(s(), client(), record);
  tx.set_sequencing(Sequencing::PreferOrdered);
  // The hostile core names the honest transactions' ids from itself.
  TransactClient thief(s(), hostile(), record, s().crypto_system(hostile())->generate_keypair());
  thief.set_sequencing(Sequencing::PreferOrdered);
  const auto values = two_values(record, 1, 'c');
  const SignedValueData theirs =
      s().make_value(hostile(), record, 0, 9, {'x'}, s().crypto_system(hostile())->generate_keypair());
  for (std::size_t h : holders(record)) {
    SimCore& holder = s().core(h);
    SCOPED_TRACE("holder " + std::to_string(h));
    const std::optional<uint64_t> id = tx.begin_sending_when_asked(holder);
    ASSERT_TRUE(id);
    ASSERT_TRUE(valid(tx.command(holder, *id, TransactCommand::Set, 0, shared_value(values[0].second))));
    const std::optional<Timestamp> expiration = transaction_expiration(holder, record.key, *id);
    ASSERT_TRUE(expiration);
    struct Step {
      TransactCommand command;
      std::optional<uint32_t> subkey;
      SharedSignedValueData value;
    };
    const Step steps[] = {{TransactCommand::Get, 0u, nullptr},
                          {TransactCommand::Set, 0u, shared_value(theirs)},
                          {TransactCommand::End, std::nullopt, nullptr},
                          {TransactCommand::Commit, std::nullopt, nullptr},
                          {TransactCommand::Rollback, std::nullopt, nullptr}};
    for (const Step& step : steps) {
      const TransactCommandResult got = thief.command(holder, *id, step.command, step.subkey, step.value);
      EXPECT_TRUE(invalid(got)) << transact_command_text(step.command) << ": " << outcome(got);
    }
    // Nothing of it reached the record, nor kept the owner's transaction
    // alive or ended it, and the owner's transaction goes on.
    EXPECT_FALSE(holds_record(holder, record.key));
    EXPECT_EQ(transaction_expiration(holder, record.key, *id), expiration);
    EXPECT_EQ(tx.set_end_commit(holder, *id, {values[1]}), "");
    expect_holds(holder, record, values);
  }
}

TEST_F(TransactScenario, BadValuesOnTheHostileCoresOwnTransactionsAreNeverStored) {
  // Records the hostile core may begin on: an honest owner's, held by the
  // holders, and its own, which it signs.
  const DhtTestRecord honest = s().make_record(client(), 2);
  // Its own record has so many subkeys that a value's share of the
  // record's size is below what one value may hold.
  const DhtTestRecord own = s().make_record(hostile(), 64);
  const KeyPair stranger = s().crypto_system(hostile())->generate_keypair();
  const SignedValueData owners = s().make_value(client(), honest, 0, 3, {'o'});
  const std::size_t oversize = DHTSchema::decode(own.descriptor.schema_data)->max_value_size() + 1;
  struct Row {
    const char* name;
    const DhtTestRecord* record;
    SignedValueData value;
  };
  const std::vector<Row> rows = {
      {"unsigned", &honest, unsigned_value(owners)},
      {"mis-signed", &honest, DhtScenario::forged_signature(owners)},
      {"signed by a stranger", &honest, s().make_value(hostile(), honest, 0, 3, {'s'}, stranger)},
      {"oversize", &own, s().make_value(hostile(), own, 0, 1, std::vector<uint8_t>(oversize, 'z'))},
  };
  const std::vector<std::size_t> at = holders(honest);
  for (std::size_t h : at) ASSERT_TRUE(s().store_record(s().core(h), honest, {}));
  // A transaction of the hostile core's own for each row on each holder.
  struct Attempt {
    const Row* row;
    std::size_t holder;
    TransactClient attacker;
    uint64_t id = 0;
  };
  std::vector<Attempt> attempts;
  for (const Row& row : rows)
    for (std::size_t h : at) {
      Attempt attempt{&row, h, TransactClient(s(), hostile(), *row.record, own.owner)};
      // Its begins go over streams: a begin whose answer the lossy links
      // dropped would leave an orphan transaction in the signer's place on
      // the record, and what is checked here is the values, not the resend.
      attempt.attacker.set_sequencing(Sequencing::PreferOrdered);
      const std::optional<uint64_t> id = attempt.attacker.begin_sending_when_asked(s().core(h));
      ASSERT_TRUE(id) << row.name << " holder " << h;
      attempt.id = *id;
      attempts.push_back(std::move(attempt));
    }
  // Every set is refused without an answer, its transaction discarded: the
  // end finds nothing. (A set lost on the way leaves nothing staged: that
  // end finishes the transaction.)
  std::vector<Awaitable<TransactCommandResult>> setting, ending;
  for (const Attempt& a : attempts)
    setting.push_back(
        a.attacker.command_call(s().core(a.holder), a.id, TransactCommand::Set, 0, shared_value(a.row->value)));
  const std::vector<TransactCommandResult> sets = run_at_once(s(), std::move(setting));
  for (const Attempt& a : attempts)
    ending.push_back(a.attacker.command_call(s().core(a.holder), a.id, TransactCommand::End));
  const std::vector<TransactCommandResult> ends = run_at_once(s(), std::move(ending));
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    const Attempt& a = attempts[i];
    SimCore& holder = s().core(a.holder);
    SCOPED_TRACE(std::string(a.row->name) + " holder " + std::to_string(a.holder));
    EXPECT_FALSE(valid(sets[i])) << outcome(sets[i]);
    EXPECT_FALSE(still_open(ends[i])) << outcome(ends[i]) << " after the set's " << outcome(sets[i]);
    EXPECT_FALSE(held_value(s(), holder, a.row->record->key, 0));
    EXPECT_FALSE(holds_transaction(holder, a.row->record->key, a.id));
  }
  // The owner's transactions on the honest record commit unchanged.
  const TransactClient tx = owner(honest);
  const auto values = two_values(honest, 1, 'v');
  for (std::size_t h : at) {
    const std::optional<uint64_t> id = tx.begin_sending_when_asked(s().core(h));
    ASSERT_TRUE(id) << "holder " << h << tx.trail();
    EXPECT_EQ(tx.set_end_commit(s().core(h), *id, values), "") << "holder " << h;
    expect_holds(s().core(h), honest, values);
  }
}

TEST_F(TransactScenario, AFreshSignerEachBeginStopsAtTheCaps) {
  const DhtTestRecord record = s().make_record(client(), 2);
  const std::vector<std::size_t> at = holders(record);
  const std::size_t h = at.front();
  SimCore& holder = s().core(h);
  ASSERT_TRUE(s().store_record(holder, record, {}));
  const RecordStoreLimits limits = remote_store(holder).limits();
  const std::size_t cap =
      std::min<std::size_t>({limits.public_transaction_limit, RecordStoreLimits::kOriginTransactionLimit,
                             RecordStoreLimits::kStoreTransactionLimit});
  // Its begins go over streams too: a begin lost on the datagrams costs
  // the RPC time-out, and a few of them would let its first transactions
  // expire before the last are begun, so that no cap is ever met.
  TransactClient attacker(s(), hostile(), record);
  attacker.set_sequencing(Sequencing::PreferOrdered);
  std::size_t begun = 0;
  bool refused = false;
  for (std::size_t i = 0; i < cap + 4 && !refused; ++i) {
    attacker.set_signer(s().crypto_system(hostile())->generate_keypair());
    const TransactBeginResult got =
        attacker.begin_once(holder, TransactDescriptorMode::have(shared_descriptor(record)));
    if (begun_id(got))
      ++begun;
    else if (got && got->is_value())
      refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_GE(begun, 1u);
  EXPECT_LE(begun, cap);
  EXPECT_LE(inbound_transactions_of(holder, hostile()), cap);
  // The owner still begins and commits there.
  const TransactClient tx = owner(record);
  const std::optional<uint64_t> id = tx.begin_sending_when_asked(holder);
  ASSERT_TRUE(id) << tx.trail();
  const auto values = two_values(record, 1, 'k');
  EXPECT_EQ(tx.set_end_commit(holder, *id, values), "");
  expect_holds(holder, record, values);
}

TEST_F(TransactScenario, OfTwoClientsEndingAtOnceOneCommitsOnEachHolder) {
  using namespace asio::experimental::awaitable_operators;
  const DhtTestRecord record = s().make_record(client(), 2);
  // Both send over streams, which the lossy links do not drop: each
  // client's transaction waits unused on the holder while the other's
  // begins and sets run, and two packets lost among those (each costing
  // the RPC time-out) would outlast the holder's transaction time-out.
  TransactClient first(s(), client(), record);
  first.set_sequencing(Sequencing::PreferOrdered);
  // The owner may hold one transaction a record on a holder: the second
  // client signs its begins with a key of its own and writes the owner's
  // values all the same.
  TransactClient second(s(), s().core(kSecondClient), record,
                        s().crypto_system(s().core(kSecondClient))->generate_keypair());
  second.set_sequencing(Sequencing::PreferOrdered);
  const auto firsts = two_values(record, 1, 'A');
  const auto seconds = two_values(record, 1, 'B');
  for (std::size_t h : holders(record)) {
    SimCore& holder = s().core(h);
    SCOPED_TRACE("holder " + std::to_string(h));
    const std::optional<uint64_t> a = first.begin_sending_when_asked(holder);
    const std::optional<uint64_t> b = second.begin_sending_when_asked(holder);
    ASSERT_TRUE(a && b);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(
          valid(first.command(holder, *a, TransactCommand::Set, firsts[i].first, shared_value(firsts[i].second))));
      ASSERT_TRUE(
          valid(second.command(holder, *b, TransactCommand::Set, seconds[i].first, shared_value(seconds[i].second))));
    }
    // Both ends leave together.
    auto end = [&](const TransactClient& c, uint64_t id) {
      return c.core().rpc()->rpc_call_transact_command(c.destination(holder), record.key, shared_descriptor(record), id,
                                                       TransactCommand::End, std::nullopt, std::nullopt, nullptr);
    };
    const auto [ended_a, ended_b] =
        s().cores().run([&]() -> Awaitable<std::tuple<TransactCommandResult, TransactCommandResult>> {
          co_return co_await (end(first, *a) && end(second, *b));
        }());
    // The one whose end was lost sends it again; the other's has taken the record.
    const TransactCommandResult end_a = unanswered(ended_a) ? first.command(holder, *a, TransactCommand::End) : ended_a;
    const TransactCommandResult end_b = unanswered(ended_b) ? second.command(holder, *b, TransactCommand::End)
                                                            : ended_b;
    ASSERT_NE(valid(end_a), valid(end_b)) << outcome(end_a) << " / " << outcome(end_b);
    const bool a_won = valid(end_a);
    const TransactCommandResult commit_a = first.command(holder, *a, TransactCommand::Commit);
    const TransactCommandResult commit_b = second.command(holder, *b, TransactCommand::Commit);
    EXPECT_EQ(valid(commit_a), a_won) << outcome(commit_a);
    EXPECT_EQ(valid(commit_b), !a_won) << outcome(commit_b);
    expect_holds(holder, record, a_won ? firsts : seconds);
  }
}

TEST_F(TransactScenario, OverASafetyRouteOnlyThatRouteIsServed) {
  const DhtTestRecord record = s().make_record(client(), 2);
  const auto values = two_values(record, 1, 'r');
  const std::shared_ptr<RpcRouteStore> routes = client().context().component_directory()->lookup<RpcRouteStore>();
  ASSERT_TRUE(routes);
  // Every hop of the route, and the direct sends, prefer streams, which
  // the lossy links do not drop: a routed begin whose answer was lost
  // would leave an orphan transaction in the signer's one place.
  constexpr Sequencing kOrdered = Sequencing::PreferOrdered;
  TransactClient direct(s(), client(), record);
  direct.set_sequencing(kOrdered);
  constexpr uint64_t kHops = 2;
  for (std::size_t h : holders(record)) {
    SimCore& holder = s().core(h);
    SCOPED_TRACE("holder " + std::to_string(h));
    // Hops are chosen among the live peers only, which the client's own
    // pings may leave untried for long: it asks the other cores for their
    // status until enough of them (the holder aside) answered.
    ASSERT_TRUE(make_route_peers_live(s().cores(), client(), kHops + 1));
    const APIResult<RouteForSafetySpec> route = s().cores().run(routes->get_route_for_safety_spec(
        kCryptoKindLMK0, SafetySpec{std::nullopt, kHops, Stability::Reliable, kOrdered},
        DirectionSet{Direction::Outbound}, std::vector<NodeId>{holder.node_id()}, true));
    ASSERT_TRUE(route) << route.error().to_string();
    TransactClient routed(s(), client(), record, std::nullopt, safety_route(kHops, route->route_id, kOrdered));
    routed.set_sequencing(kOrdered);
    const std::optional<uint64_t> id = routed.begin_sending_when_asked(holder);
    ASSERT_TRUE(id);
    const TransactCommandResult set =
        routed.command(holder, *id, TransactCommand::Set, 0, shared_value(values[0].second));
    ASSERT_TRUE(valid(set)) << outcome(set);
    // The same ids from the client's own node are another asker's.
    for (TransactCommand c :
         {TransactCommand::Get, TransactCommand::End, TransactCommand::Commit, TransactCommand::Rollback}) {
      const TransactCommandResult got = direct.command(holder, *id, c);
      EXPECT_TRUE(invalid(got)) << transact_command_text(c) << ": " << outcome(got);
    }
    EXPECT_EQ(routed.set_end_commit(holder, *id, {values[1]}), "");
    expect_holds(holder, record, values);
  }
}

TEST_F(TransactScenario, AForeignDescriptorPlantsNothing) {
  // The hostile core begins on an honest owner's key, carrying the
  // descriptor of its own record: the question does not decode (its
  // holders punish the sender for it), and none comes to hold the key.
  // Late in the suite: the hostile core asks those holders nothing more.
  const DhtTestRecord honest = s().make_record(client(), 2);
  const DhtTestRecord own = s().make_record(hostile(), 2);
  const DhtTestRecord forged = with_foreign_descriptor(honest, own);
  const TransactClient attacker(s(), hostile(), forged, own.owner);
  const std::vector<std::size_t> at = holders(honest);
  const std::vector<TransactBeginResult> got =
      attacker.begin_at_once(cores_of(at), TransactDescriptorMode::send(shared_descriptor(forged)));
  for (std::size_t i = 0; i < at.size(); ++i) {
    SCOPED_TRACE("holder " + std::to_string(at[i]));
    EXPECT_FALSE(begun_id(got[i])) << outcome(got[i]);
    EXPECT_FALSE(holds_record(s().core(at[i]), honest.key));
    EXPECT_EQ(inbound_transactions_of(s().core(at[i]), hostile()), 0u);
  }
  // The owner's own transactions on the key go through unchanged.
  const TransactClient tx = owner(honest);
  const auto values = two_values(honest, 1, 'h');
  for (std::size_t h : holders(honest)) {
    const std::optional<uint64_t> id = tx.begin_sending_when_asked(s().core(h));
    ASSERT_TRUE(id) << "holder " << h << tx.trail();
    EXPECT_EQ(tx.set_end_commit(s().core(h), *id, values), "") << "holder " << h;
    expect_holds(s().core(h), honest, values);
    EXPECT_EQ(held_value(s(), s().core(h), honest.key, 0)->value_data.writer(), key_pair_public(honest.owner));
  }
}

TEST_F(TransactScenario, ARestartedHolderHasNoTransactions) {
  // Last in the suite: the holder comes back as a new core.
  const DhtTestRecord record = s().make_record(client(), 2);
  const std::size_t h = holders(record).front();
  TransactClient tx = owner(record);
  const std::optional<uint64_t> id = tx.begin_sending_when_asked(s().core(h));
  ASSERT_TRUE(id) << tx.trail();
  ASSERT_TRUE(valid(tx.command(s().core(h), *id, TransactCommand::Set, 0,
                               shared_value(s().make_value(client(), record, 0, 1, {'r'})))));
  ASSERT_GE(inbound_transaction_count(s().core(h)), 1u);
  SimCore* restarted = s().cores().restart(h);
  ASSERT_TRUE(restarted);
  ASSERT_TRUE(s().cores().attach(*restarted));
  s().cores().introduce_all();
  EXPECT_EQ(inbound_transaction_count(*restarted), 0u);
  // The new core is asked over datagrams: the streams to the old one are
  // gone with it, and a lost copy costs only its time-out, as the new core
  // holds no transaction that could expire meanwhile.
  tx.set_sequencing(Sequencing::PreferUnordered);
  const TransactCommandResult after = tx.command(*restarted, *id, TransactCommand::End);
  EXPECT_TRUE(invalid(after)) << outcome(after);
  EXPECT_FALSE(holds_record(*restarted, record.key));
}

}  // namespace
}  // namespace lumerk::sim::transact_scenario_test
