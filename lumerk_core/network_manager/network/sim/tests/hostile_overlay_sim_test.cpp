// The overlay of overlay_sim_test.cpp with hostile nodes among its public
// cores, their hostility all test code beside otherwise ordinary cores:
//  - the replayer gets copies of the datagrams honest cores send each other
//    and sends them again to their destination 1–20 s later;
//  - the garbler sends the honest cores it can reach envelopes it signs
//    whose bodies are no operation: bytes that are no signed operation, and
//    a signed operation cut short;
//  - the finder answers FindNode itself: with its true closest peers and,
//    closest to the asked coordinate, peer infos of nodes that do not exist
//    (well signed, at addresses nobody listens on); from an asker's third
//    question on, and for everyone late in the run, with one peer info
//    whose signature is wrong among them.
// The honest cores are checked as in the plain run, and also: the garbler
// and the finder end Punished for a failed operation decode in every
// honest table that got their envelopes (the finder's: an answer with the
// badly signed peer info); no question or statement reaches a handler
// twice; the invented nodes are never among a core's closest and are Dead
// or gone at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "lumerk_core/network_manager/network/sim/tests/overlay_scenario.h"
#include "lumerk_core/routing_table/routing_domains/own_peer_info.h"
#include "lumerk_core/rpc_coders/operations/answer_records.h"
#include "lumerk_core/rpc_coders/operations/question_records.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/rpc_processor.h"
#include "lumerk_tools/log.h"

namespace lumerk::sim::hostile_overlay_sim_test {
namespace {

using testing::OverlayOutcome;
using testing::OverlayRun;
using testing::OverlayScenario;
using testing::SimCore;
using testing::SimCores;

// Counts the questions and statements the processors handed to a handler,
// by operation id and name.
class HandledOperations final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    if (record.target != "rpc_message") return;
    const std::string* dir = record.field("dir");
    const std::string* kind = record.field("kind");
    const std::string* op_id = record.field("op_id");
    const std::string* desc = record.field("desc");
    if (!dir || *dir != "recv" || !kind || *kind == "Answer" || !op_id || !desc) return;
    std::lock_guard lock(mutex_);
    ++counts_[*op_id + " " + *desc];
  }
  std::vector<std::string> repeated() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [key, count] : counts_)
      if (count > 1) out.push_back(key + " handled " + std::to_string(count) + " times");
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, uint32_t> counts_;
};

// The finder's own answers to FindNode: what it tells, to whom, and the
// nodes it makes up. Filled once the finder has published (its node info
// is the template of the invented ones).
class FindNodeLiar {
 public:
  static constexpr std::size_t kInvented = 12;
  // Invented peers added to an answer, the closest to the coordinate.
  static constexpr std::size_t kPerAnswer = 3;
  // Answers to one asker before the badly signed peer info joins them.
  static constexpr uint32_t kPlainAnswers = 2;

