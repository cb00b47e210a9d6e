// The SetValue handler and the storage side of an incoming set, on whole
// cores of the DHT scenario with real remote record stores: the decision
// table of the storage side, the answers a question gets end to end, two
// concurrent sets of one subkey under every scripted interleaving, the
// lock rule bounded by a time-out, and a hostile core's questions to
// honest cores.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/storage_manager/remote_set_value.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::set_value_test {
namespace {

using namespace testing;
using testing::outcome;

RPCQuestionDetail set_value_detail(const OpaqueRecordKey& key, uint32_t subkey, const SignedValueData& value,
                                   std::optional<SignedValueDescriptor> descriptor) {
  return RPCQuestionDetail{*RPCOperationSetValueQ::create(key, subkey, value, std::move(descriptor))};
}

std::string outcome(const RemoteSetValueOutcome& r) {
  if (!r) return r.error().to_string();
  if (!r->is_value()) return r->failure_as<void>().to_string();
  if (r->value().is_stored()) return "Stored";
  if (r->value().needs_descriptor()) return "NeedDescriptor";
  return "Newer";
}

// A SetValue question from the processor's core through the frame.
Awaitable<RPCNetworkResult<Answer<RPCOperationSetValueA>>> ask_set_value(std::shared_ptr<RPCProcessor> processor,
                                                                         Destination dest, DhtTestRecord record,
                                                                         uint32_t subkey, SignedValueData value,
                                                                         bool send_descriptor) {
  const DhtOperationParams& op = dht_operation_params(DhtOperation::SetValue);
  const OpaqueRecordKey key = record.key;
  DhtQuestionBuilder build = [record, subkey, value, send_descriptor]() -> RPCResult<DhtQuestionParts> {
    RPCResult<RPCOperationSetValueQ> q = RPCOperationSetValueQ::create(
        record.key, subkey, value, send_descriptor ? std::optional(record.descriptor) : std::nullopt);
    if (!q) return err(std::move(q.error()));
    auto context = std::make_shared<const ValidateContext>(
        ValidateContext{ValidateSetValueContext{record.key, record.descriptor, subkey}});
    return DhtQuestionParts{RPCQuestionDetail{std::move(*q)}, "SetValueQ(" + record.key.to_string() + ")", context,
                            std::nullopt};
  };
  auto asking = processor->dht_question(op, std::move(dest), key, std::move(build));
  RPCNetworkResult<DhtReply> reply = co_await std::move(asking);
  if (!reply) co_return err(std::move(reply.error()));
  if (!reply->is_value()) co_return reply->failure_as<Answer<RPCOperationSetValueA>>();
  co_return dht_answer<RPCOperationSetValueA>(op, key, std::move(*reply).value());
}

SignedValueDescriptor flipped_signature(const SignedValueDescriptor& d) {
  std::vector<uint8_t> bytes(d.signature.bytes().begin(), d.signature.bytes().end());
  bytes[0] ^= 0x01;
  return SignedValueDescriptor{d.owner, d.schema_data, Signature(d.signature.kind(), BareSignature(std::move(bytes)))};
}

class SetValueHandlerOnSim : public DhtScenarioSuite<SetValueHandlerOnSim> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 2;
    return options;
  }

 protected:
  SimCore& asker() { return s().core(0); }
  SimCore& server() { return s().core(1); }
  std::shared_ptr<StorageManager> storage() { return registry_component<StorageManager>(server().context()); }
  RemoteRecordStore remote() { return *storage()->remote_record_store(); }
  Target asker_target() { return Target{asker().node_id()}; }

  RemoteSetValueOutcome handle(const DhtTestRecord& record, uint32_t subkey, const SignedValueData& value,
                               std::optional<SignedValueDescriptor> descriptor) {
    return s().cores().run(storage()->handle_remote_set_value(
        record.key, subkey, std::make_shared<const SignedValueData>(value),
        descriptor ? std::make_shared<const SignedValueDescriptor>(*descriptor) : nullptr, asker_target()));
  }
  // The held value of the subkey in `store`, none when nothing is held.
  std::optional<SignedValueData> held(const RemoteRecordStore& store, const OpaqueRecordKey& key, uint32_t subkey) {
    APIResult<GetResult> got = s().cores().run(store.get_subkey(key, subkey, false));
    EXPECT_TRUE(got) << got.error().to_string();
    if (!got || !got->opt_value || !*got->opt_value) return std::nullopt;
    return **got->opt_value;
  }
  bool holds_record(const OpaqueRecordKey& key) {
    auto d = remote().descriptor_of(key);
    return d && d->has_value();
  }
  std::size_t closer_peers(const OpaqueRecordKey& key) {
    NetworkResult<PeerList> peers = dht_closer_peers(*server().routing_table(), RoutingDomain::PublicInternet, key);
    EXPECT_TRUE(peers.is_value());
    return peers.is_value() ? peers.value().size() : 0;
  }
  void serve_with_width(uint32_t width) {
    s().front(1).set_dht(
        std::make_shared<DhtOperationHandlers>(server().context().downgrade(), [width] { return width; }));
  }
};

