// The RPC processor over real coders and crypto, with doubles of its
// routing table, network hooks and handlers: construction, start-up and
// shut-down, the enqueues and the queue bound, and the processing of
// received operations by outcome.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <atomic>
#include <map>
#include <thread>
#include <random>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/operations/tests/operation_test_support.h"
#include "lumerk_core/rpc_coders/tests/peer_info_fixture.h"
#include "lumerk_core/net_base/types/flow_text.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_core/core_types/values/dht/schema/dht_schema.h"
#include "lumerk_core/storage_manager/record_key.h"
#include "lumerk_tools/timeout.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/manual_clock.h"

namespace lumerk::rpc_processor_test {
namespace {

using namespace testing;

FilteredNetworkNodeRef public_internet_sender() {
  FilteredNetworkNodeRef node;
  node.routing_domain = RoutingDomain::PublicInternet;
  return node;
}

class NodeRefDouble final : public RPCNodeRef {
 public:
  explicit NodeRefDouble(NodeId id) : id_(std::move(id)) {}
  NodeId best_node_id() const override { return id_; }
  std::optional<RoutingDomain> best_routing_domain() const override { return domain; }
  std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain, Timestamp ts) const override {
    std::lock_guard lock(mutex_);
    if (seen_ts_ == ts) return std::nullopt;
    return std::exchange(seen_ts_, ts);
  }
  void stats_question_rcvd(Timestamp, uint64_t, AddressType, ProtocolType) const override {
    std::lock_guard lock(mutex_);
    ++questions_;
  }
  void stats_answer_rcvd(Timestamp send_ts, Timestamp recv_ts, uint64_t bytes, AddressType address_type,
                         ProtocolType protocol_type) const override {
    std::lock_guard lock(mutex_);
    answers_.push_back({send_ts, recv_ts, bytes, address_type, protocol_type});
  }
  std::string to_string() const override { return id_.to_string(); }
  void stats_question_lost(AddressType address_type, ProtocolType protocol_type, Timestamp) const override {
    std::lock_guard lock(mutex_);
    lost_.emplace_back(address_type, protocol_type);
  }
  std::optional<Timestamp> last_seen_ts() const override { return last_seen; }
  bool is_reliable(Timestamp) const override { return reliable; }
  void clear_last_flows() const override {
    std::lock_guard lock(mutex_);
    ++flows_cleared_;
  }
  int questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
  }
  struct Answer {
    Timestamp send_ts, recv_ts;
    uint64_t bytes;
    AddressType address_type;
    ProtocolType protocol_type;
  };
  std::vector<Answer> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<std::pair<AddressType, ProtocolType>> lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }
  int flows_cleared() const {
    std::lock_guard lock(mutex_);
    return flows_cleared_;
  }

  std::optional<RoutingDomain> domain = RoutingDomain::PublicInternet;
  std::optional<Timestamp> last_seen;
  bool reliable = false;

 private:
  NodeId id_;
  mutable std::mutex mutex_;
  mutable Timestamp seen_ts_ = 0;
  mutable int questions_ = 0;
  mutable std::vector<Answer> answers_;
  mutable std::vector<std::pair<AddressType, ProtocolType>> lost_;
  mutable int flows_cleared_ = 0;
};

class RpcRoutingDouble final : public RPCRoutingTable {
 public:
  Result<std::optional<RPCNodeRefPtr>, std::string> lookup_node_ref(const NodeId& id) override {
    std::lock_guard lock(mutex);
    auto it = known.find(id);
    if (it == known.end()) return std::optional<RPCNodeRefPtr>();
    return std::optional<RPCNodeRefPtr>(it->second);
  }
  Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(SharedPeerInfo info, bool) override {
    std::lock_guard lock(mutex);
    if (refusal) return err(*refusal);
    auto ref = std::make_shared<NodeRefDouble>(*info->node_ids().begin());
    registered.push_back(ref);
    return RPCNodeRefPtr(ref);
  }
  std::optional<PublicKey> own_public_key(CryptoKind) const override { return own_key; }
  std::mutex mutex;
  std::optional<PublicKey> own_key;
  std::map<NodeId, std::shared_ptr<NodeRefDouble>> known;
  std::vector<std::shared_ptr<NodeRefDouble>> registered;
  std::optional<std::string> refusal;
};

class NetworkHooksDouble final : public RPCNetworkHooks {
 public:
  void punish_node_id(const NodeId& id, PunishmentReason reason) override {
    std::lock_guard lock(mutex);
    punished.emplace_back(id, reason);
  }
  void question_received(RoutingDomain) override {}
  void answer_received(RoutingDomain domain) override {
    std::lock_guard lock(mutex);
    answered_in.push_back(domain);
  }
  void record_lost_answer(RoutingDomain domain, std::vector<NodeId> ids, Timestamp, const Flow&) override {
    std::lock_guard lock(mutex);
    lost.emplace_back(domain, std::move(ids));
  }
  bool is_offline(RoutingDomain) const override { return offline; }
  std::optional<Timestamp> recent_online_ts(RoutingDomain) const override { return back_online; }
  std::mutex mutex;
  std::vector<std::pair<NodeId, PunishmentReason>> punished;
  std::vector<RoutingDomain> answered_in;
  std::vector<std::pair<RoutingDomain, std::vector<NodeId>>> lost;
  bool offline = false;
  std::optional<Timestamp> back_online;
};

// Records what reaches StatusQ's handler.
class HandlersDouble final : public RPCOperationHandlers {
 public:
  struct Seen {
    uint64_t op_id;
    bool with_sender_ref;
    bool signed_op;
  };
  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg) override {
    std::lock_guard lock(mutex);
    seen.push_back({msg.operation.op_id(), msg.opt_sender_nr != nullptr, msg.signer.has_value()});
    co_return NetworkResult<void>::ok();
  }
  Awaitable<RPCNetworkResult<>> process_transact_begin_q(RPCMessage msg) override {
    std::lock_guard lock(mutex);
    transact_begins.push_back(msg.operation.op_id());
    co_return NetworkResult<void>::ok();
  }
  std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<uint64_t> transact_begins;
};

class RpcProcessorTest : public PeerInfoFixture {
 protected:
  RpcProcessorTest() { routing->own_keys.typed_group_add(own_key); }
  ~RpcProcessorTest() override { processor.reset(); }

  std::unique_ptr<RPCProcessor> make(LumerkConfigInternalRPC config = {}, uint32_t cores = 1) {
    return std::make_unique<RPCProcessor>(RPCProcessorDeps{registry, rpc_routing, network, handlers, nullptr}, config,
                                          cores);
  }