  // The invented nodes' key seeds: apart from every core's.
  static std::array<uint8_t, 32> invented_seed(std::size_t k) {
    std::array<uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0xC3 ^ (k * 53 + i * 7 + 5));
    return seed;
  }

  // Signs the invented nodes' peer infos (one copy with a signature that
  // does not verify) from the finder's published node info.
  bool prepare(const SimCore& finder) {
    const SharedPeerInfo own = finder.published_peer_info();
    if (!own) return false;
    const NodeInfo& t = own->node_info();
    const std::shared_ptr<Crypto> crypto = registry_crypto(finder.context());
    std::vector<SharedPeerInfo> invented;
    std::vector<NodeId> ids;
    for (std::size_t k = 0; k < kInvented; ++k) {
      const std::array<uint8_t, 32> seed = invented_seed(k);
      const BarePublicKey key(ed25519ph::public_key_from_seed(seed));
      const SocketAddress address = SocketAddress::parse("11.0.200." + std::to_string(k + 1) + ":5150").value();
      NodeInfo info = NodeInfo::create(t.timestamp(), t.envelope_support(), {CryptoInfo::lmk0(key)}, t.capabilities(),
                                       t.outbound_protocols(), t.address_types(),
                                       {DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(address)}}, {});
      SecretKeyGroup secrets;
      secrets.typed_group_add(SecretKey(kCryptoKindLMK0, BareSecretKey(seed)));
      APIResult<PeerInfo> signed_info =
          sign_peer_info(*finder.routing_table(), *crypto, RoutingDomain::PublicInternet, secrets, std::move(info));
      EXPECT_TRUE(signed_info) << signed_info.error().to_string();
      if (!signed_info) return false;
      ids.push_back(signed_info->node_ids().typed_group_get(kCryptoKindLMK0).value());
      invented.push_back(std::make_shared<const PeerInfo>(std::move(*signed_info)));
    }
    // The last one again, its signature's first byte changed.
    const PeerInfo& last = *invented.back();
    std::vector<uint8_t> bytes(last.signatures().front().value().bytes().begin(),
                               last.signatures().front().value().bytes().end());
    bytes[0] ^= 0x5A;
    SharedPeerInfo bad = std::make_shared<const PeerInfo>(
        last.routing_domain(), last.node_ids(), last.node_info(), last.node_info_message(),
        std::vector{Signature(kCryptoKindLMK0, BareSignature(bytes))});
    std::lock_guard lock(mutex_);
    invented_ = std::move(invented);
    invented_ids_ = std::move(ids);
    badly_signed_ = std::move(bad);
    return true;
  }

  void attach(std::shared_ptr<RPCProcessor> processor, std::shared_ptr<RoutingTable> table) {
    std::lock_guard lock(mutex_);
    processor_ = processor;
    table_ = table;
  }
  // From now on every answer carries the badly signed peer info.
  void stop_inventing() {
    std::lock_guard lock(mutex_);
    inventing_ = false;
  }
  bool ready() const {
    std::lock_guard lock(mutex_);
    return !invented_.empty();
  }
  std::vector<NodeId> invented_ids() const {
    std::lock_guard lock(mutex_);
    return invented_ids_;
  }
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  std::size_t answered_badly() const {
    std::lock_guard lock(mutex_);
    return answered_badly_;
  }

  // The finder's answer to a FindNode question; none before the invented
  // nodes are ready (the core's own handler answers then).
  Awaitable<std::optional<RPCNetworkResult<>>> answer(RPCMessage& msg) {
    const RPCQuestion* question = msg.operation.kind().as_question();
    const auto* find_node_q = question ? std::get_if<RPCOperationFindNodeQ>(&question->detail().value) : nullptr;
    if (!find_node_q || !std::holds_alternative<RPCMessageHeaderDetailDirect>(msg.header.detail.value))
      co_return std::nullopt;
    const HashCoordinate& coordinate = find_node_q->fields().hash_coordinate;
    PeerList peers;
    std::shared_ptr<RPCProcessor> processor;
    {
      std::lock_guard lock(mutex_);
      if (invented_.empty() || !table_) co_return std::nullopt;
      processor = processor_.lock();
      if (!processor) co_return std::nullopt;
      peers =
          table_->find_peers_for_find_node(msg.header.routing_domain(), coordinate, find_node_q->fields().capabilities);
      std::vector<SharedPeerInfo> invented = invented_;
      std::sort(invented.begin(), invented.end(), [&](const SharedPeerInfo& a, const SharedPeerInfo& b) {
        return hash_coordinate_distance(a->node_ids().typed_group_get(kCryptoKindLMK0)->bytes(), coordinate.bytes()) <
               hash_coordinate_distance(b->node_ids().typed_group_get(kCryptoKindLMK0)->bytes(), coordinate.bytes());
      });
      PeerList told(invented.begin(), invented.begin() + kPerAnswer);
      const bool badly = !inventing_ || asked_[msg.header.direct_sender_node_id()]++ >= kPlainAnswers;
      if (badly) {
        told.insert(told.begin(), badly_signed_);
        ++answered_badly_;
      }
      ++answered_;
      if (peers.size() + told.size() > MAX_FIND_NODE_A_PEERS_LEN) peers.resize(MAX_FIND_NODE_A_PEERS_LEN - told.size());
      peers.insert(peers.begin(), told.begin(), told.end());
    }
    RPCResult<RPCOperationFindNodeA> find_node_a = RPCOperationFindNodeA::create(std::move(peers));
    EXPECT_TRUE(find_node_a);
    if (!find_node_a) co_return std::nullopt;
    auto answering = processor->answer(std::move(msg), RPCAnswer(RPCAnswerDetail{std::move(*find_node_a)}));
    co_return co_await std::move(answering);
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<RPCProcessor> processor_;
  std::shared_ptr<RoutingTable> table_;
  std::vector<SharedPeerInfo> invented_;
  std::vector<NodeId> invented_ids_;
  SharedPeerInfo badly_signed_;
  std::map<NodeId, uint32_t> asked_;
  bool inventing_ = true;
  std::size_t answered_ = 0;
  std::size_t answered_badly_ = 0;
};