// --- the storage side ---

TEST_F(SetValueHandlerOnSim, DecisionTableOnTheRemoteStore) {
  const DhtTestRecord record = s().make_record(server(), 2);
  const DhtTestRecord foreign = s().make_record(server(), 2);
  auto value = [&](uint32_t seq, char c, uint32_t subkey = 0) {
    return s().make_value(server(), record, subkey, seq, {uint8_t(c)});
  };
  const SignedValueData v3 = value(3, 'a');
  CryptoSystemGuard cs = s().crypto_system(server());
  auto other_schema =
      s().cores().run(SignedValueDescriptor::sign(record.owner, DHTSchema(*DHTSchemaDFLT::create(3)).compile(), cs));
  ASSERT_TRUE(other_schema);
  const KeyPair stranger = cs->generate_keypair();

  // Unknown record: the descriptor is asked for, nothing is written.
  EXPECT_EQ(outcome(handle(record, 0, v3, std::nullopt)), "NeedDescriptor");
  EXPECT_FALSE(holds_record(record.key));
  ASSERT_EQ(outcome(handle(record, 0, v3, record.descriptor)), "Stored");
  EXPECT_EQ(held(remote(), record.key, 0), v3);

  struct Row {
    const char* name;
    SignedValueData offered;
    std::optional<SignedValueDescriptor> descriptor;
    uint32_t subkey;
    std::string outcome;
    // The value held afterwards.
    SignedValueData held;
  };
  const SignedValueData v4 = value(4, 'b');
  const Row rows[] = {
      // The same blob is taken as held with no check at all: a check
      // would refuse the broken signature.
      {"equal seq, same blob", DhtScenario::forged_signature(v3), std::nullopt, 0, "Stored", v3},
      {"lower seq", value(2, 'z'), std::nullopt, 0, "Newer", v3},
      {"equal seq, other blob", value(3, 'z'), std::nullopt, 0, "Newer", v3},
      {"descriptor of another owner", value(5, 'c'), foreign.descriptor, 0,
       "InvalidMessage(setvalue descriptor does not match last descriptor)", v3},
      {"descriptor with other schema data", value(5, 'c'), *other_schema, 0,
       "InvalidMessage(setvalue descriptor does not match last descriptor)", v3},
      {"broken value signature", DhtScenario::forged_signature(value(5, 'c')), std::nullopt, 0,
       "InvalidMessage(invalid signed value data signature)", v3},
      {"subkey past the schema", value(5, 'c', 2), std::nullopt, 2, "InvalidMessage(failed schema validation)", v3},
      {"non-member writer", s().make_value(server(), record, 0, 5, {'c'}, stranger), std::nullopt, 0,
       "InvalidMessage(failed schema validation)", v3},
      // The held descriptor is used: the offered one would not validate.
      {"descriptor differing only in its signature", v4, flipped_signature(record.descriptor), 0, "Stored", v4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RemoteSetValueOutcome r = handle(record, row.subkey, row.offered, row.descriptor);
    EXPECT_EQ(outcome(r), row.outcome);
    if (row.outcome == "Newer") EXPECT_EQ(*r->value().newer_value(), row.held);
    EXPECT_EQ(held(remote(), record.key, 0), row.held);
  }

  // A new record whose first value is past its schema is not created.
  const DhtTestRecord fresh = s().make_record(server(), 1);
  EXPECT_EQ(outcome(handle(fresh, 1, s().make_value(server(), fresh, 1, 1, {'x'}), fresh.descriptor)),
            "InvalidMessage(failed schema validation)");
  EXPECT_FALSE(holds_record(fresh.key));

  // What was stored is in the table: once flushed, a store opened again
  // from the same folder holds it. A flush while the periodic one is still
  // committing an earlier change returns at once, so it is asked again
  // until the last write is in (bounded).
  std::optional<SignedValueData> stored;
  for (int attempt = 0; attempt < 100 && stored != v4; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(s().cores().run(remote().flush()));
    auto reopened = s().cores().run(
        RemoteRecordStore::create(server().context(), "remote", remote_limits_from_config(LumerkConfigDHT{}, 1)));
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    stored = held(*reopened, record.key, 0);
  }
  EXPECT_EQ(stored, v4);
}

TEST_F(SetValueHandlerOnSim, WithoutARemoteStoreTheStorageSideIsNotInitialized) {
  const DhtTestRecord record = s().make_record(server(), 1);
  std::optional<RemoteRecordStore> kept = storage()->with_inner(
      [](StorageManagerInner& inner) { return std::exchange(inner.remote_record_store, std::nullopt); });
  ASSERT_TRUE(kept);
  const RemoteSetValueOutcome r = handle(record, 0, s().make_value(server(), record, 0, 1, {'x'}), record.descriptor);
  storage()->with_inner([&](StorageManagerInner& inner) { inner.remote_record_store = std::move(kept); });
  EXPECT_EQ(outcome(r), "Not initialized");
}

// Sets of seq 6 and seq 5 for one subkey released together, one delayed at
// one of its awaits and the other at one of its own, for every pair of
// steps and either start order; on a held record (seq 4) and on a record
// the store does not hold yet. The store always ends at seq 6.
TEST_F(SetValueHandlerOnSim, ConcurrentSetsKeepTheNewerValueInEveryOrdering) {
  using namespace asio::experimental::awaitable_operators;
  constexpr RemoteSetValueStep kSteps[] = {RemoteSetValueStep::Read,       RemoteSetValueStep::Validate,
                                           RemoteSetValueStep::RecordLock, RemoteSetValueStep::NewRecord,
                                           RemoteSetValueStep::SubkeyLock, RemoteSetValueStep::LockedRead,
                                           RemoteSetValueStep::Write};
  auto delayed_at = [](RemoteSetValueStep at, uint32_t ms) -> RemoteSetValuePause {
    return [at, ms](RemoteSetValueStep step) -> Awaitable<void> {
      if (step == at) co_await lumerk::sleep(ms);
    };
  };
  const ComponentDirectoryHandle crypto = server().context().component_directory();
  for (const bool held_before : {true, false}) {
    for (const RemoteSetValueStep a : kSteps) {
      for (const RemoteSetValueStep b : kSteps) {
        for (const bool newer_first : {true, false}) {
          SCOPED_TRACE(std::to_string(held_before) + " " + std::to_string(int(a)) + " " + std::to_string(int(b)) + " " +
                       std::to_string(newer_first));
          const DhtTestRecord record = s().make_record(server(), 1);
          if (held_before)
            ASSERT_TRUE(s().store_record(server(), record, {{0, s().make_value(server(), record, 0, 4, {'4'})}}));
          auto desc = std::make_shared<const SignedValueDescriptor>(record.descriptor);
          auto six = std::make_shared<const SignedValueData>(s().make_value(server(), record, 0, 6, {'6'}));
          auto five = std::make_shared<const SignedValueData>(s().make_value(server(), record, 0, 5, {'5'}));
          auto set = [&](std::shared_ptr<const SignedValueData> v, RemoteSetValueStep at, uint32_t ms) {
            return remote_set_value(remote(), crypto, record.key, 0, std::move(v), desc, asker_target(),
                                    delayed_at(at, ms));
          };
          auto both = [&]() -> Awaitable<std::tuple<RemoteSetValueOutcome, RemoteSetValueOutcome>> {
            if (newer_first) co_return co_await (set(six, a, 3) && set(five, b, 2));
            auto [r5, r6] = co_await (set(five, b, 2) && set(six, a, 3));
            co_return std::tuple(std::move(r6), std::move(r5));
          };
          auto [r6, r5] = s().cores().run(both());
          EXPECT_EQ(outcome(r6), "Stored");
          EXPECT_TRUE(outcome(r5) == "Stored" || outcome(r5) == "Newer") << outcome(r5);
          const std::optional<SignedValueData> end = held(remote(), record.key, 0);
          ASSERT_TRUE(end);
          EXPECT_EQ(end->value_data.seq(), 6u);
        }
      }
    }
  }
}

// Both would hang if a lock of the record were awaited while one of it is
// held.
TEST_F(SetValueHandlerOnSim, FirstValuesAndValuesBehindAHeldSubkeyLockComplete) {
  const DhtTestRecord record = s().make_record(server(), 2);
  const SignedValueData first = s().make_value(server(), record, 0, 1, {'1'});
  auto bounded = [&](const SignedValueData& v) {
    return timeout(5'000, storage()->handle_remote_set_value(
                              record.key, 0, std::make_shared<const SignedValueData>(v),
                              std::make_shared<const SignedValueDescriptor>(record.descriptor), asker_target()));
  };
  auto created = s().cores().run(bounded(first));
  ASSERT_TRUE(created) << "timed out";
  EXPECT_EQ(outcome(*created), "Stored");

  // Another handler holds the subkey's lock for a while.
  const SignedValueData second = s().make_value(server(), record, 0, 2, {'2'});
  auto behind = [&]() -> Awaitable<Result<RemoteSetValueOutcome, TimeoutError>> {
    using namespace asio::experimental::awaitable_operators;
    auto holder = [&]() -> Awaitable<void> {
      auto guard = co_await remote().record_lock_table().lock_subkey(record.key, 0, RecordStoreSubkeyLockPurpose::Set);
      co_await lumerk::sleep(500);
    };
    // The holder takes the lock before the set starts.
    co_return co_await (holder() && bounded(second));
  };
  auto waited = s().cores().run(behind());
  ASSERT_TRUE(waited) << "timed out";
  EXPECT_EQ(outcome(*waited), "Stored");
  EXPECT_EQ(held(remote(), record.key, 0), second);
}

