// The TransactBegin and TransactCommand questions and handlers on whole
// cores of the DHT scenario: the senders' questions and what they make of
// scripted answers (a node that answers badly is refused by its asker from
// then on, so each bad answer goes to an asker of its own), the handlers
// against real remote record stores, and a whole transaction on two
// servers through the senders.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/dht_test_support.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/timeout.h"

namespace lumerk::sim::transact_test {
namespace {

using namespace testing;

using BeginResult = RPCNetworkResult<Answer<TransactBeginAnswer>>;
using CommandResult = RPCNetworkResult<Answer<TransactCommandAnswer>>;
using Source = TransactBeginDescriptor::Source;

SharedSignedValueDescriptor shared(const DhtTestRecord& record) {
  return std::make_shared<const SignedValueDescriptor>(record.descriptor);
}
SharedSignedValueData shared(const SignedValueData& value) { return std::make_shared<const SignedValueData>(value); }

RPCAnswer begin_answer(bool accepted, bool need_descriptor, std::optional<SignedValueDescriptor> descriptor,
                       std::optional<uint64_t> id, uint64_t duration, PeerList peers = {}) {
  return RPCAnswer(RPCAnswerDetail{*RPCOperationTransactBeginA::create(accepted, need_descriptor, std::move(descriptor),
                                                                       id, duration, {}, std::move(peers))});
}
RPCAnswer command_answer(bool valid, uint64_t duration, std::optional<SeqList> seqs = std::nullopt,
                         std::optional<uint32_t> subkey = std::nullopt, SharedSignedValueData value = nullptr) {
  return RPCAnswer(RPCAnswerDetail{
      *RPCOperationTransactCommandA::create(valid, duration, std::move(seqs), subkey, std::move(value))});
}

// The lines of refused operations the asker logged.
std::string refusals(log::ScopedCapture& logs) {
  std::string out;
  for (const log::Record& r : logs->matching(log::Level::Debug, "rpc"))
    if (r.message.starts_with("Invalid RPC Operation: ")) out += r.message + "\n";
  return out;
}

std::vector<std::string> rpc_lines_starting(log::ScopedCapture& logs, std::string_view prefix) {
  std::vector<std::string> out;
  for (const log::Record& r : logs->matching(log::Level::Debug, "rpc"))
    if (r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

class TransactOnSim : public DhtScenarioSuite<TransactOnSim> {
 public:
  // Cores 0 to 4 ask (1 to 4 and 5 each get one bad answer), core 5
  // serves with its real handlers, the last core answers from scripts.
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 7;
    options.hostile = true;
    return options;
  }

 protected:
  void TearDown() override {
    s().hostile_front().set_script({});
    s().front(5).set_dht(nullptr);
  }

  SimCore& asker(std::size_t i = 0) { return s().core(i); }
  SimCore& server() { return s().core(5); }
  SimCore& hostile() { return s().hostile(); }
  std::shared_ptr<StorageManager> storage() { return registry_component<StorageManager>(server().context()); }
  RemoteRecordStore remote() { return *storage()->remote_record_store(); }
  uint64_t transaction_timeout() { return remote().limits().transaction_timeout; }

  BeginResult begin(SimCore& from, SimCore& at, const DhtTestRecord& record, TransactDescriptorMode mode,
                    std::optional<KeyPair> signer = std::nullopt) {
    return s().cores().run(
        from.rpc()->rpc_call_transact_begin(to(from, at), record.key, std::move(mode), signer.value_or(record.owner)));
  }
  CommandResult command(SimCore& from, SimCore& at, const DhtTestRecord& record, uint64_t id, TransactCommand c,
                        std::optional<uint32_t> subkey = std::nullopt, SharedSignedValueData value = nullptr,
                        std::optional<SeqList> seqs = std::nullopt) {
    return s().cores().run(from.rpc()->rpc_call_transact_command(to(from, at), record.key, shared(record), id, c,
                                                                 std::move(seqs), subkey, std::move(value)));
  }
  std::size_t closer_peers(const OpaqueRecordKey& key) {
    NetworkResult<PeerList> peers = dht_closer_peers(*server().routing_table(), RoutingDomain::PublicInternet, key);
    EXPECT_TRUE(peers.is_value());
    return peers.is_value() ? peers.value().size() : 0;
  }
  void serve_with_width(uint32_t width) {
    s().front(5).set_dht(
        std::make_shared<DhtOperationHandlers>(server().context().downgrade(), [width] { return width; }));
  }
  // The server's transaction of `id` on the record: its expiration and
  // staged subkeys; none when it holds no such transaction.
  std::optional<std::pair<Timestamp, std::size_t>> held_transaction(const OpaqueRecordKey& key, uint64_t id) {
    return remote().with_inner(
        [&](RecordStoreInner<RemoteRecordDetail>& in) -> std::optional<std::pair<Timestamp, std::size_t>> {
          InboundTransactionList* list = in.inbound_transactions.record_transactions_get(key);
          const InboundTransaction* t = list ? list->find(id) : nullptr;
          if (!t) return std::nullopt;
          return std::pair(t->expiration, t->changed_subkeys.size());
        });
  }
  // A transaction begun on the server for the asker, with the descriptor sent.
  uint64_t begun(const DhtTestRecord& record, std::size_t from = 0) {
    const BeginResult got = begin(asker(from), server(), record, TransactDescriptorMode::send(shared(record)));
    EXPECT_EQ(outcome(got), "Value");
    if (!got || !got->is_value() || !got->value().answer.transaction_id) return 0;
    return *got->value().answer.transaction_id;
  }
};

// --- the pieces worked out without the network ---

TEST(TransactPieces, ExpirationOfAnAnswersDuration) {
  constexpr Timestamp kMax = std::numeric_limits<Timestamp>::max();
  struct Row {
    Timestamp send_ts;
    uint64_t latency;
    uint64_t duration;
    Timestamp expected;
  };
  const Row rows[] = {
      {1'000, 500, 0, 0},                                       // no duration: none, whatever the latency
      {kMax, kMax, 0, 0},          {1'000, 501, 2'000, 3'250},  // half the latency, rounded down
      {kMax - 10, 100, 5, kMax},                                // the latency's half overflows
      {kMax - 100, 100, 60, kMax},                              // the duration overflows
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.send_ts) + " " + std::to_string(row.latency) + " " + std::to_string(row.duration));
    EXPECT_EQ(transact_answer_expiration(row.send_ts, row.latency, row.duration), row.expected);
  }
}

TEST(TransactPieces, DescriptorSettlementInEveryMode) {
  const SignedValueDescriptor theirs{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 1))),
                                     {1, 2},
                                     Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 1)))};
  const auto mine = std::make_shared<const SignedValueDescriptor>(
      SignedValueDescriptor{PublicKey(kCryptoKindLMK0, BarePublicKey(std::vector<uint8_t>(32, 2))),
                            {3},
                            Signature(kCryptoKindLMK0, BareSignature(std::vector<uint8_t>(64, 2)))});
  const TransactDescriptorMode modes[] = {TransactDescriptorMode::want(), TransactDescriptorMode::have(mine),
                                          TransactDescriptorMode::send(mine)};
  auto fields = [&](bool accepted, bool need, bool carried) {
    TransactBeginAFields f;
    f.accepted = accepted;
    f.need_descriptor = need;
    if (carried) f.descriptor = theirs;
    return f;
  };
  for (const TransactDescriptorMode& mode : modes) {
    SCOPED_TRACE(std::string(mode.debug_text()));
    // Not accepted, or the descriptor needed: none, even when one came.
    for (const auto& f : {fields(false, false, true), fields(true, true, false), fields(true, true, true)}) {
      auto settled = settle_transact_begin_descriptor(f, mode);
      ASSERT_TRUE(settled.is_value());
      EXPECT_FALSE(settled.value());
    }
    auto returned = settle_transact_begin_descriptor(fields(true, false, true), mode);
    ASSERT_TRUE(returned.is_value() && returned.value());
    EXPECT_EQ(returned.value()->source, Source::Returned);
    EXPECT_EQ(*returned.value()->descriptor, theirs);

    auto without = settle_transact_begin_descriptor(fields(true, false, false), mode);
    if (mode.wants()) {
      EXPECT_EQ(without.to_string(), "InvalidMessage(wanted descriptor but did not get one)");
    } else {
      ASSERT_TRUE(without.is_value() && without.value());
      EXPECT_EQ(without.value()->source, Source::Own);
      EXPECT_EQ(without.value()->descriptor, mine);
    }
  }
  EXPECT_EQ(transact_command_text(TransactCommand::Rollback), "rollback");
}