  NodeId node_id(uint8_t fill) const { return NodeId(kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32, fill))); }
  // The reference key's node: a 32-byte key is its own id.
  NodeId alice_id() const { return NodeId(kCryptoKindLMK0, BareNodeId(public_key.bytes())); }

  EnvelopeENV0 envelope_from(const NodeId& sender) const {
    auto envelope = EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000, cs->random_nonce(), sender, node_id(0xEE));
    if (!envelope) throw std::runtime_error(envelope.error().to_string());
    return *envelope;
  }
  DirectMessage direct_message(const NodeId& sender, std::vector<uint8_t> body) const {
    return DirectMessage{envelope_from(sender), public_internet_sender(), Flow{}, RoutingDomain::PublicInternet,
                         std::move(body)};
  }
  ReceivedRPCMessage received(const NodeId& sender, std::vector<uint8_t> body) const {
    const uint64_t len = body.size();
    return ReceivedRPCMessage{
        MessageHeader{1,
                      len,
                      {RPCMessageHeaderDetailDirect{envelope_from(sender), FilteredNetworkNodeRef{}, Flow{},
                                                    RoutingDomain::PublicInternet}}},
        make_shared_bytes(std::move(body))};
  }
  ReceivedRPCMessage routed(std::vector<uint8_t> body) const {
    const uint64_t len = body.size();
    return ReceivedRPCMessage{
        MessageHeader{1,
                      len,
                      {RPCMessageHeaderDetailSafetyRouted{
                          RPCMessageHeaderDetailDirect{envelope_from(node_id(0x09)), FilteredNetworkNodeRef{}, Flow{},
                                                       RoutingDomain::PublicInternet},
                          own_key, Sequencing::PreferOrdered, 3}}},
        make_shared_bytes(std::move(body))};
  }

  static RPCOperation status_q(uint64_t op_id, SenderPeerInfo info = {}) {
    return RPCOperation(op_id, std::move(info),
                        RPCOperationKind::question(RPCQuestion(
                            RespondTo::sender(), RPCQuestionDetail{ok(RPCOperationStatusQ::create(std::nullopt))})));
  }
  static RPCOperation status_a(uint64_t op_id) {
    return RPCOperation(op_id, SenderPeerInfo{},
                        RPCOperationKind::answer(
                            RPCAnswer(RPCAnswerDetail{ok(RPCOperationStatusA::create(std::nullopt, std::nullopt))})));
  }
  // Signed for this node by the reference key, or unsigned.
  std::vector<uint8_t> body(const RPCOperation& operation, bool signed_op = false) {
    std::optional<OperationSigner> signer;
    if (signed_op)
      signer = OperationSigner{make_key_pair(kCryptoKindLMK0, public_key.value(), secret_key.value()), own_key};
    return ok(encode_signed_operation_bytes(ok(rt.block_on(SignedOperation::sign(operation, signer, *crypto)))));
  }

  RPCNetworkResult<> process(RPCProcessor& p, ReceivedRPCMessage m) {
    return rt.block_on(p.process_rpc_message(std::move(m)));
  }
  std::vector<std::pair<NodeId, PunishmentReason>> punished() {
    std::lock_guard lock(network->mutex);
    return network->punished;
  }

  Runtime rt{2};
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  PublicKey own_key = key_pair_public(cs->generate_keypair());
  std::shared_ptr<RpcRoutingDouble> rpc_routing = std::make_shared<RpcRoutingDouble>();
  std::shared_ptr<NetworkHooksDouble> network = std::make_shared<NetworkHooksDouble>();
  std::shared_ptr<HandlersDouble> handlers = std::make_shared<HandlersDouble>();
  std::unique_ptr<RPCProcessor> processor;
};

TEST_F(RpcProcessorTest, Construction) {
  const auto eight = make({}, 8);
  EXPECT_EQ(eight->concurrency(), 128u);
  EXPECT_EQ(eight->queue_size(), 1024u);
  EXPECT_EQ(eight->timeout_us(), 5'000'000u);
  EXPECT_EQ(make({}, 0)->concurrency(), 16u);
  LumerkConfigInternalRPC five;
  five.concurrency = 5;
  EXPECT_EQ(make(five, 8)->concurrency(), 5u);
  EXPECT_EQ(RPCProcessor::log_facilities().size(), 5u);
}

TEST_F(RpcProcessorTest, LifecycleAndTheQueueBound) {
  LumerkConfigInternalRPC one;
  one.concurrency = 1;
  processor = make(one);
  EXPECT_EQ(processor->enqueue_direct_message(direct_message(node_id(1), body(status_q(1)))),
            err(std::string("not started up")));

  std::vector<std::vector<uint8_t>> bodies;
  for (uint64_t i = 0; i < 1025; ++i) bodies.push_back(body(status_q(100 + i)));
  // One runtime thread: the worker cannot run while the test enqueues.
  Runtime single{1};
  log::ScopedCapture capture;
  single.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(processor->startup());
    const auto finished_lines = [&] {
      std::size_t n = 0;
      for (const auto& r : capture->records()) n += r.message == "finished rpc processor startup";
      return n;
    };
    EXPECT_FALSE(processor->startup());
    EXPECT_EQ(finished_lines(), 1u);

    // A sender reference not filtered to exactly the message's domain.
    DirectMessage unfiltered = direct_message(node_id(1), bodies[0]);
    unfiltered.sender.routing_domain.reset();
    EXPECT_EQ(processor->enqueue_direct_message(std::move(unfiltered)),
              err(std::string("routing domain should match peer noderef filter")));

    // The worker has not run yet: the queue takes 1024, refuses the next.
    for (uint64_t i = 0; i < 1024; ++i)
      EXPECT_TRUE(processor->enqueue_direct_message(direct_message(node_id(1), bodies[i])));
    EXPECT_EQ(processor->enqueue_direct_message(direct_message(node_id(1), bodies[1024])),
              err(std::string("failed to enqueue direct RPC message: sending on a full channel")));
    auto stopping = processor->shutdown();
    co_await std::move(stopping);
  }());
  // Shut-down processed every queued message, in order.
  ASSERT_EQ(handlers->seen.size(), 1024u);
  for (uint64_t i = 0; i < 1024; ++i) EXPECT_EQ(handlers->seen[i].op_id, 100 + i);
  EXPECT_EQ(processor->enqueue_direct_message(direct_message(node_id(1), body(status_q(1)))),
            err(std::string("not started up")));
  // A restart begins with empty statistics.
  single.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(processor->startup());
    EXPECT_TRUE(processor->stats().process_latency_by_kind.empty());
    EXPECT_EQ(processor->stats().process_latency.slowest, 0u);
    auto stopping = processor->shutdown();
    co_await std::move(stopping);
  }());
}