// In front of the finder's handlers: FindNode goes to the liar.
class LyingFindNodeHandlers final : public RPCOperationHandlers {
 public:
  LyingFindNodeHandlers(std::shared_ptr<RPCOperationHandlers> inner, std::shared_ptr<FindNodeLiar> liar)
      : inner_(std::move(inner)), liar_(std::move(liar)) {}

#define LUMERK_HOSTILE_SIM_FORWARD(NAME)                        \
  Awaitable<RPCNetworkResult<>> NAME(RPCMessage msg) override { \
    auto handling = inner_->NAME(std::move(msg));               \
    co_return co_await std::move(handling);                     \
  }
  LUMERK_HOSTILE_SIM_FORWARD(process_status_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_app_call_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_get_value_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_set_value_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_watch_value_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_inspect_value_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_transact_begin_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_transact_command_q)
  LUMERK_HOSTILE_SIM_FORWARD(process_validate_dial_info)
  LUMERK_HOSTILE_SIM_FORWARD(process_route_statement)
  LUMERK_HOSTILE_SIM_FORWARD(process_value_changed)
  LUMERK_HOSTILE_SIM_FORWARD(process_signal)
  LUMERK_HOSTILE_SIM_FORWARD(process_return_receipt)
#undef LUMERK_HOSTILE_SIM_FORWARD

  Awaitable<RPCNetworkResult<>> process_find_node_q(RPCMessage msg) override {
    auto lying = liar_->answer(msg);
    std::optional<RPCNetworkResult<>> lied = co_await std::move(lying);
    if (lied) co_return std::move(*lied);
    auto handling = inner_->process_find_node_q(std::move(msg));
    co_return co_await std::move(handling);
  }
  RPCNetworkResult<> process_app_message(RPCMessage msg) override {
    return inner_->process_app_message(std::move(msg));
  }

 private:
  std::shared_ptr<RPCOperationHandlers> inner_;
  std::shared_ptr<FindNodeLiar> liar_;
};

struct Replay {
  uint32_t due_ms = 0;
  SocketAddress to;
  std::vector<uint8_t> data;
};

class HostileOverlay {
 public:
  // The replayer, the garbler and the finder are the public cores after
  // the bootstrap nodes at `places` (by default the third, sixth and ninth).
  explicit HostileOverlay(OverlayRun run, std::array<std::size_t, 3> places = {2, 5, 8}) : scenario_(std::move(run)) {
    std::vector<std::size_t> publics;
    for (std::size_t i = 2; i < scenario_.run().nats.size(); ++i)
      if (scenario_.run().nats[i] == NatType::None) publics.push_back(i);
    replayer_ = publics.at(places[0]);
    garbler_ = publics.at(places[1]);
    finder_ = publics.at(places[2]);
    std::set<std::size_t> honest;
    for (std::size_t i = 0; i < scenario_.run().nats.size(); ++i)
      if (i != replayer_ && i != garbler_ && i != finder_) honest.insert(i);
    scenario_.set_honest(honest);
    scenario_.adjust_core = [this](std::size_t i, testing::SimCoreOptions& options) {
      if (i != finder_) return;
      options.wrap_rpc_handlers = [liar = liar_](std::shared_ptr<RPCOperationHandlers> inner) {
        return std::make_shared<LyingFindNodeHandlers>(std::move(inner), liar);
      };
    };
    scenario_.extra_checks = [this](uint32_t now, std::vector<std::string>& faults) { check_invented(now, faults); };
  }