// --- the TransactBegin question ---

TEST_F(TransactOnSim, BeginSenderQuestionsAndAnswersInEachMode) {
  const DhtTestRecord record = s().make_record(hostile(), 2);
  const SharedPeerInfo self = hostile().published_peer_info();
  ASSERT_TRUE(self);
  struct Asked {
    bool carried = false;
    bool want = false;
    std::optional<PublicKey> signer;
  };
  std::vector<Asked> asked;
  std::optional<RPCAnswer> next;
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    const auto* q = std::get_if<RPCOperationTransactBeginQ>(&msg.operation.kind().as_question()->detail().value);
    if (!q) return std::nullopt;
    asked.push_back({q->fields().descriptor.has_value(), q->fields().want_descriptor, msg.signer});
    return next;
  });
  const uint64_t kDuration = 30'000'000;
  struct Row {
    const char* name;
    TransactDescriptorMode mode;
    RPCAnswer answer;
    std::string outcome;
    bool accepted;
    std::optional<Source> source;
  };
  const TransactDescriptorMode want = TransactDescriptorMode::want();
  const TransactDescriptorMode have = TransactDescriptorMode::have(shared(record));
  const TransactDescriptorMode send = TransactDescriptorMode::send(shared(record));
  const Row rows[] = {
      {"want, accepted without one", want, begin_answer(true, false, std::nullopt, 7, kDuration),
       "InvalidMessage(wanted descriptor but did not get one)", false, std::nullopt},
      {"want, returned", want, begin_answer(true, false, record.descriptor, 7, kDuration), "Value", true,
       Source::Returned},
      {"send, accepted without one", send, begin_answer(true, false, std::nullopt, 7, kDuration), "Value", true,
       Source::Own},
      {"have, accepted without one", have, begin_answer(true, false, std::nullopt, 7, 0), "Value", true, Source::Own},
      {"want, needs the descriptor", want, begin_answer(true, true, std::nullopt, std::nullopt, 0), "Value", true,
       std::nullopt},
      {"have, needs the descriptor", have, begin_answer(true, true, std::nullopt, std::nullopt, 0), "Value", true,
       std::nullopt},
      {"send, needs the descriptor", send, begin_answer(true, true, std::nullopt, std::nullopt, 0), "Value", true,
       std::nullopt},
      {"want, not accepted", want, begin_answer(false, false, std::nullopt, std::nullopt, 0, {self}), "Value", false,
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asked.clear();
    next = row.answer;
    const BeginResult got = begin(asker(), hostile(), record, row.mode);
    ASSERT_EQ(outcome(got), row.outcome);
    // The question: the descriptor only under Send, want_descriptor only
    // under Want, always signed by the caller's key pair.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].carried, row.mode.sends());
    EXPECT_EQ(asked[0].want, row.mode.wants());
    EXPECT_EQ(asked[0].signer, key_pair_public(record.owner));
    if (!got->is_value()) continue;
    const Answer<TransactBeginAnswer>& a = got->value();
    EXPECT_EQ(a.answer.accepted, row.accepted);
    EXPECT_EQ(a.answer.descriptor.has_value(), row.source.has_value());
    if (row.source) {
      EXPECT_EQ(a.answer.descriptor->source, *row.source);
      EXPECT_EQ(*a.answer.descriptor->descriptor, record.descriptor);
    }
    const auto* scripted = std::get_if<RPCOperationTransactBeginA>(&row.answer.detail().value);
    const uint64_t duration = scripted ? scripted->fields().duration : 0;
    const AnswerContext& c = a.answer_context;
    EXPECT_EQ(a.answer.expiration_ts, duration == 0 ? 0 : c.reply_context.send_ts + c.latency_us / 2 + duration);
  }
}