TEST_F(RpcProcessorTest, ProcessingByOutcome) {
  processor = make();
  log::ScopedCapture capture;
  const NodeId stranger = node_id(0x31);

  // Undecodable body: punished when direct, not when routed.
  auto r = process(*processor, received(stranger, {1, 2, 3}));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_invalid_message());
  EXPECT_EQ(punished(),
            (std::vector<std::pair<NodeId, PunishmentReason>>{{stranger, PunishmentReason::FailedToDecodeOperation}}));
  r = process(*processor, routed({1, 2, 3}));
  ASSERT_TRUE(r && r->is_invalid_message());
  EXPECT_EQ(punished().size(), 1u);

  // Unknown sender without peer info: the handler runs without a ref.
  r = process(*processor, received(stranger, body(status_q(5), true)));
  ASSERT_TRUE(r && r->is_value());
  ASSERT_EQ(handlers->seen.size(), 1u);
  EXPECT_FALSE(handlers->seen[0].with_sender_ref);
  EXPECT_TRUE(handlers->seen[0].signed_op);

  // Someone else's peer info: punished, nothing registered.
  const SenderPeerInfo alice_info{signed_peer_info(), 0};
  r = process(*processor, received(stranger, body(status_q(6, alice_info))));
  ASSERT_TRUE(r && r->is_invalid_message());
  EXPECT_EQ(*r->invalid_message_text(), "attempt to update peer info for non-sender node id");
  EXPECT_EQ(punished().back(), std::make_pair(stranger, PunishmentReason::WrongSenderPeerInfo));
  EXPECT_TRUE(rpc_routing->registered.empty());

  // Its own peer info, refused by the routing table.
  rpc_routing->refusal = "table full";
  r = process(*processor, received(alice_id(), body(status_q(7, alice_info))));
  ASSERT_TRUE(r && r->is_invalid_message());
  EXPECT_EQ(*r->invalid_message_text(), "table full");
  EXPECT_EQ(punished().back(), std::make_pair(alice_id(), PunishmentReason::FailedToRegisterSenderPeerInfo));

  // Accepted: the handler gets the registered sender's ref.
  rpc_routing->refusal.reset();
  r = process(*processor, received(alice_id(), body(status_q(8, alice_info))));
  ASSERT_TRUE(r && r->is_value());
  ASSERT_EQ(rpc_routing->registered.size(), 1u);
  EXPECT_TRUE(handlers->seen.back().with_sender_ref);
  EXPECT_EQ(rpc_routing->registered[0]->questions(), 1);

  // A known sender's seen timestamp: one line when it changes, none after.
  const auto known = std::make_shared<NodeRefDouble>(node_id(0x32));
  rpc_routing->known.emplace(node_id(0x32), known);
  const auto seen_lines = [&] {
    std::size_t n = 0;
    for (const auto& rec : capture->records()) n += rec.message.starts_with("Setting seen_our_node_info_ts on ");
    return n;
  };
  const std::size_t before = seen_lines();
  EXPECT_TRUE(process(*processor, received(node_id(0x32), body(status_q(9, SenderPeerInfo{nullptr, 77})))));
  EXPECT_TRUE(process(*processor, received(node_id(0x32), body(status_q(10, SenderPeerInfo{nullptr, 77})))));
  EXPECT_EQ(seen_lines(), before + 1);

  // An answer completes its waiter; latency is kept per kind.
  auto ticket = processor->waiting_rpc_table().add_op_waiter(40, nullptr);
  r = process(*processor, received(node_id(0x32), body(status_a(40))));
  ASSERT_TRUE(r && r->is_value());
  auto outcome = rt.block_on(QuestionWaiter::wait_for_result(std::move(ticket), 0));
  ASSERT_TRUE(outcome && outcome->as_value());
  EXPECT_EQ(outcome->as_value()->result.operation.op_id(), 40u);
  EXPECT_TRUE(outcome->as_value()->result.opt_sender_nr);
  const auto stats = processor->stats();
  EXPECT_TRUE(stats.process_latency_by_kind.contains("StatusQ"));
  EXPECT_TRUE(stats.process_latency_by_kind.contains("StatusA"));

  // No line of this node's own fault came from any of it.
  EXPECT_TRUE(capture->matching(log::Level::Error).empty());
}

// Answers a StatusQ by sending a signed StatusA to another processor, as
// the envelope layer would deliver it.
class AnsweringHandlers final : public RPCOperationHandlers {
 public:
  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg) override {
    question_had_sender_ref = msg.opt_sender_nr != nullptr;
    const RPCOperation answer = RPCOperation::new_answer(
        msg.operation, RPCAnswer(RPCAnswerDetail{ok(RPCOperationStatusA::create(std::nullopt, std::nullopt))}),
        SenderPeerInfo{});
    auto signing = SignedOperation::sign(answer, OperationSigner{*key, *reply_key}, *crypto);
    auto signed_answer = co_await std::move(signing);
    if (!signed_answer) co_return err(std::move(signed_answer.error()));
    auto queued = reply_to->enqueue_direct_message(DirectMessage{*envelope, public_internet_sender(), Flow{},
                                                                 RoutingDomain::PublicInternet,
                                                                 ok(encode_signed_operation_bytes(*signed_answer))});
    if (!queued) co_return err(RPCError::internal(queued.error()));
    co_return NetworkResult<void>::ok();
  }
  RPCProcessor* reply_to = nullptr;
  std::optional<KeyPair> key;
  std::optional<PublicKey> reply_key;
  std::shared_ptr<Crypto> crypto;
  std::optional<EnvelopeENV0> envelope;  // from the answering node to the asking one
  bool question_had_sender_ref = false;
};

// Two processors, each with its own keys and routing table: a signed StatusQ
// from A reaches B's handler with A's reference, B's signed answer
// completes A's waiting question, and each keeps the latency of its kind.
TEST_F(RpcProcessorTest, TwoProcessorsExchangeAStatus) {
  // A is the fixture's node (its registry, keys and doubles); B has its own.
  auto b_registry = std::make_shared<ComponentDirectory>();
  auto b_crypto = Crypto::create_registered(b_registry);
  auto b_table = std::make_shared<RoutingTableDouble>();
  const KeyPair b_keys = cs->generate_keypair();
  b_table->own_keys.typed_group_add(key_pair_public(b_keys));
  b_registry->register_component<PeerInfoRoutingTable>(b_table);
  auto b_routing = std::make_shared<RpcRoutingDouble>();
  const NodeId a_id = alice_id();
  const NodeId b_id(kCryptoKindLMK0, BareNodeId(key_pair_public(b_keys).bytes()));
  b_routing->known.emplace(a_id, std::make_shared<NodeRefDouble>(a_id));
  auto b_handlers = std::make_shared<AnsweringHandlers>();
  LumerkConfigInternalRPC two;
  two.concurrency = 2;
  auto b = std::make_unique<RPCProcessor>(
      RPCProcessorDeps{b_registry, b_routing, std::make_shared<NetworkHooksDouble>(), b_handlers, nullptr}, two, 1);
  processor = make(two);

  b_handlers->reply_to = processor.get();
  b_handlers->key = b_keys;
  b_handlers->reply_key = own_key;
  b_handlers->crypto = b_crypto;
  b_handlers->envelope = envelope_from(b_id);

  const RPCOperation question = status_q(0x5151);
  const SignedOperation signed_question = ok(rt.block_on(SignedOperation::sign(
      question,
      OperationSigner{make_key_pair(kCryptoKindLMK0, public_key.value(), secret_key.value()), key_pair_public(b_keys)},
      *crypto)));
  auto a_to_b = EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000, cs->random_nonce(), a_id, b_id);
  ASSERT_TRUE(a_to_b);

  const auto b_ref = std::make_shared<NodeRefDouble>(b_id);
  auto outcome = rt.block_on([&]() -> Awaitable<RPCResult<WaitOutcome<RPCMessage>>> {
    EXPECT_TRUE(processor->startup());
    EXPECT_TRUE(b->startup());
    auto ticket = processor->waiting_rpc_table().add_op_waiter(question.op_id(), nullptr);
    EXPECT_TRUE(b->enqueue_direct_message(DirectMessage{*a_to_b, public_internet_sender(), Flow{},
                                                        RoutingDomain::PublicInternet,
                                                        ok(encode_signed_operation_bytes(signed_question))}));
    // Sent to B over UDP: the reply wait credits B's reference.
    WaitableReplyContext sent;
    sent.timeout_us = 30'000'000;
    sent.node_ref = b_ref;
    sent.send_data_result = SendDataResult{
        NetworkResult<UniqueFlow>::ok(UniqueFlow{
            Flow{PeerAddress{ProtocolType::UDP, SocketAddress::parse("192.0.2.9:5150").value()}, std::nullopt},
            std::nullopt}),
        NodeContactMethodResult::resolved(ContactMethod::Existing{})};
    auto waiting = processor->wait_for_reply(WaitableReply{std::move(sent), std::move(ticket)}, "StatusQ");
    auto result = co_await std::move(waiting);
    auto stopping_b = b->shutdown();
    co_await std::move(stopping_b);
    auto stopping_a = processor->shutdown();
    co_await std::move(stopping_a);
    co_return result;
  }());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->as_value());
  const RPCMessage& answer = outcome->as_value()->result;
  EXPECT_EQ(answer.operation.desc(), "StatusA");
  EXPECT_EQ(answer.signer, std::optional(key_pair_public(b_keys)));
  EXPECT_TRUE(b_handlers->question_had_sender_ref);
  ASSERT_EQ(b_ref->answers().size(), 1u);
  EXPECT_EQ(b_ref->answers()[0].protocol_type, ProtocolType::UDP);
  EXPECT_EQ(network->answered_in, std::vector<RoutingDomain>{RoutingDomain::PublicInternet});
  b_registry->release_all();
}

