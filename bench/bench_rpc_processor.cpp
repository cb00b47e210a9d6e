// The RPC processor's handling of a received StatusQ (a no-op handler)
// beside the decode alone of the same message, in the same run.
//
// BM_ProcessStatusQ runs process_rpc_message on a signed StatusQ from a
// known sender: the decode (read, signature check on the CPU pool,
// operation decode), the sender look-up and seen timestamp, the statistics,
// the dispatch to the handler and the per-kind latency. BM_DecodeStatusQ
// runs decode_rpc_operation on the same message. BM_ProcessOverDecode
// alternates a batch of each inside every iteration and reports the ratio
// of their wall times (target: at most 1.3), so a drift of the machine's
// speed falls on both sides alike. Items per second are per core: one
// runtime thread drives each.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/tests/routing_table_double.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/runtime.h"

namespace bench_rpc_processor {

using namespace lumerk;

class BenchNodeRef final : public RPCNodeRef {
 public:
  explicit BenchNodeRef(NodeId id) : id_(std::move(id)) {}
  NodeId best_node_id() const override { return id_; }
  std::optional<RoutingDomain> best_routing_domain() const override { return RoutingDomain::PublicInternet; }
  std::optional<Timestamp> set_seen_our_node_info_ts(RoutingDomain, Timestamp) const override { return std::nullopt; }
  void stats_question_rcvd(Timestamp, uint64_t, AddressType, ProtocolType) const override {}
  void stats_answer_rcvd(Timestamp, Timestamp, uint64_t, AddressType, ProtocolType) const override {}
  std::string to_string() const override { return id_.to_string(); }
  void stats_question_lost(AddressType, ProtocolType, Timestamp) const override {}
  std::optional<Timestamp> last_seen_ts() const override { return std::nullopt; }
  bool is_reliable(Timestamp) const override { return false; }
  void clear_last_flows() const override {}

 private:
  NodeId id_;
};

class BenchRouting final : public RPCRoutingTable {
 public:
  explicit BenchRouting(NodeId id) : ref_(std::make_shared<BenchNodeRef>(std::move(id))) {}
  Result<std::optional<RPCNodeRefPtr>, std::string> lookup_node_ref(const NodeId&) override {
    return std::optional<RPCNodeRefPtr>(ref_);
  }
  Result<RPCNodeRefPtr, std::string> register_node_with_peer_info(SharedPeerInfo, bool) override { return ref_; }
  std::optional<PublicKey> own_public_key(CryptoKind) const override { return std::nullopt; }

 private:
  RPCNodeRefPtr ref_;
};

class BenchHooks final : public RPCNetworkHooks {
 public:
  void punish_node_id(const NodeId&, PunishmentReason) override {}
  void question_received(RoutingDomain) override {}
  void answer_received(RoutingDomain) override {}
  void record_lost_answer(RoutingDomain, std::vector<NodeId>, Timestamp, const Flow&) override {}
  bool is_offline(RoutingDomain) const override { return false; }
  std::optional<Timestamp> recent_online_ts(RoutingDomain) const override { return std::nullopt; }
};

class NoOpHandlers final : public RPCOperationHandlers {
 public:
  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage) override { co_return NetworkResult<void>::ok(); }
};

struct StatusQWorld {
  StatusQWorld() {
    crypto = Crypto::create_registered(registry);
    const CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
    const KeyPair own = cs->generate_keypair();
    const KeyPair sender = cs->generate_keypair();
    auto table = std::make_shared<lumerk::testing::RoutingTableDouble>();
    table->own_keys.typed_group_add(key_pair_public(own));
    registry->register_component<PeerInfoRoutingTable>(table);
    sender_id = NodeId(kCryptoKindLMK0, BareNodeId(key_pair_public(sender).bytes()));
    const NodeId own_id(kCryptoKindLMK0, BareNodeId(key_pair_public(own).bytes()));
    processor = std::make_unique<RPCProcessor>(
        RPCProcessorDeps{registry, std::make_shared<BenchRouting>(sender_id), std::make_shared<BenchHooks>(),
                         std::make_shared<NoOpHandlers>(), nullptr},
        LumerkConfigInternalRPC{}, 1);
    const RPCOperation question(
        7, SenderPeerInfo{nullptr, 5},
        RPCOperationKind::question(
            RPCQuestion(RespondTo::sender(), RPCQuestionDetail{*RPCOperationStatusQ::create(std::nullopt)})));
    const auto signed_op =
        rt.block_on(SignedOperation::sign(question, OperationSigner{sender, key_pair_public(own)}, *crypto));
    body = make_shared_bytes(*encode_signed_operation_bytes(*signed_op));
    envelope.emplace(*EnvelopeENV0::create(*crypto, kCryptoKindLMK0, 1000, cs->random_nonce(), sender_id, own_id));
  }
  ~StatusQWorld() {
    processor.reset();
    registry->release_all();
  }

  ReceivedRPCMessage message() const {
    return ReceivedRPCMessage{MessageHeader{1,
                                            body->size(),
                                            {RPCMessageHeaderDetailDirect{*envelope, FilteredNetworkNodeRef{}, Flow{},
                                                                          RoutingDomain::PublicInternet}}},
                              body};
  }

  Runtime rt{1};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto;
  NodeId sender_id{kCryptoKindLMK0, BareNodeId(std::vector<uint8_t>(32))};
  std::unique_ptr<RPCProcessor> processor;
  RPCMessageData body;
  std::optional<EnvelopeENV0> envelope;
};

Awaitable<void> process_batch(StatusQWorld& w, int n) {
  for (int i = 0; i < n; ++i) {
    auto processing = w.processor->process_rpc_message(w.message());
    auto outcome = co_await std::move(processing);
    benchmark::DoNotOptimize(outcome);
  }
}

Awaitable<void> decode_batch(StatusQWorld& w, int n) {
  const QuestionContextLookup lookup = [](uint64_t id) -> RPCResult<SharedValidateContext> {
    return err(RPCError::ignore("Missing operation id getting op context: id=" + std::to_string(id)));
  };
  for (int i = 0; i < n; ++i) {
    const ReceivedRPCMessage message = w.message();
    auto decoding = decode_rpc_operation(w.registry, message, lookup);
    auto decoded = co_await std::move(decoding);
    benchmark::DoNotOptimize(decoded);
  }
}

void BM_ProcessStatusQ(benchmark::State& state) {
  StatusQWorld w;
  for (auto _ : state) w.rt.block_on(process_batch(w, 64));
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_ProcessStatusQ)->UseRealTime();

void BM_DecodeStatusQ(benchmark::State& state) {
  StatusQWorld w;
  for (auto _ : state) w.rt.block_on(decode_batch(w, 64));
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_DecodeStatusQ)->UseRealTime();

void BM_ProcessOverDecode(benchmark::State& state) {
  StatusQWorld w;
  double process_s = 0;
  double decode_s = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    w.rt.block_on(process_batch(w, 32));
    const auto t1 = Clock::now();
    w.rt.block_on(decode_batch(w, 32));
    const auto t2 = Clock::now();
    process_s += std::chrono::duration<double>(t1 - t0).count();
    decode_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = decode_s > 0 ? process_s / decode_s : 0;
}
BENCHMARK(BM_ProcessOverDecode)->UseRealTime();

}  // namespace bench_rpc_processor