TEST_F(TransactOnSim, BeginAnswersWithFartherPeersOrAnotherDescriptorFail) {
  // A record whose key is nearer the hostile core than some other core is.
  const SimCore* farther = nullptr;
  std::optional<DhtTestRecord> near;
  for (int tries = 0; tries < 64 && !farther; ++tries) {
    near = s().make_record(hostile(), 1);
    const auto target = hash_coordinate_distance(hostile().node_id().bytes(), near->key.bytes());
    for (std::size_t i = 0; i + 1 < s().cores().size(); ++i)
      if (hash_coordinate_distance(s().core(i).node_id().bytes(), near->key.bytes()) > target) farther = &s().core(i);
  }
  ASSERT_TRUE(farther);
  const DhtTestRecord record = *near;
  // A refusal is checked too.
  s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
    return begin_answer(false, false, std::nullopt, std::nullopt, 0, {farther->published_peer_info()});
  });
  EXPECT_EQ(outcome(begin(asker(), hostile(), record, TransactDescriptorMode::want())),
            "InvalidMessage(non-closer peers returned)");

  // Under Have a returned descriptor other than the caller's (sound for
  // the record, but the caller holds another) never gets here: the answer
  // is dropped and the question times out.
  const DhtTestRecord foreign = s().make_record(hostile(), 1);
  s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
    return begin_answer(true, false, record.descriptor, 9, 1'000);
  });
  log::ScopedCapture logs;
  EXPECT_EQ(outcome(s().cores().run(asker(1).rpc()->rpc_call_transact_begin(
                to(asker(1), hostile()), record.key, TransactDescriptorMode::have(shared(foreign)), record.owner))),
            "Timeout");
  EXPECT_NE(refusals(logs).find("TransactBegin descriptor does not match last descriptor"), std::string::npos)
      << refusals(logs);
}