// Keeps the messages of the records written and wakes whoever waits for
// one.
class NotifyingSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex);
    messages.push_back(record.message);
    changed.notify_all();
  }
  bool wait_for_prefix(const std::string& prefix) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return count_locked(prefix) > 0; });
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return count_locked(prefix);
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> messages;

 private:
  std::size_t count_locked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.starts_with(prefix);
    return n;
  }
};

// A descriptor check that takes `us` of the manual clock; past the decode
// limit it waits until the limit's line is written.
class SlowDescriptorChecks final : public DHTRecordChecks {
 public:
  SlowDescriptorChecks(testing::ManualClock& clock, NotifyingSink& sink, uint64_t us)
      : clock_(clock), sink_(sink), us_(us) {}
  APIResult<void> validate_descriptor(const SignedValueDescriptor&, const CryptoSystem&,
                                      const OpaqueRecordKey&) const override {
    clock_.advance_us(us_);
    if (us_ > RPCProcessor::kDecodeDurationLimitUs)
      sink_.wait_for_prefix("decode_rpc_operation Direct: Duration limit exceeded: ");
    return {};
  }
  APIResult<bool> validate_value(const SignedValueData&, const SignedValueDescriptor&, uint32_t,
                                 const CryptoSystem&) const override {
    return true;
  }
  APIResult<uint32_t> subkey_count(std::span<const uint8_t>) const override { return 1u; }

 private:
  testing::ManualClock& clock_;
  NotifyingSink& sink_;
  uint64_t us_;
};

// The decode's duration watch on the manual clock: a 250 ms decode writes
// both lines once and is processed; a 150 ms one writes neither.
TEST_F(RpcProcessorTest, SlowDecodesAreReported) {
  testing::ScopedManualClock clock;
  auto sink = std::make_shared<NotifyingSink>();
  auto previous = log::set_sink(sink);
  processor = make();
  const auto context = std::make_shared<const ValidateContext>(
      ValidateContext{ValidateGetValueContext{record_key(), DescriptorMode::want(), 0}});
  const auto get_value_a = [](uint64_t op_id) {
    return RPCOperation(op_id, SenderPeerInfo{},
                        RPCOperationKind::answer(RPCAnswer(
                            RPCAnswerDetail{ok(RPCOperationGetValueA::create(true, std::nullopt, {}, descriptor()))})));
  };
  const std::string limit_line = "decode_rpc_operation Direct: Duration limit exceeded: ";
  const std::string excess_line = "decode_rpc_operation Direct: Excessive duration: ";
  for (const uint64_t us : {250'000u, 150'000u}) {
    SCOPED_TRACE(us);
    registry->register_component<DHTRecordChecks>(std::make_shared<SlowDescriptorChecks>(*clock, *sink, us));
    const std::size_t limits = sink->count(limit_line);
    const std::size_t excesses = sink->count(excess_line);
    auto ticket = processor->waiting_rpc_table().add_op_waiter(us, context);
    const auto r = process(*processor, received(node_id(0x51), body(get_value_a(us))));
    ASSERT_TRUE(r && r->is_value());
    EXPECT_EQ(processor->waiting_rpc_table().size(), 0u);  // the answer was delivered
    const std::size_t lines = us > RPCProcessor::kDecodeDurationLimitUs ? 1 : 0;
    EXPECT_EQ(sink->count(limit_line), limits + lines);
    EXPECT_EQ(sink->count(excess_line), excesses + lines);
  }
  log::set_sink(previous);
}

// With the DHT's real record checks registered, a TransactBegin question
// whose descriptor belongs to another record never reaches its handler;
// one with the record's own descriptor does.
TEST_F(RpcProcessorTest, TransactBeginOfAnotherRecordNeverReachesItsHandler) {
  register_storage_record_checks(registry);
  processor = make();
  const auto descriptor_of = [&](uint16_t subkeys) {
    const std::vector<uint8_t> schema = DHTSchema(DHTSchemaDFLT{subkeys}).compile();
    return SignedValueDescriptor{public_key, schema, *cs->sign(public_key, secret_key, schema)};
  };
  const SignedValueDescriptor own = descriptor_of(1);
  const OpaqueRecordKey key = derive_record_key(*cs, public_key, own.schema_data);
  const auto begin_q = [&](uint64_t op_id, SignedValueDescriptor d) {
    return RPCOperation(
        op_id, SenderPeerInfo{},
        RPCOperationKind::question(RPCQuestion(
            RespondTo::sender(), RPCQuestionDetail{ok(RPCOperationTransactBeginQ::create(key, std::move(d), false))})));
  };
  auto r = process(*processor, received(node_id(0x41), body(begin_q(21, descriptor_of(2)), true)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_value());
  r = process(*processor, received(node_id(0x41), body(begin_q(22, own), true)));
  ASSERT_TRUE(r && r->is_value());
  std::lock_guard lock(handlers->mutex);
  EXPECT_EQ(handlers->transact_begins, std::vector<uint64_t>{22});
}

// Two processors flooded from several threads past their full queues and
// shut down mid-flood: every enqueue either went in or was refused with one
// of the queue's texts, and every message that went in was processed.
TEST_F(RpcProcessorTest, FloodedPastFullAndShutDownMidFlood) {
  LumerkConfigInternalRPC small;
  small.concurrency = 2;
  small.queue_size = 16;
  processor = make(small);
  auto second = make(small);
  const std::vector<uint8_t> question = body(status_q(1));
  rt.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(processor->startup());
    EXPECT_TRUE(second->startup());
    co_return;
  }());
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> unexpected{0};
  std::atomic<int> finished{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t) {
    flooders.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      RPCProcessor& target = t % 2 ? *second : *processor;
      for (int i = 0; i < 3000; ++i) {
        auto r = target.enqueue_direct_message(direct_message(node_id(1), question));
        if (r) {
          ++accepted;
        } else if (r.error() == "not started up" ||
                   r.error() == "failed to enqueue direct RPC message: sending on a full channel") {
          ++refused;
        } else {
          ++unexpected;
        }
      }
      ++finished;
    });
  }
  go.store(true);
  rt.block_on([&]() -> Awaitable<void> {
    // Shut down while the flood runs (or once it is over, if a loaded machine
    // let the flooders through with fewer messages taken).
    while (accepted.load() < 200 && finished.load() < 4) {
      auto pause = yield_now();
      co_await std::move(pause);
    }
    auto first_down = processor->shutdown();
    co_await std::move(first_down);
    auto second_down = second->shutdown();
    co_await std::move(second_down);
  }());
  for (auto& f : flooders) f.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(accepted.load() + refused.load(), 4 * 3000);
  std::lock_guard lock(handlers->mutex);
  EXPECT_EQ(int(handlers->seen.size()), accepted.load());
}