// --- the handler ---

TEST_F(SetValueHandlerOnSim, AnswersEndToEnd) {
  const DhtTestRecord record = s().make_record(server(), 1);
  const SignedValueData v2 = s().make_value(asker(), record, 0, 2, {'v'});
  auto ask = [&](const SignedValueData& v, bool with_descriptor) {
    return s().cores().run(ask_set_value(asker().rpc(), to(asker(), server()), record, 0, v, with_descriptor));
  };
  const std::size_t closer = closer_peers(record.key);

  // As many closer peers as the width: refused, the store not touched.
  serve_with_width(static_cast<uint32_t>(closer));
  auto far = ask(v2, true);
  ASSERT_EQ(outcome(far), "Value");
  EXPECT_FALSE(far->value().answer.fields().accepted);
  EXPECT_FALSE(far->value().answer.fields().need_descriptor);
  EXPECT_FALSE(far->value().answer.fields().value);
  EXPECT_EQ(far->value().answer.fields().peers.size(), closer);
  EXPECT_FALSE(holds_record(record.key));

  serve_with_width(static_cast<uint32_t>(closer + 1));
  struct Row {
    const char* name;
    SignedValueData value;
    bool with_descriptor;
    bool need_descriptor;
    std::optional<SignedValueData> newer;
  };
  const Row rows[] = {
      {"first value without descriptor", v2, false, true, std::nullopt},
      {"first value with descriptor", v2, true, false, std::nullopt},
      {"lower seq", s().make_value(asker(), record, 0, 1, {'o'}), false, false, v2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = ask(row.value, row.with_descriptor);
    ASSERT_EQ(outcome(got), "Value");
    const SetValueAFields& a = got->value().answer.fields();
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.need_descriptor, row.need_descriptor);
    EXPECT_EQ(a.value, row.newer);
  }
  EXPECT_EQ(held(remote(), record.key, 0), v2);

  // A value the asker got wrong ends the handler with no answer.
  DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
  const auto refused = s().cores().run(handlers.process_set_value_q(received_question(
      s(), server(), asker(),
      RPCQuestion(
          RespondTo::sender(),
          set_value_detail(record.key, 0, DhtScenario::forged_signature(s().make_value(asker(), record, 0, 7, {'f'})),
                           std::nullopt)))));
  EXPECT_EQ(outcome(refused), "InvalidMessage(invalid signed value data signature)");
  EXPECT_EQ(held(remote(), record.key, 0), v2);
  s().front(1).set_dht(nullptr);
}