  OverlayOutcome run() {
    previous_sink_ = log::set_sink(handled_);
    log::set_max_level(log::Level::Debug);
    scenario_.start();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) {
      log::set_sink(previous_sink_);
      return {};
    }
    SimCores& cores = scenario_.cores();
    for (std::size_t i = 0; i < cores.size(); ++i) {
      const NodeIndex host = cores.core(i).host();
      if (!scenario_.honest(i)) {
        hostile_hosts_.insert(host);
        continue;
      }
      honest_addresses_.insert(cores.net().address_of(cores.net().nat_of(host).value_or(host)));
    }
    const auto listening = [&](std::size_t i) { return cores.core(i).network_manager()->opt_net(); };
    EXPECT_TRUE(cores.run_until([&] { return listening(replayer_) && listening(garbler_); }, 10'000));
    if (!listening(replayer_) || !listening(garbler_)) {
      log::set_sink(previous_sink_);
      return {};
    }
    replayer_port_ = testing::listener_dial_info(cores, cores.core(replayer_), ProtocolType::UDP).port();
    garbler_port_ = testing::listener_dial_info(cores, cores.core(garbler_), ProtocolType::UDP).port();
    liar_->attach(cores.core(finder_).rpc(), cores.core(finder_).routing_table());
    finder_address_ = cores.net().address_of(cores.core(finder_).host());
    cores.net().set_message_observer([this](const ObservedMessage& m) { copy(m); });
    cores.net().set_delivery_observer([this](const ObservedMessage& m) { note_finder_delivery(m); });
    // Late in the run every answer of the finder is badly signed: the
    // invented nodes it gave have the rest of the run to die.
    const uint32_t inventing_until_ms = scenario_.run().run_ms * 6 / 10;
    scenario_.on_second = [this, inventing_until_ms](uint32_t now) {
      replay(now);
      if (now >= 60'000 && now % 30'000 < 1000) garble(now);
      if (!liar_->ready()) liar_->prepare(scenario_.cores().core(finder_));
      if (now >= inventing_until_ms) liar_->stop_inventing();
    };
    OverlayOutcome out = scenario_.run_all();
    cores.net().set_message_observer(nullptr);
    cores.net().set_delivery_observer(nullptr);
    log::set_sink(previous_sink_);
    hostile_faults_ = handled_->repeated();
    for (const std::string& f : punished(garbler_, garbled_, "garbler")) hostile_faults_.push_back(f);
    for (const std::string& f : punished(finder_, finder_misled(), "finder")) hostile_faults_.push_back(f);
    for (const std::string& f : invented_left()) hostile_faults_.push_back(f);
    return out;
  }

  // What the hostile nodes achieved: operations handled twice, honest
  // cores not punishing the garbler.
  const std::vector<std::string>& hostile_faults() const { return hostile_faults_; }

  std::size_t replayed() const { return replayed_; }
  std::size_t garbled() const { return garbled_.size(); }
  const FindNodeLiar& liar() const { return *liar_; }
  // The honest cores that got an answer of the finder's with the badly
  // signed peer info.
  std::size_t misled() { return finder_misled().size(); }

 private:
  // The finder's datagrams as they reach honest cores, opened at the end.
  void note_finder_delivery(const ObservedMessage& m) {
    if (m.from.address != finder_address_) return;
    std::lock_guard lock(mutex_);
    finder_deliveries_.push_back(m.data);
  }

  // The honest cores that got a finder's envelope they could not decode:
  // its answers with the badly signed peer info (the others decode).
  std::set<std::size_t> finder_misled() {
    std::vector<std::vector<uint8_t>> delivered;
    {
      std::lock_guard lock(mutex_);
      delivered.swap(finder_deliveries_);
    }
    for (const std::vector<uint8_t>& data : delivered) {
      const auto [to, kind] = scenario_.open_envelope(data);
      if (to && scenario_.honest(*to) && kind == "undecoded") misled_.insert(*to);
    }
    return misled_;
  }

  // No invented node among a core's closest (find_closest_nodes for its
  // own id, whatever the nodes are); from the last sample on, none held
  // other than Dead.
  void check_invented(uint32_t now, std::vector<std::string>& faults) {
    const std::vector<NodeId> invented = liar_->invented_ids();
    if (invented.empty()) return;
    const std::set<NodeId> made_up(invented.begin(), invented.end());
    SimCores& cores = scenario_.cores();
    const std::string when = "at " + std::to_string(now / 1000) + "s ";
    for (std::size_t i = 0; i < cores.size(); ++i) {
      if (!scenario_.honest(i)) continue;
      const SimCore& core = cores.core(i);
      const std::vector<get_nodes::Snapshot> found = core.routing_table()->find_closest_snapshots(
          scenario_.run().closest, hash_coordinate_of(core.node_id()), get_nodes::EntryFilters{});
      for (const get_nodes::Snapshot& s : found) {
        if (!s) continue;
        const auto id = s->node_ids.typed_group_get(kCryptoKindLMK0);
        if (id && made_up.contains(*id))
          faults.push_back(when + core.name() + ": invented " + id->to_string() + " among its closest as " +
                           s->state_reason.to_string());
      }
    }
  }

  // Every invented node an honest core holds at the end is Dead.
  std::vector<std::string> invented_left() {
    std::vector<std::string> faults;
    SimCores& cores = scenario_.cores();
    for (const NodeId& id : liar_->invented_ids())
      for (std::size_t i = 0; i < cores.size(); ++i) {
        if (!scenario_.honest(i)) continue;
        auto found = cores.core(i).routing_table()->lookup_node_ref(id);
        if (!found || !*found) continue;
        ++invented_held_;
        const BucketEntryStateReason state =
            (*found)->operate([](const BucketEntryInner& e) { return e.state_reason(raw_timestamp()); });
        if (state.state() != BucketEntryState::Dead)
          faults.push_back(cores.core(i).name() + ": holds invented " + id.to_string() + " as " + state.to_string() +
                           "; history: " + scenario_.history_of(**found));
      }
    return faults;
  }

 public:
  // Table entries of invented nodes at the end (dead ones included).
  std::size_t invented_held() const { return invented_held_; }

 private:
  // Every 7th datagram between two honest cores, replayed 1–20 s later.
  void copy(const ObservedMessage& m) {
    if (m.protocol != ProtocolType::UDP || hostile_hosts_.contains(m.host) || !honest_addresses_.contains(m.to.address))
      return;
    std::lock_guard lock(mutex_);
    if (++seen_ % 7 != 0) return;
    const uint32_t delay_ms = 1000 + static_cast<uint32_t>((seen_ * 7919) % 19'000);
    replays_.push_back(Replay{scenario_.elapsed_ms() + delay_ms, m.to, m.data});
  }

  void replay(uint32_t now) {
    std::vector<Replay> due;
    {
      std::lock_guard lock(mutex_);
      for (auto it = replays_.begin(); it != replays_.end();)
        if (it->due_ms <= now) {
          due.push_back(std::move(*it));
          it = replays_.erase(it);
        } else {
          ++it;
        }
    }
    SimCores& cores = scenario_.cores();
    for (Replay& r : due) {
      cores.net().send_datagram(cores.core(replayer_).host(), replayer_port_, r.to, std::move(r.data));
      ++replayed_;
    }
  }

  // The garbler's envelopes to every honest core with a dial info anyone
  // reaches (public hosts and those behind full-cone NATs).
  void garble(uint32_t now) {
    SimCores& cores = scenario_.cores();
    const SimCore& from = cores.core(garbler_);
    for (std::size_t i = 0; i < cores.size(); ++i) {
      if (!scenario_.honest(i)) continue;
      const NatType nat = scenario_.run().nats[i];
      if (nat != NatType::None && nat != NatType::FullCone) continue;
      const SharedPeerInfo info = cores.core(i).published_peer_info();
      if (!info) continue;
      std::optional<SocketAddress> to;
      for (const DialInfoDetail& d : info->node_info().dial_info_detail_list())
        if (d.dial_info.protocol_type() == ProtocolType::UDP) to = d.dial_info.socket_address();
      if (!to) continue;
      for (uint8_t variant = 0; variant < 2; ++variant) {
        std::vector<uint8_t> envelope = cores.run(garbled_envelope(from, cores.core(i), variant, now));
        if (envelope.empty()) continue;
        cores.net().send_datagram(from.host(), garbler_port_, *to, std::move(envelope));
        garbled_.insert(i);
      }
    }
  }

  // An envelope of the garbler to `to` whose body is no operation.
  Awaitable<std::vector<uint8_t>> garbled_envelope(const SimCore& from, const SimCore& to, uint8_t variant,
                                                   uint32_t now) {
    const std::shared_ptr<Crypto> crypto = registry_crypto(from.context());
    std::vector<uint8_t> nonce(24, 0);
    for (std::size_t k = 0; k < 8; ++k) nonce[k] = static_cast<uint8_t>((now + variant) >> (8 * (k % 4)));
    nonce[23] = variant;
    APIResult<EnvelopeENV0> envelope =
        EnvelopeENV0::create(*crypto, kCryptoKindLMK0, raw_timestamp(), Nonce(nonce), from.node_id(), to.node_id());
    EXPECT_TRUE(envelope) << envelope.error().to_string();
    if (!envelope) co_return std::vector<uint8_t>{};
    std::vector<uint8_t> body;
    if (variant == 0) {
      // No signed operation at all.
      body.assign(96, 0xA5);
    } else {
      // A signed operation whose operation was cut short: its framing
      // announces more words than follow.
      RPCResult<RPCOperationStatusQ> status_q = RPCOperationStatusQ::create(std::nullopt);
      EXPECT_TRUE(status_q);
      if (!status_q) co_return std::vector<uint8_t>{};
      RPCOperation status = RPCOperation::new_question(
          RPCQuestion(RespondTo::sender(), RPCQuestionDetail{std::move(*status_q)}), SenderPeerInfo{});
      RPCResult<std::vector<uint8_t>> operation = encode_operation_bytes(status);
      EXPECT_TRUE(operation);
      if (!operation) co_return std::vector<uint8_t>{};
      operation->resize(operation->size() / 2);
      RPCResult<std::vector<uint8_t>> signed_bytes = encode_signed_operation_bytes(
          SignedOperation(std::make_shared<const std::vector<uint8_t>>(std::move(*operation)), std::nullopt));
      EXPECT_TRUE(signed_bytes);
      if (!signed_bytes) co_return std::vector<uint8_t>{};
      body = std::move(*signed_bytes);
    }
    const SecretKey secret(kCryptoKindLMK0, BareSecretKey(testing::fixed_key_seed(garbler_)));
    APIResult<std::vector<uint8_t>> bytes = co_await envelope->to_encrypted_data(*crypto, body, secret, std::nullopt);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    co_return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
  }

  // Every honest core of `heard` holds the hostile core Punished for a
  // failed operation decode.
  std::vector<std::string> punished(std::size_t hostile, const std::set<std::size_t>& heard, const std::string& who) {
    std::vector<std::string> faults;
    SimCores& cores = scenario_.cores();
    const NodeId id = cores.core(hostile).node_id();
    for (std::size_t i : heard) {
      const SimCore& core = cores.core(i);
      auto found = core.routing_table()->lookup_node_ref(id);
      if (!found || !*found) {
        faults.push_back(core.name() + ": does not hold the " + who);
        continue;
      }
      const BucketEntryStateReason state =
          (*found)->operate([](const BucketEntryInner& e) { return e.state_reason(raw_timestamp()); });
      if (state != BucketEntryStateReason::punished(PunishmentReason::FailedToDecodeOperation))
        faults.push_back(core.name() + ": holds the " + who + " as " + state.to_string() +
                         "; history: " + scenario_.history_of(**found));
    }
    return faults;
  }

  OverlayScenario scenario_;
  std::size_t replayer_ = 0;
  std::size_t garbler_ = 0;
  std::size_t finder_ = 0;
  std::shared_ptr<FindNodeLiar> liar_ = std::make_shared<FindNodeLiar>();
  Address finder_address_;
  std::vector<std::vector<uint8_t>> finder_deliveries_;
  std::set<std::size_t> misled_;
  std::size_t invented_held_ = 0;
  uint16_t replayer_port_ = 0;
  uint16_t garbler_port_ = 0;
  std::set<NodeIndex> hostile_hosts_;
  std::set<Address> honest_addresses_;
  std::shared_ptr<HandledOperations> handled_ = std::make_shared<HandledOperations>();
  std::shared_ptr<log::Sink> previous_sink_;
  std::mutex mutex_;
  uint64_t seen_ = 0;
  std::vector<Replay> replays_;
  std::size_t replayed_ = 0;
  std::set<std::size_t> garbled_;
  std::vector<std::string> hostile_faults_;
};

OverlayRun hostile_run(std::vector<NatType> nats, uint32_t minutes) {
  OverlayRun run;
  run.seed = 72;
  run.nats = std::move(nats);
  run.link.latency = std::chrono::milliseconds(10);
  run.link.jitter = std::chrono::milliseconds(50);
  run.link.loss = 0.01;
  run.run_ms = minutes * 60'000;
  run.good_from_ms = std::min<uint32_t>(5, minutes - 1) * 60'000;
  // Nothing counted: the observer is the replayer's.
  run.count_from_ms = std::numeric_limits<uint32_t>::max();
  return run;
}

// The hostile checks and the overlay's; the closest nodes in
// `closest_share` of the samples.
void expect_held(HostileOverlay& overlay, const OverlayOutcome& out, const std::string& label,
                 double closest_share = 0.95) {
  std::printf("[%s] %zu datagrams replayed, %zu cores garbled; the finder answered %zu times, %zu with the badly "
              "signed peer info, and misled %zu cores; %zu table entries of invented nodes at the end\n",
              label.c_str(), overlay.replayed(), overlay.garbled(), overlay.liar().answered(),
              overlay.liar().answered_badly(), overlay.misled(), overlay.invented_held());
  EXPECT_GT(out.samples, 0u);
  EXPECT_GT(overlay.replayed(), 0u);
  EXPECT_GT(overlay.garbled(), 0u);
  EXPECT_GT(overlay.liar().answered_badly(), 0u);
  EXPECT_GT(overlay.misled(), 0u) << "no honest core refused an answer of the finder's with the badly signed peer "
                                     "info, though it was sent "
                                  << overlay.liar().answered_badly() << " times";
  EXPECT_TRUE(overlay.hostile_faults().empty())
      << overlay.hostile_faults().size() << " hostile successes:" << testing::fault_report(overlay.hostile_faults());
  EXPECT_TRUE(out.faults.empty()) << out.faults.size() << " failed checks:" << testing::fault_report(out.faults);
  testing::expect_closest_held(out, closest_share);
}

// The short run of the default suite: nine cores on public hosts over
// links that lose nothing, three of them hostile, for two and a half
// minutes, their private routes left off (the overlay alone is checked).
// The finder invents nodes for the first 90 s, the garbler sends from the
// first minute on, every 30 s. Sampled every 15 s from 90 s on, the
// closest nodes held in 95 % of the samples: about one run in thirty an
// honest entry goes Missing (lost questions) at the last sample, as in the
// eleven-core run below, while every hostile check holds.
TEST(HostileOverlayOnSim, NinePublicCoresWithAReplayerAGarblerAndAFinderOnCleanLinks) {
  OverlayRun run = hostile_run(testing::mixed_nats(7, 0, 0, 0, 0), 3);
  run.link.loss = 0;
  run.run_ms = 150'000;
  run.first_sample_ms = 90'000;
  run.sample_every_ms = 15'000;
  run.good_from_ms = 90'000;
  run.route_management = false;
  HostileOverlay overlay(std::move(run), {1, 3, 5});
  const OverlayOutcome out = overlay.run();
  if (IsSkipped()) return;
  expect_held(overlay, out, "9 hostile, clean links");
}

// Eleven cores on public hosts over links that lose nothing, for three
// minutes. Under the soak label: about one run in five on a loaded machine
// an honest core's entry of another goes Missing (lost questions) a minute
// or more in and is Unreliable at the last sample, failing the overlay's
// checks while every hostile check holds; with route management off it
// happened in two runs of three.
TEST(HostileOverlayOnSim, DISABLED_ElevenPublicCoresWithAReplayerAGarblerAndAFinderOnCleanLinks) {
  OverlayRun run = hostile_run(testing::mixed_nats(9, 0, 0, 0, 0), 3);
  run.link.loss = 0;
  run.first_sample_ms = 2 * 60'000;
  run.good_from_ms = 2 * 60'000;
  HostileOverlay overlay(std::move(run));
  const OverlayOutcome out = overlay.run();
  if (IsSkipped()) return;
  expect_held(overlay, out, "11 hostile, clean links", 1.0);
}

// Twelve cores, one behind a full-cone NAT, over links losing 1 %.
TEST(HostileOverlayOnSim, DISABLED_TwelveCoresWithAReplayerAGarblerAndAFinder) {
  HostileOverlay overlay(hostile_run(testing::mixed_nats(9, 1, 0, 0, 0), 3));
  const OverlayOutcome out = overlay.run();
  if (IsSkipped()) return;
  expect_held(overlay, out, "12 hostile");
}

TEST(HostileOverlayOnSim, DISABLED_ThirtyTwoCoresWithAReplayerAGarblerAndAFinder) {
  HostileOverlay overlay(hostile_run(testing::mixed_nats(14, 6, 4, 4, 2), 10));
  const OverlayOutcome out = overlay.run();
  if (IsSkipped()) return;
  expect_held(overlay, out, "32 hostile");
}

}  // namespace
}  // namespace lumerk::sim::hostile_overlay_sim_test