TEST_F(TransactOnSim, BeginSpanShowsOnlyThePublicKey) {
  const DhtTestRecord record = s().make_record(hostile(), 1);
  s().hostile_front().set_script(
      [&](const RPCMessage&) -> std::optional<RPCAnswer> { return begin_answer(true, false, std::nullopt, 3, 1'000); });
  log::ScopedCapture logs;
  ASSERT_EQ(outcome(begin(asker(), hostile(), record, TransactDescriptorMode::have(shared(record)))), "Value");
  const std::string public_key = key_pair_public(record.owner).to_string();
  const std::string secret = key_pair_secret(record.owner).value().secret_text();
  ASSERT_GT(secret.size(), 16u);
  std::vector<std::string> span_keys;
  bool accepted_recorded = false;
  for (const log::Record& r : logs->records()) {
    EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    for (const log::Field& f : r.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.name;
    if (r.target != "rpc" || r.message != "rpc_call_transact_begin") continue;
    if (const std::string* k = r.field("signing_keypair")) span_keys.push_back(*k);
    if (const std::string* a = r.field("ret.accepted")) accepted_recorded = *a == "true";
  }
  EXPECT_EQ(span_keys, std::vector<std::string>{public_key});
  EXPECT_TRUE(accepted_recorded);
}

// --- the TransactCommand question ---

TEST_F(TransactOnSim, CommandSenderRefusalsAndAnswers) {
  const DhtTestRecord record = s().make_record(hostile(), 3);
  int asked = 0;
  std::optional<bool> signed_question;
  std::optional<RPCAnswer> next;
  s().hostile_front().set_script([&](const RPCMessage& msg) -> std::optional<RPCAnswer> {
    if (!std::get_if<RPCOperationTransactCommandQ>(&msg.operation.kind().as_question()->detail().value))
      return std::nullopt;
    ++asked;
    signed_question = msg.signer.has_value();
    return next;
  });
  // Refused before anything is sent.
  EXPECT_EQ(outcome(command(asker(), hostile(), record, 0, TransactCommand::Get)),
            "[RPCError: Protocol(invalid transaction id)]");
  EXPECT_EQ(outcome(command(asker(), hostile(), record, 5, TransactCommand::Get, std::nullopt, nullptr,
                            SeqList(1025, ValueSeqNum{1}))),
            "[RPCError: Protocol(encoded TransactCommandQ seqs length too long)]");
  EXPECT_EQ(asked, 0);

  next = command_answer(false, 0);
  const CommandResult invalid = command(asker(), hostile(), record, 5, TransactCommand::Commit);
  ASSERT_EQ(outcome(invalid), "Value");
  EXPECT_FALSE(invalid->value().answer.transaction_valid);
  EXPECT_FALSE(invalid->value().answer.opt_expiration);
  EXPECT_EQ(signed_question, false);

  next = command_answer(true, 0);
  const CommandResult committed = command(asker(), hostile(), record, 5, TransactCommand::Commit);
  ASSERT_EQ(outcome(committed), "Value");
  EXPECT_TRUE(committed->value().answer.transaction_valid);
  EXPECT_FALSE(committed->value().answer.opt_expiration);

  const SignedValueData v2 = s().make_value(hostile(), record, 1, 2, {'2'});
  next = command_answer(true, 40'000'000, std::nullopt, 1, shared(v2));
  const CommandResult got = command(asker(), hostile(), record, 5, TransactCommand::Get, 1u);
  ASSERT_EQ(outcome(got), "Value");
  const Answer<TransactCommandAnswer>& a = got->value();
  EXPECT_TRUE(a.answer.transaction_valid);
  EXPECT_EQ(a.answer.opt_subkey, 1u);
  ASSERT_TRUE(a.answer.opt_value);
  EXPECT_EQ(*a.answer.opt_value, v2);
  EXPECT_EQ(a.answer.opt_expiration,
            a.answer_context.reply_context.send_ts + a.answer_context.latency_us / 2 + 40'000'000);
}

TEST_F(TransactOnSim, CommandAnswersThatFailTheirChecksNeverReachTheSender) {
  const DhtTestRecord record = s().make_record(hostile(), 3);
  const SignedValueData v5 = s().make_value(hostile(), record, 1, 5, {'5'});
  const SignedValueData v4 = s().make_value(hostile(), record, 1, 4, {'4'});
  struct Row {
    const char* name;
    TransactCommand command;
    std::optional<uint32_t> subkey;
    SharedSignedValueData value;
    RPCAnswer answer;
    std::string error;
  };
  const Row rows[] = {
      {"get of subkey 2 answered without it", TransactCommand::Get, 2u, nullptr, command_answer(true, 1'000),
       "subkey returned did not match requested subkey for get"},
      {"set answered with a lower seq", TransactCommand::Set, 1u, shared(v5),
       command_answer(true, 1'000, std::nullopt, 1, shared(v4)),
       "value returned did not have equal or greater sequence number"},
      {"end answered with seqs", TransactCommand::End, std::nullopt, nullptr,
       command_answer(true, 1'000, SeqList{1, 2, 3}), "seqs must not be specified for this command"},
      {"get answered with one seq too many", TransactCommand::Get, std::nullopt, nullptr,
       command_answer(true, 1'000, SeqList{1, 2, 3, 4}), "seqs list mismatch"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> { return row.answer; });
    log::ScopedCapture logs;
    SimCore& from = asker(i + 2);
    EXPECT_EQ(outcome(command(from, hostile(), record, 5, row.command, row.subkey, row.value)), "Timeout");
    EXPECT_NE(refusals(logs).find(row.error), std::string::npos) << refusals(logs);
  }
  // An equal seq passes.
  s().hostile_front().set_script([&](const RPCMessage&) -> std::optional<RPCAnswer> {
    return command_answer(true, 1'000, std::nullopt, 1, shared(v5));
  });
  EXPECT_EQ(outcome(command(asker(), hostile(), record, 5, TransactCommand::Set, 1u, shared(v5))), "Value");
}

// --- the TransactBegin handler ---

TEST_F(TransactOnSim, BeginHandlerRefusesAnUnsignedQuestion) {
  const DhtTestRecord record = s().make_record(server(), 1);
  DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
  log::ScopedCapture logs;
  const auto refused = s().cores().run(handlers.process_transact_begin_q(received_question(
      s(), server(), asker(),
      RPCQuestion(RespondTo::sender(),
                  RPCQuestionDetail{*RPCOperationTransactBeginQ::create(record.key, record.descriptor, false)}))));
  EXPECT_EQ(outcome(refused), "InvalidMessage(transact begin requires signer)");
  // Refused before the peers are looked for and anything is logged.
  for (const log::Record& r : logs->matching(log::Level::Debug, "dht"))
    EXPECT_FALSE(r.message.starts_with("IN <=== TransactBeginQ(")) << r.message;
  EXPECT_FALSE(held_transaction(record.key, 1));
}

TEST_F(TransactOnSim, BeginHandlerOutcomes) {
  const DhtTestRecord record = s().make_record(server(), 2);
  const std::size_t closer = closer_peers(record.key);

  // As many closer peers as the width: refused, the store not asked.
  serve_with_width(static_cast<uint32_t>(closer));
  const BeginResult far = begin(asker(), server(), record, TransactDescriptorMode::send(shared(record)));
  ASSERT_EQ(outcome(far), "Value");
  EXPECT_FALSE(far->value().answer.accepted);
  EXPECT_FALSE(far->value().answer.transaction_id);
  EXPECT_EQ(far->value().answer.expiration_ts, 0u);
  EXPECT_FALSE(far->value().answer.descriptor);
  EXPECT_TRUE(far->value().answer.seqs.empty());
  EXPECT_EQ(far->value().answer.peers.size(), closer);
  EXPECT_EQ(remote().with_inner([](const RecordStoreInner<RemoteRecordDetail>& in) {
    return in.inbound_transactions.transaction_count();
  }),
            0u);

  serve_with_width(static_cast<uint32_t>(closer + 1));
  // Unknown record without a descriptor: the descriptor is needed.
  const BeginResult needs = begin(asker(), server(), record, TransactDescriptorMode::have(shared(record)));
  ASSERT_EQ(outcome(needs), "Value");
  EXPECT_TRUE(needs->value().answer.accepted);
  EXPECT_FALSE(needs->value().answer.transaction_id);
  EXPECT_FALSE(needs->value().answer.descriptor);

  // Begun: an id, the seqs of every subkey, a duration of the store's
  // transaction time-out, the descriptor when wanted.
  ASSERT_TRUE(s().store_record(server(), record, {{1, s().make_value(server(), record, 1, 3, {'3'})}}));
  const BeginResult got = begin(asker(), server(), record, TransactDescriptorMode::want());
  ASSERT_EQ(outcome(got), "Value");
  const Answer<TransactBeginAnswer>& a = got->value();
  ASSERT_TRUE(a.answer.accepted && a.answer.transaction_id);
  EXPECT_EQ(a.answer.seqs, (SeqList{kNone, 3}));
  ASSERT_TRUE(a.answer.descriptor);
  EXPECT_EQ(a.answer.descriptor->source, Source::Returned);
  const uint64_t duration = a.answer.expiration_ts - a.answer_context.reply_context.send_ts -
                            a.answer_context.latency_us / 2;
  EXPECT_LE(duration, transaction_timeout());
  EXPECT_GT(duration, transaction_timeout() - 1'000'000);
  const auto held = held_transaction(record.key, *a.answer.transaction_id);
  ASSERT_TRUE(held);

  // No transaction: the record holds as many as it may; accepted without
  // an id, the caller's descriptor kept.
  std::optional<Answer<TransactBeginAnswer>> limited;
  for (int i = 0; i < 40 && !limited; ++i) {
    const BeginResult more = begin(asker(), server(), record, TransactDescriptorMode::have(shared(record)));
    ASSERT_EQ(outcome(more), "Value");
    if (!more->value().answer.transaction_id) limited = more->value();
  }
  ASSERT_TRUE(limited);
  EXPECT_TRUE(limited->answer.accepted);
  ASSERT_TRUE(limited->answer.descriptor);
  EXPECT_EQ(limited->answer.descriptor->source, Source::Own);
  EXPECT_TRUE(limited->answer.seqs.empty());
  EXPECT_EQ(limited->answer.expiration_ts, 0u);
}

TEST_F(TransactOnSim, BeginOnAStoreWhoseTransactionsExpireAtOnceHasNoDuration) {
  const DhtTestRecord record = s().make_record(server(), 1);
  serve_with_width(1'000);
  RecordStoreLimits limits = remote().limits();
  limits.transaction_timeout = 0;
  auto short_lived = s().cores().run(RemoteRecordStore::create(server().context(), "remote_short", limits));
  ASSERT_TRUE(short_lived) << short_lived.error().to_string();
  std::optional<RemoteRecordStore> kept = storage()->with_inner(
      [&](StorageManagerInner& inner) { return std::exchange(inner.remote_record_store, *short_lived); });
  const BeginResult got = begin(asker(), server(), record, TransactDescriptorMode::send(shared(record)));
  storage()->with_inner([&](StorageManagerInner& inner) { inner.remote_record_store = std::move(kept); });
  ASSERT_EQ(outcome(got), "Value");
  EXPECT_TRUE(got->value().answer.accepted);
  EXPECT_TRUE(got->value().answer.transaction_id);
  EXPECT_EQ(got->value().answer.expiration_ts, 0u);
}

TEST_F(TransactOnSim, ASlowBeginIsLoggedAndStillAnswered) {
  using namespace asio::experimental::awaitable_operators;
  const DhtTestRecord record = s().make_record(server(), 1);
  ASSERT_TRUE(s().store_record(server(), record, {}));
  serve_with_width(1'000);
  log::ScopedCapture logs;
  auto both = [&]() -> Awaitable<BeginResult> {
    auto holder = [&]() -> Awaitable<void> {
      auto guard = co_await remote().record_lock_table().lock_record(record.key, RecordStoreLockPurpose::TransactSet);
      co_await lumerk::sleep(150);
    };
    auto asking = asker().rpc()->rpc_call_transact_begin(to(asker(), server()), record.key,
                                                         TransactDescriptorMode::have(shared(record)), record.owner);
    co_return co_await (holder() && std::move(asking));
  };
  const BeginResult got = s().cores().run(both());
  ASSERT_EQ(outcome(got), "Value");
  EXPECT_TRUE(got->value().answer.transaction_id);
  const std::vector<std::string> lines = rpc_lines_starting(logs, "inbound_transact_begin: ");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "inbound_transact_begin: Duration limit exceeded: 100.000ms");
  EXPECT_TRUE(lines[1].starts_with("inbound_transact_begin: Excessive duration: ")) << lines[1];
}

// --- the TransactCommand handler ---

TEST_F(TransactOnSim, CommandHandlerOutcomes) {
  serve_with_width(1'000);
  const DhtTestRecord record = s().make_record(server(), 2);
  // Unknown id: not valid, no duration.
  const CommandResult unknown = command(asker(), server(), record, 77, TransactCommand::Get);
  ASSERT_EQ(outcome(unknown), "Value");
  EXPECT_FALSE(unknown->value().answer.transaction_valid);
  EXPECT_FALSE(unknown->value().answer.opt_expiration);

  // The keepalive: valid, nothing else, a duration just under the time-out,
  // and the transaction's expiration moved out by as much.
  const uint64_t id = begun(record);
  ASSERT_NE(id, 0u);
  const auto before = held_transaction(record.key, id);
  ASSERT_TRUE(before);
  s().cores().run([]() -> Awaitable<void> { co_await lumerk::sleep(2'000); }());
  const CommandResult kept = command(asker(), server(), record, id, TransactCommand::Get);
  ASSERT_EQ(outcome(kept), "Value");
  const Answer<TransactCommandAnswer>& k = kept->value();
  EXPECT_TRUE(k.answer.transaction_valid);
  EXPECT_FALSE(k.answer.opt_subkey);
  EXPECT_FALSE(k.answer.opt_value);
  EXPECT_FALSE(k.answer.opt_seqs);
  ASSERT_TRUE(k.answer.opt_expiration);
  const uint64_t duration = *k.answer.opt_expiration - k.answer_context.reply_context.send_ts -
                            k.answer_context.latency_us / 2;
  EXPECT_LE(duration, transaction_timeout());
  EXPECT_GT(duration, transaction_timeout() - 1'000'000);
  const auto after = held_transaction(record.key, id);
  ASSERT_TRUE(after);
  EXPECT_GE(after->first, before->first + 2'000'000);

  // Commit and Rollback: valid, no duration.
  const DhtTestRecord second = s().make_record(server(), 1);
  const uint64_t other = begun(second);
  ASSERT_NE(other, 0u);
  const CommandResult rolled = command(asker(), server(), second, other, TransactCommand::Rollback);
  ASSERT_EQ(outcome(rolled), "Value");
  EXPECT_TRUE(rolled->value().answer.transaction_valid);
  EXPECT_FALSE(rolled->value().answer.opt_expiration);
  EXPECT_FALSE(held_transaction(second.key, other));
  // An End with nothing staged would finish the transaction.
  ASSERT_EQ(outcome(command(asker(), server(), record, id, TransactCommand::Set, 0u,
                            shared(s().make_value(asker(), record, 0, 1, {'c'})))),
            "Value");
  ASSERT_EQ(outcome(command(asker(), server(), record, id, TransactCommand::End)), "Value");
  const CommandResult committed = command(asker(), server(), record, id, TransactCommand::Commit);
  ASSERT_EQ(outcome(committed), "Value");
  EXPECT_TRUE(committed->value().answer.transaction_valid);
  EXPECT_FALSE(committed->value().answer.opt_expiration);
}

TEST_F(TransactOnSim, CommandHandlerRefusals) {
  serve_with_width(1'000);
  const DhtTestRecord record = s().make_record(server(), 2);
  const uint64_t id = begun(record);
  ASSERT_NE(id, 0u);
  DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
  auto ask = [&](uint64_t xid, std::optional<uint32_t> subkey) {
    return s().cores().run(handlers.process_transact_command_q(received_question(
        s(), server(), asker(),
        RPCQuestion(RespondTo::sender(), RPCQuestionDetail{*RPCOperationTransactCommandQ::create(
                                             record.key, xid, TransactCommand::Get, std::nullopt, subkey, nullptr)}))));
  };
  // No remote store: Internal, nothing answered.
  std::optional<RemoteRecordStore> kept = storage()->with_inner(
      [](StorageManagerInner& inner) { return std::exchange(inner.remote_record_store, std::nullopt); });
  ASSERT_TRUE(kept);
  const auto uninitialized = ask(id, std::nullopt);
  storage()->with_inner([&](StorageManagerInner& inner) { inner.remote_record_store = std::move(kept); });
  EXPECT_EQ(outcome(uninitialized), "[RPCError: Internal(Not initialized)]");

  // A subkey outside the schema: no answer.
  EXPECT_EQ(outcome(ask(id, 2u)), "InvalidMessage(not processing transact command request with invalid arguments)");
}

TEST_F(TransactOnSim, CommandsFromAnotherAskerFindNoTransaction) {
  serve_with_width(1'000);
  const DhtTestRecord record = s().make_record(server(), 1);
  const uint64_t id = begun(record);
  ASSERT_NE(id, 0u);
  const auto before = held_transaction(record.key, id);
  ASSERT_TRUE(before);
  const SignedValueData v = s().make_value(asker(1), record, 0, 4, {'x'});
  struct Row {
    TransactCommand command;
    std::optional<uint32_t> subkey;
    SharedSignedValueData value;
  };
  const Row rows[] = {{TransactCommand::Get, std::nullopt, nullptr},
                      {TransactCommand::Set, 0u, shared(v)},
                      {TransactCommand::End, std::nullopt, nullptr},
                      {TransactCommand::Rollback, std::nullopt, nullptr},
                      {TransactCommand::Commit, std::nullopt, nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(transact_command_text(row.command)));
    const CommandResult got = command(asker(1), server(), record, id, row.command, row.subkey, row.value);
    ASSERT_EQ(outcome(got), "Value");
    EXPECT_FALSE(got->value().answer.transaction_valid);
    EXPECT_EQ(held_transaction(record.key, id), before);
  }
  // Over a safety route the same node is another asker too.
  DhtOperationHandlers handlers(server().context().downgrade(), [] { return 1'000u; });
  const auto routed = s().cores().run(handlers.process_transact_command_q(received_question(
      s(), server(), asker(),
      RPCQuestion(RespondTo::sender(),
                  RPCQuestionDetail{*RPCOperationTransactCommandQ::create(record.key, id, TransactCommand::Rollback,
                                                                          std::nullopt, std::nullopt, nullptr)}),
      HeaderKind::SafetyRouted)));
  (void)routed;
  EXPECT_EQ(held_transaction(record.key, id), before);
  // The asker that began it still holds it.
  const CommandResult own = command(asker(), server(), record, id, TransactCommand::Rollback);
  ASSERT_EQ(outcome(own), "Value");
  EXPECT_TRUE(own->value().answer.transaction_valid);
  EXPECT_FALSE(held_transaction(record.key, id));
}

// --- a whole transaction ---

class TransactEndToEnd : public DhtScenarioSuite<TransactEndToEnd> {
 public:
  static DhtScenarioOptions scenario_options() {
    DhtScenarioOptions options;
    options.cores = 3;
    return options;
  }
};

TEST_F(TransactEndToEnd, BeginGetSetEndCommitOnEachServer) {
  SimCore& asker = s().core(0);
  const DhtTestRecord record = s().make_record(asker, 2);
  const SignedValueData value = s().make_value(asker, record, 1, 1, {'t', 'x'});
  for (std::size_t i : {1u, 2u}) {
    SimCore& server = s().core(i);
    SCOPED_TRACE("server " + std::to_string(i));
    auto begun = s().cores().run(asker.rpc()->rpc_call_transact_begin(
        to(asker, server), record.key, TransactDescriptorMode::send(shared(record)), record.owner));
    ASSERT_EQ(outcome(begun), "Value");
    ASSERT_TRUE(begun->value().answer.accepted);
    ASSERT_TRUE(begun->value().answer.transaction_id);
    EXPECT_NE(begun->value().answer.expiration_ts, 0u);
    const uint64_t id = *begun->value().answer.transaction_id;
    auto step = [&](TransactCommand c, std::optional<uint32_t> subkey, SharedSignedValueData v) {
      return s().cores().run(asker.rpc()->rpc_call_transact_command(to(asker, server), record.key, shared(record), id,
                                                                    c, std::nullopt, subkey, std::move(v)));
    };
    const CommandResult keepalive = step(TransactCommand::Get, std::nullopt, nullptr);
    ASSERT_EQ(outcome(keepalive), "Value");
    EXPECT_TRUE(keepalive->value().answer.transaction_valid);
    EXPECT_TRUE(keepalive->value().answer.opt_expiration);
    const CommandResult set = step(TransactCommand::Set, 1u, shared(value));
    ASSERT_EQ(outcome(set), "Value");
    EXPECT_TRUE(set->value().answer.transaction_valid);
    EXPECT_EQ(set->value().answer.opt_subkey, 1u);
    EXPECT_FALSE(set->value().answer.opt_value);  // staged
    const CommandResult end = step(TransactCommand::End, std::nullopt, nullptr);
    ASSERT_EQ(outcome(end), "Value");
    EXPECT_TRUE(end->value().answer.transaction_valid);
    const CommandResult commit = step(TransactCommand::Commit, std::nullopt, nullptr);
    ASSERT_EQ(outcome(commit), "Value");
    EXPECT_TRUE(commit->value().answer.transaction_valid);
    EXPECT_FALSE(commit->value().answer.opt_expiration);

    const std::shared_ptr<StorageManager> sm = registry_component<StorageManager>(server.context());
    APIResult<GetResult> got = s().cores().run(sm->remote_record_store()->get_subkey(record.key, 1, false));
    ASSERT_TRUE(got && got->opt_value && *got->opt_value);
    EXPECT_EQ(**got->opt_value, value);
  }
  EXPECT_EQ(stored_seqs(s().core(1), record), (SeqList{kNone, 1}));
  EXPECT_EQ(stored_seqs(s().core(2), record), (SeqList{kNone, 1}));
}

}  // namespace
}  // namespace lumerk::sim::transact_test