// --- a hostile core among honest ones ---

class SetValueHostile : public DhtScenarioSuite<SetValueHostile> {
 public:
  static constexpr std::size_t kHonest = 12;
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = kHonest + 1;
    options.hostile = true;
    return options;
  }
};

TEST_F(SetValueHostile, ForgedOversizeAndStaleQuestionsChangeNoHonestStore) {
  SimCore& hostile = s().hostile();
  // Oversize needs a record whose values may be small: 1024 subkeys share
  // the record's bytes, 1 KiB each.
  const DhtTestRecord record = s().make_record(hostile, 1024);
  const SignedValueData held = s().make_value(hostile, record, 0, 5, {'h'});
  for (std::size_t i = 0; i < kHonest; ++i) {
    ASSERT_TRUE(s().store_record(s().core(i), record, {{0, held}}));
    // Every honest core is close enough to consult its store.
    s().front(i).set_dht(
        std::make_shared<DhtOperationHandlers>(s().core(i).context().downgrade(), [] { return 1'000u; }));
  }
  struct Row {
    const char* name;
    SignedValueData value;
  };
  const Row rows[] = {
      {"forged signature", DhtScenario::forged_signature(s().make_value(hostile, record, 0, 9, {'f'}))},
      {"oversize", s().make_value(hostile, record, 0, 9, std::vector<uint8_t>(2048, 'o'))},
      {"stale value under a newer seq", DhtScenario::lying_seq(held, 9)},
  };
  // All questions at once, each awaited to its end.
  auto all = [&]() -> Awaitable<std::vector<std::string>> {
    const auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, std::declval<Awaitable<std::string>>(), asio::deferred));
    std::vector<Op> ops;
    for (const Row& row : rows) {
      for (std::size_t i = 0; i < kHonest; ++i) {
        auto one = [](std::shared_ptr<RPCProcessor> rpc, Destination dest, DhtTestRecord record, SignedValueData v,
                      std::string name) -> Awaitable<std::string> {
          auto got = co_await ask_set_value(std::move(rpc), std::move(dest), std::move(record), 0, std::move(v), true);
          co_return name + ": " + outcome(got);
        };
        ops.push_back(asio::co_spawn(ex,
                                     one(hostile.rpc(), to(hostile, s().core(i)), record, row.value,
                                         std::string(row.name) + " to core " + std::to_string(i)),
                                     asio::deferred));
      }
    }
    auto [order, faults, outcomes] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    co_return std::move(outcomes);
  };
  const std::vector<std::string> outcomes = s().cores().run(all());
  ASSERT_EQ(outcomes.size(), kHonest * std::size(rows));
  // No answer: each question times out (or its node is given up).
  for (const std::string& o : outcomes) EXPECT_EQ(o.find(": Value"), std::string::npos) << o;
  for (std::size_t i = 0; i < kHonest; ++i) {
    SCOPED_TRACE(i);
    const std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(s().core(i).context());
    APIResult<GetResult> got = s().cores().run(sm->remote_record_store()->get_subkey(record.key, 0, false));
    ASSERT_TRUE(got && got->opt_value && *got->opt_value);
    EXPECT_EQ(**got->opt_value, held);
  }
  // The same path answers a sound value: the refusals above were the
  // handlers', not the network's.
  const SignedValueData sound = s().make_value(hostile, record, 0, 9, {'s'});
  auto answered = s().cores().run(ask_set_value(hostile.rpc(), to(hostile, s().core(0)), record, 0, sound, true));
  ASSERT_EQ(outcome(answered), "Value");
  EXPECT_TRUE(answered->value().answer.fields().accepted);
  for (std::size_t i = 0; i < kHonest; ++i) s().front(i).set_dht(nullptr);
}

}  // namespace
}  // namespace lumerk::sim::set_value_test