// Remote input is never this node's own fault: the seed inputs of the
// coders' fuzz targets, as bodies and as operations of unsigned bodies, and
// byte-flipped copies, leave no error line.
TEST_F(RpcProcessorTest, FuzzCorporaLeaveNoErrorLine) {
  processor = make();
  std::vector<std::vector<uint8_t>> inputs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(source_dir() / "lumerk_core/rpc_processor")) {
    if (!entry.is_regular_file() || entry.path().parent_path().parent_path().filename() != "corpus") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    inputs.push_back(bytes);
    const SignedOperation as_operation(std::make_shared<const std::vector<uint8_t>>(bytes), std::nullopt);
    inputs.push_back(ok(encode_signed_operation_bytes(as_operation)));
  }
  ASSERT_GT(inputs.size(), 20u);
  std::mt19937 flips(7);
  const std::size_t seeds = inputs.size();
  for (std::size_t i = 0; i < seeds; ++i) {
    for (int n = 0; n < 8; ++n) {
      std::vector<uint8_t> copy = inputs[i];
      if (copy.empty()) continue;
      copy[flips() % copy.size()] ^= uint8_t(1u << (flips() % 8));
      inputs.push_back(std::move(copy));
    }
  }
  log::ScopedCapture capture;
  for (const auto& input : inputs) {
    (void)process(*processor, received(node_id(0x41), input));
    (void)process(*processor, routed(input));
  }
  const auto errors = capture->matching(log::Level::Error);
  EXPECT_TRUE(errors.empty()) << errors.front().message;
}

}  // namespace
}  // namespace lumerk::rpc_processor_test

namespace lumerk::rpc_processor_test {
namespace {

Flow reply_test_flow(ProtocolType protocol, const char* address = "192.0.2.7:5150") {
  return Flow{PeerAddress{protocol, SocketAddress::parse(address).value()}, std::nullopt};
}

SendDataResult sent_on(std::optional<Flow> flow) {
  SendDataResult r{NetworkResult<UniqueFlow>::timeout(), NodeContactMethodResult::resolved(ContactMethod::Existing{})};
  if (flow) r.network_result = NetworkResult<UniqueFlow>::ok(UniqueFlow{*flow, std::nullopt});
  return r;
}

RouteId reply_test_set_id() { return RouteId(kCryptoKindLMK0, BareRouteId(std::vector<uint8_t>(32, 0))); }

PublicKey route_key(uint8_t fill, CryptoKind kind = kCryptoKindLMK0) {
  return PublicKey(kind, BarePublicKey(std::vector<uint8_t>(32, fill)));
}

class LostAnswersDouble final : public RPCLostAnswers {
 public:
  Awaitable<void> process_lost_answer(const WaitableReplyContext&) override {
    ++calls;
    co_return;
  }
  std::atomic<int> calls{0};
};

class ReplyRouteStatsDouble final : public RPCReplyRouteStats {
 public:
  void record_per_route_answer(const RemoteRouteRef& remote, const PublicKey& our_route, TimestampDuration latency,
                               uint64_t) override {
    calls.push_back("per_route " + remote.route_key.to_string() + " " + our_route.to_string() + " " +
                    std::to_string(latency));
  }
  void record_destination_route_answer(const WaitableReplyContext&, const PublicKey& our_route, Timestamp,
                                       uint64_t) override {
    calls.push_back("destination " + our_route.to_string());
  }
  TimestampDuration record_route_set_answer(const AllocatedRouteRef& route, std::optional<SequenceOrdering> ordering,
                                            Timestamp, uint64_t) override {
    calls.push_back("set_answer " + route.route_key.to_string() + " " +
                    (ordering ? (*ordering == SequenceOrdering::Ordered ? "ordered" : "unordered") : "none"));
    return set_average_latency;
  }
  void record_route_set_latency(const AllocatedRouteRef& route, TimestampDuration latency) override {
    calls.push_back("set_latency " + route.route_key.to_string() + " " + std::to_string(latency));
  }
  void record_remote_route_answer(const RemoteRouteRef&, std::optional<SequenceOrdering>, Timestamp, uint64_t,
                                  TimestampDuration sample) override {
    calls.push_back("remote_answer " + std::to_string(sample));
  }
  Result<void, std::string> mark_remote_route_seen_our_node_info(const RemoteRouteRef&) override {
    if (mark_refusal) return err(*mark_refusal);
    return {};
  }
  void record_route_set_lost_answer(const AllocatedRouteRef& route, SequenceOrdering ordering,
                                    const PublicKey& target) override {
    calls.push_back("set_lost " + route.route_key.to_string() + " " + std::string(to_string(ordering)) + " " +
                    target.to_string());
  }
  void record_remote_route_lost_answer(const RemoteRouteRef& remote, SequenceOrdering ordering,
                                       const PublicKey& target) override {
    calls.push_back("remote_lost " + remote.route_key.to_string() + " " + std::string(to_string(ordering)) + " " +
                    target.to_string());
  }
  std::vector<std::string> calls;
  TimestampDuration set_average_latency = 0;
  std::optional<std::string> mark_refusal;
};

class RpcReplyWaitTest : public RpcProcessorTest {
 protected:
  std::unique_ptr<RPCProcessor> make_with(std::shared_ptr<RPCLostAnswers> lost,
                                          std::shared_ptr<RPCReplyRouteStats> routes = nullptr) {
    LumerkConfigInternalRPC two;
    two.concurrency = 2;
    return std::make_unique<RPCProcessor>(
        RPCProcessorDeps{registry, rpc_routing, network, handlers, nullptr, std::move(routes), std::move(lost)}, two,
        1);
  }
  WaitableReplyContext context(std::optional<Flow> flow, uint64_t timeout_us = 5'000'000) const {
    WaitableReplyContext c;
    c.timeout_us = timeout_us;
    c.send_ts = 1000;
    c.send_data_result = sent_on(std::move(flow));
    c.node_ref = target;
    return c;
  }
  MessageHeader header_of(RPCMessageHeaderDetail detail) const { return MessageHeader{1, 48, std::move(detail)}; }
  RPCMessageHeaderDetailDirect direct_detail() const {
    return RPCMessageHeaderDetailDirect{envelope_from(node_id(0x61)), FilteredNetworkNodeRef{}, Flow{},
                                        RoutingDomain::PublicInternet};
  }
  RPCMessageHeaderDetail safety_routed() const {
    return RPCMessageHeaderDetail{
        RPCMessageHeaderDetailSafetyRouted{direct_detail(), route_key(0x70), Sequencing::PreferOrdered, 3}};
  }
  RPCMessageHeaderDetail private_routed(const PublicKey& over) const {
    return RPCMessageHeaderDetail{
        RPCMessageHeaderDetailPrivateRouted{direct_detail(), route_key(0x70), over, SafetySpec{}, 3}};
  }
  std::size_t lines_starting(log::ScopedCapture& capture, const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : capture->records()) n += r.message.starts_with(prefix);
    return n;
  }

  std::shared_ptr<NodeRefDouble> target = std::make_shared<NodeRefDouble>(node_id(0x60));
};

// An answered question: Value with its latency, the node credited with the
// flow's transport, the detector told in the node's best domain.
TEST_F(RpcReplyWaitTest, AnAnsweredQuestionIsCredited) {
  auto lost = std::make_shared<LostAnswersDouble>();
  processor = make_with(lost);
  auto ticket = processor->waiting_rpc_table().add_op_waiter(77, nullptr);
  ASSERT_TRUE(processor->waiting_rpc_table().complete_op_waiter(
      77, RPCMessage{header_of(RPCMessageHeaderDetail{direct_detail()}), status_a(77), std::nullopt, nullptr}));
  auto outcome = rt.block_on([&]() -> Awaitable<RPCResult<WaitOutcome<RPCMessage>>> {
    EXPECT_TRUE(processor->startup());
    auto waiting = processor->wait_for_reply(
        WaitableReply{context(reply_test_flow(ProtocolType::TCP, "[2001:db8::7]:5150")), std::move(ticket)}, "StatusQ");
    auto r = co_await std::move(waiting);
    auto stopping = processor->shutdown();
    co_await std::move(stopping);
    co_return r;
  }());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_TRUE(outcome->as_value());
  EXPECT_EQ(outcome->as_value()->result.operation.op_id(), 77u);
  const auto answers = target->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].send_ts, 1000u);
  EXPECT_EQ(answers[0].bytes, 48u);
  EXPECT_EQ(answers[0].address_type, AddressType::IPV6);
  EXPECT_EQ(answers[0].protocol_type, ProtocolType::TCP);
  EXPECT_EQ(network->answered_in, std::vector<RoutingDomain>{RoutingDomain::PublicInternet});
  EXPECT_EQ(lost->calls.load(), 0);

  // A node without a best domain: no detector report; no flow: no node
  // statistics.
  target->domain.reset();
  processor->record_answer_result(2000, 10, context(std::nullopt));
  EXPECT_EQ(network->answered_in.size(), 1u);
  EXPECT_EQ(target->answers().size(), 1u);
}

// Unanswered questions on the manual clock: the loss line with the flow or
// "flow=<none>", and the accounting once each, also when the caller gave
// up after sending; shut-down returns only once that wait ended.
TEST_F(RpcReplyWaitTest, AnUnansweredQuestionIsLostAndAccounted) {
  testing::ScopedManualClock clock;
  Runtime simulated(1, 1, clock->gated_auto_advance());
  auto lost = std::make_shared<LostAnswersDouble>();
  processor = make_with(lost);
  log::ScopedCapture capture;
  const Flow udp = reply_test_flow(ProtocolType::UDP);
  bool caller_gave_up = false;
  simulated.block_on([&]() -> Awaitable<void> {
    EXPECT_TRUE(processor->startup());
    auto with_flow = processor->wait_for_reply(
        WaitableReply{context(udp), processor->waiting_rpc_table().add_op_waiter(11, nullptr)}, "StatusQ(a)");
    auto r1 = co_await std::move(with_flow);
    EXPECT_TRUE(r1 && r1->timed_out());
    auto without_flow = processor->wait_for_reply(
        WaitableReply{context(std::nullopt), processor->waiting_rpc_table().add_op_waiter(12, nullptr)}, "StatusQ(b)");
    auto r2 = co_await std::move(without_flow);
    EXPECT_TRUE(r2 && r2->timed_out());
    EXPECT_EQ(lost->calls.load(), 2);

    // The caller stops waiting after 10 ms of the 5 s.
    auto given_up = timeout(
        10, processor->wait_for_reply(
                WaitableReply{context(udp), processor->waiting_rpc_table().add_op_waiter(13, nullptr)}, "StatusQ(c)"));
    auto r3 = co_await std::move(given_up);
    caller_gave_up = !r3;
    auto stopping = processor->shutdown();
    co_await std::move(stopping);
  }());
  EXPECT_TRUE(caller_gave_up);
  EXPECT_EQ(lost->calls.load(), 3);
  std::vector<std::string> lines;
  for (const auto& r : capture->records())
    if (r.message.starts_with("RPC Lost (id=")) lines.push_back(r.message);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "RPC Lost (id=11 StatusQ(a) Timeout): flow=" + flow_text(udp, true),
                       "RPC Lost (id=12 StatusQ(b) Timeout): flow=<none>",
                       "RPC Lost (id=13 StatusQ(c) Timeout): flow=" + flow_text(udp, true),
                   }));
  EXPECT_EQ(processor->waiting_rpc_table().size(), 0u);
}

// The direct lost-answer steps: who is charged, and the node's flows
// forgotten in every case.
TEST_F(RpcReplyWaitTest, DirectLostAnswers) {
  testing::ScopedManualClock clock;
  const Timestamp now = raw_timestamp();
  struct Case {
    const char* name;
    bool flow;
    bool offline;
    std::optional<TimestampDuration> back_online_ago;
    std::optional<TimestampDuration> seen_before_back;  // last seen this long before
    bool reliable;
    bool has_domain;
    bool detector_told;
    bool charged;
  };
  const std::vector<Case> cases = {
      {"charged", true, false, std::nullopt, std::nullopt, true, true, true, true},
      {"spared", true, false, 100'000'000, 1, true, true, true, false},
      {"offline period too old", true, false, 121'000'000, 1, true, true, true, true},
      {"unreliable", true, false, 100'000'000, 1, false, true, true, true},
      {"seen after the return", true, false, 100'000'000, std::nullopt, true, true, true, true},
      {"offline", true, true, std::nullopt, std::nullopt, false, true, true, false},
      {"no flow", false, false, std::nullopt, std::nullopt, false, true, false, false},
      {"no domain", true, false, std::nullopt, std::nullopt, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hooks = std::make_shared<NetworkHooksDouble>();
    hooks->offline = c.offline;
    if (c.back_online_ago) hooks->back_online = now - *c.back_online_ago;
    auto node = std::make_shared<NodeRefDouble>(node_id(0x62));
    if (!c.has_domain) node->domain.reset();
    node->reliable = c.reliable;
    if (c.back_online_ago) node->last_seen = c.seen_before_back ? *hooks->back_online - *c.seen_before_back : now;
    WaitableReplyContext ctx;
    ctx.send_ts = 5;
    ctx.node_ref = node;
    ctx.send_data_result = sent_on(c.flow ? std::optional(reply_test_flow(ProtocolType::WS)) : std::nullopt);
    rt.block_on(direct_lost_answers(hooks)->process_lost_answer(ctx));
    if (c.detector_told) {
      ASSERT_EQ(hooks->lost.size(), 1u);
      EXPECT_EQ(hooks->lost[0].first, RoutingDomain::PublicInternet);
      EXPECT_EQ(hooks->lost[0].second, std::vector<NodeId>{node_id(0x62)});
    } else {
      EXPECT_TRUE(hooks->lost.empty());
    }
    EXPECT_EQ(node->lost().size(), c.charged ? 1u : 0u);
    if (c.charged) {
      EXPECT_EQ(node->lost()[0], std::make_pair(AddressType::IPV4, ProtocolType::WS));
    }
    EXPECT_EQ(node->flows_cleared(), 1);
  }
}

TEST_F(RpcReplyWaitTest, TheReplyRouteCheck) {
  processor = make_with(std::make_shared<LostAnswersDouble>());
  const PublicKey our_key = route_key(0x80);
  rpc_routing->own_key = our_key;
  const auto check = [&](RPCMessageHeaderDetail detail, std::optional<PublicKey> reply) -> std::string {
    WaitableReplyContext ctx = context(std::nullopt);
    if (reply) ctx.opt_reply_private_route_ref = AllocatedRouteRef{reply_test_set_id(), *reply, nullptr};
    auto r = processor->check_reply_route(header_of(std::move(detail)), ctx);
    return r ? "ok" : r.error().to_string();
  };
  const auto refused = [&](const std::string& text) { return RPCError::protocol(text).to_string(); };
  EXPECT_EQ(check(RPCMessageHeaderDetail{direct_detail()}, std::nullopt), "ok");
  EXPECT_EQ(check(RPCMessageHeaderDetail{direct_detail()}, our_key),
            refused("should have received reply over private route or stub"));
  EXPECT_EQ(check(safety_routed(), our_key), "ok");  // a stub: it ends at us
  EXPECT_EQ(check(safety_routed(), route_key(0x81)), refused("should have received reply from safety route to a stub"));
  EXPECT_EQ(check(private_routed(route_key(0x81)), route_key(0x81)), "ok");
  EXPECT_EQ(check(private_routed(route_key(0x82)), route_key(0x81)),
            refused("received reply over the wrong private route"));
  EXPECT_EQ(check(private_routed(route_key(0x82)), std::nullopt), "ok");

  // A refused answer was credited first, and is no loss.
  auto lost = std::make_shared<LostAnswersDouble>();
  auto routes = std::make_shared<ReplyRouteStatsDouble>();
  processor = make_with(lost, routes);
  log::ScopedCapture capture;
  auto ticket = processor->waiting_rpc_table().add_op_waiter(90, nullptr);
  ASSERT_TRUE(processor->waiting_rpc_table().complete_op_waiter(
      90, RPCMessage{header_of(RPCMessageHeaderDetail{direct_detail()}), status_a(90), std::nullopt, nullptr}));
  WaitableReplyContext ctx = context(reply_test_flow(ProtocolType::UDP));
  ctx.opt_reply_private_route_ref = AllocatedRouteRef{reply_test_set_id(), route_key(0x81), nullptr};
  auto r = rt.block_on([&]() -> Awaitable<RPCResult<WaitOutcome<RPCMessage>>> {
    EXPECT_TRUE(processor->startup());
    auto waiting = processor->wait_for_reply(WaitableReply{ctx, std::move(ticket)}, "StatusQ");
    auto result = co_await std::move(waiting);
    auto stopping = processor->shutdown();
    co_await std::move(stopping);
    co_return result;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), refused("should have received reply over private route or stub"));
  EXPECT_FALSE(routes->calls.empty());
  EXPECT_EQ(lost->calls.load(), 0);
  EXPECT_EQ(lines_starting(capture, "RPC Lost"), 0u);
}

// The route branches of a lost answer: each route charged once in the
// flow's ordering under the destination's key (a reply route that is the
// safety route's set once only), nothing without a flow, nothing while
// offline.
TEST_F(RpcReplyWaitTest, RouteBranchesOfALostAnswer) {
  auto routes = std::make_shared<ReplyRouteStatsDouble>();
  auto hooks = std::make_shared<NetworkHooksDouble>();
  const PublicKey safety = route_key(0x91);
  const PublicKey reply = route_key(0x92);
  const PublicKey remote = route_key(0x93);
  const std::string s = safety.to_string(), p = reply.to_string(), m = remote.to_string();
  auto route = std::make_shared<PrivateRoute>(PrivateRoute{remote, PrivateRouteHops{PrivateRouteHops::Empty{}}});
  const auto lose = [&](std::optional<Flow> flow, std::optional<PublicKey> sr, std::optional<PublicKey> rr,
                        std::optional<PublicKey> pr) {
    routes->calls.clear();
    hooks->lost.clear();
    WaitableReplyContext ctx = context(std::move(flow));
    ctx.destination = Destination::private_route(route, SafetySelection::safe(SafetySpec{}));
    if (sr) ctx.opt_safety_route_ref = AllocatedRouteRef{reply_test_set_id(), *sr, nullptr};
    if (rr) ctx.opt_remote_private_route_ref = RemoteRouteRef{reply_test_set_id(), *rr, nullptr};
    if (pr) ctx.opt_reply_private_route_ref = AllocatedRouteRef{reply_test_set_id(), *pr, nullptr};
    rt.block_on(lost_answers(hooks, routes, {})->process_lost_answer(ctx));
    return routes->calls;
  };
  using Calls = std::vector<std::string>;
  EXPECT_EQ(lose(reply_test_flow(ProtocolType::UDP), safety, remote, safety),
            (Calls{"set_lost " + s + " Unordered " + m, "remote_lost " + m + " Unordered " + m}));
  ASSERT_EQ(hooks->lost.size(), 1u);
  EXPECT_EQ(hooks->lost[0].first, RoutingDomain::PublicInternet);
  EXPECT_EQ(lose(reply_test_flow(ProtocolType::TCP), safety, remote, reply),
            (Calls{"set_lost " + s + " Ordered " + m, "remote_lost " + m + " Ordered " + m,
                   "set_lost " + p + " Ordered " + m}));
  EXPECT_EQ(lose(reply_test_flow(ProtocolType::WS), std::nullopt, remote, reply),
            (Calls{"remote_lost " + m + " Ordered " + m, "set_lost " + p + " Ordered " + m}));
  // Without a flow: no ordering, nothing charged and the detector not told.
  EXPECT_EQ(lose(std::nullopt, safety, remote, std::nullopt), Calls{});
  EXPECT_TRUE(hooks->lost.empty());
  // Offline: the detector is told, no route is blamed.
  hooks->offline = true;
  EXPECT_EQ(lose(reply_test_flow(ProtocolType::UDP), safety, remote, reply), Calls{});
  EXPECT_EQ(hooks->lost.size(), 1u);
}

// The route branches of an answer's crediting.
TEST_F(RpcReplyWaitTest, RouteBranchesOfAnAnswer) {
  auto routes = std::make_shared<ReplyRouteStatsDouble>();
  processor = make_with(std::make_shared<LostAnswersDouble>(), routes);
  const PublicKey safety = route_key(0x91);
  const PublicKey reply = route_key(0x92);
  const PublicKey remote = route_key(0x93);
  const std::string s = safety.to_string(), p = reply.to_string(), m = remote.to_string();
  const auto credit = [&](std::optional<Flow> flow, std::optional<PublicKey> sr, std::optional<PublicKey> rr,
                          std::optional<PublicKey> pr, Timestamp recv_ts = 1400) {
    routes->calls.clear();
    WaitableReplyContext ctx = context(std::move(flow));
    if (sr) ctx.opt_safety_route_ref = AllocatedRouteRef{reply_test_set_id(), *sr, nullptr};
    if (rr) ctx.opt_remote_private_route_ref = RemoteRouteRef{reply_test_set_id(), *rr, nullptr};
    if (pr) ctx.opt_reply_private_route_ref = AllocatedRouteRef{reply_test_set_id(), *pr, nullptr};
    processor->record_answer_result(recv_ts, 20, ctx);
    return routes->calls;
  };
  using Calls = std::vector<std::string>;
  // The reply route is the safety route: credited once.
  EXPECT_EQ(credit(reply_test_flow(ProtocolType::UDP), safety, std::nullopt, safety),
            (Calls{"destination " + s, "set_answer " + s + " unordered", "set_latency " + s + " 200"}));
  EXPECT_EQ(credit(reply_test_flow(ProtocolType::TCP), safety, std::nullopt, reply),
            (Calls{"destination " + p, "set_answer " + s + " ordered", "set_answer " + p + " ordered",
                   "set_latency " + s + " 200", "set_latency " + p + " 200"}));
  EXPECT_EQ(credit(reply_test_flow(ProtocolType::WS), safety, std::nullopt, std::nullopt),
            (Calls{"destination " + s, "set_answer " + s + " ordered", "set_latency " + s + " 200"}));
  // No flow: no ordering, the latency still recorded.
  EXPECT_EQ(credit(std::nullopt, safety, std::nullopt, std::nullopt),
            (Calls{"destination " + s, "set_answer " + s + " none", "set_latency " + s + " 200"}));
  // A remote route: its sample is the latency less our routes' averages,
  // never below 0.
  routes->set_average_latency = 150;
  EXPECT_EQ(credit(reply_test_flow(ProtocolType::UDP), safety, remote, std::nullopt),
            (Calls{"per_route " + m + " " + s + " 400", "set_answer " + s + " unordered", "remote_answer 250"}));
  EXPECT_EQ(credit(reply_test_flow(ProtocolType::UDP), safety, remote, reply),
            (Calls{"per_route " + m + " " + p + " 400", "set_answer " + s + " unordered",
                   "set_answer " + p + " unordered", "remote_answer 100"}));
  routes->set_average_latency = 1000;
  EXPECT_EQ(credit(reply_test_flow(ProtocolType::UDP), safety, remote, std::nullopt).back(), "remote_answer 0");
  // A remote route alone, and its failed bookkeeping.
  routes->mark_refusal = "no published peer info";
  log::ScopedCapture capture;
  EXPECT_EQ(credit(std::nullopt, std::nullopt, remote, std::nullopt), (Calls{"remote_answer 400"}));
  EXPECT_EQ(lines_starting(capture, "private route missing: no published peer info"), 1u);
  // Routed questions report in PublicInternet, whatever the node's domain.
  target->domain.reset();
  network->answered_in.clear();
  credit(std::nullopt, safety, std::nullopt, std::nullopt);
  EXPECT_EQ(network->answered_in, std::vector<RoutingDomain>{RoutingDomain::PublicInternet});
  EXPECT_TRUE(target->answers().empty());
}

TEST(SendDataResultTransport, ByFlowThenContactMethod) {
  const auto di = [](const char* text) { return DialInfo::udp(SocketAddress::parse(text).value()); };
  const DialInfo direct_udp4 = di("192.0.2.1:5150");
  const DialInfo relay_tcp6 = DialInfo::tcp(SocketAddress::parse("[2001:db8::9]:5150").value());
  const DialInfo punch_udp4 = di("192.0.2.2:5150");
  const Flow ws6 = reply_test_flow(ProtocolType::WS, "[2001:db8::1]:5150");
  struct Case {
    const char* name;
    NodeContactMethodResult method;
    std::optional<Flow> flow;
    std::optional<TransportKey> transport;
    std::optional<DialInfo> direct_target;
  };
  const TransportKey tcp6{ProtocolType::TCP, AddressType::IPV6};
  const TransportKey udp4{ProtocolType::UDP, AddressType::IPV4};
  const TransportKey ws6_key{ProtocolType::WS, AddressType::IPV6};
  const std::vector<Case> cases = {
      {"flow wins over the method", NodeContactMethodResult::resolved(ContactMethod::Direct{direct_udp4}), ws6, ws6_key,
       direct_udp4},
      {"existing, no flow", NodeContactMethodResult::resolved(ContactMethod::Existing{}), std::nullopt, std::nullopt,
       std::nullopt},
      {"existing with a flow", NodeContactMethodResult::resolved(ContactMethod::Existing{}), ws6, ws6_key,
       std::nullopt},
      {"unresolved", NodeContactMethodResult::no_contact_method(), std::nullopt, std::nullopt, std::nullopt},
      {"punished", NodeContactMethodResult::punished(), std::nullopt, std::nullopt, std::nullopt},
      {"direct", NodeContactMethodResult::resolved(ContactMethod::Direct{direct_udp4}), std::nullopt, udp4,
       direct_udp4},
      {"signal reverse", NodeContactMethodResult::resolved(ContactMethod::SignalReverse{relay_tcp6}), std::nullopt,
       tcp6, std::nullopt},
      {"hole punch: the relay's",
       NodeContactMethodResult::resolved(ContactMethod::SignalHolePunch{relay_tcp6, punch_udp4, punch_udp4}),
       std::nullopt, tcp6, std::nullopt},
      {"inbound relay", NodeContactMethodResult::resolved(ContactMethod::InboundRelay{relay_tcp6}), std::nullopt, tcp6,
       std::nullopt},
      {"outbound relay", NodeContactMethodResult::resolved(ContactMethod::OutboundRelay{relay_tcp6}), std::nullopt,
       tcp6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendDataResult r = sent_on(c.flow);
    r.node_contact_method_result = c.method;
    EXPECT_EQ(r.transport_type(), c.transport);
    EXPECT_EQ(r.direct_target_dial_info(), c.direct_target);
  }
}

TEST(WaitableReplyUnwrap, ValuesMoveOutFailuresPassOn) {
  EXPECT_TRUE(unwrap_waitable_reply(NetworkResult<std::unique_ptr<WaitableReply>>::timeout()).is_timeout());
  auto unavailable =
      unwrap_waitable_reply(NetworkResult<std::unique_ptr<WaitableReply>>::service_unavailable("no route"));
  ASSERT_TRUE(unavailable.service_unavailable_text());
  EXPECT_EQ(*unavailable.service_unavailable_text(), "no route");
  auto invalid = unwrap_waitable_reply(NetworkResult<std::unique_ptr<WaitableReply>>::invalid_message("bad"));
  ASSERT_TRUE(invalid.invalid_message_text());
  EXPECT_EQ(*invalid.invalid_message_text(), "bad");
}

}  // namespace
}  // namespace lumerk::rpc_processor_test
