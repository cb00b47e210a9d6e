// Network managers on the simulated network that signal each other through
// a relay. Until the RPC processor exists, two doubles stand in for it on
// every node: the caller's signal sender, which puts the signal in an
// envelope addressed to the target and hands it to the relay's dial info
// (the relay really forwards it, to a node that uses it as its relay), and
// the target's signal handler, which connects back or punches toward the
// caller through the simulated NATs and returns the receipt in band on that
// flow; the caller's return-receipt handler then hands the receipt to its
// receipt manager as returned in band by the node it came from. The signal
// itself (kind, receipt, peer info, punch target) stays in this process: the
// envelope carries only its number.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/contact_method/tests/doubles.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_harness.h"
#include "lumerk_core/network_manager/send_data/signal_rpc.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timer.h"

namespace lumerk::sim::testing {

inline constexpr std::string_view kSignalTag = "SGNL";
inline constexpr std::string_view kReceiptTag = "RCPT";
inline constexpr std::string_view kHelloTag = "HELO";

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
inline FilteredNetworkNodeRef unfiltered(NetworkNodeRefPtr node) {
  return FilteredNetworkNodeRef{std::move(node), std::nullopt, std::nullopt, std::nullopt, Sequencing::PreferUnordered};
}
inline ReceiptReturned in_band(FilteredNetworkNodeRef node) { return ReceiptReturnedInBand{std::move(node)}; }

inline int64_t sim_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(TimerClock::now().time_since_epoch()).count();
}

// How the signalled node answers.
enum class Answer : uint8_t {
  InBand,     // connects back or punches, then returns the receipt in band on that flow
  Silent,     // does nothing
  OutOfBand,  // sends the bare receipt instead
  ByRelay,    // the relay returns the receipt in band (another node than the target)
};

struct SignalCall {
  int64_t at_us = 0;
  DialInfo relay_di;
  SignalInfo info;
};

class SignalWorld;

// The caller's signal sender.
class RelayedSignals final : public SignalRpc {
 public:
  RelayedSignals(SignalWorld& world, SimManagedNode& caller) : world_(world), caller_(caller) {}
  Awaitable<RPCNetworkResult<void>> rpc_call_signal(DialInfo dial_info, NetworkNodeRefPtr node,
                                                    SignalInfo info) override;

  std::vector<SignalCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Before the signal leaves.
  std::atomic<uint32_t> delay_ms{0};

 private:
  void record(const DialInfo& dial_info, const SignalInfo& info) {
    std::lock_guard lock(mutex_);
    calls_.push_back(SignalCall{sim_now_us(), dial_info, info});
  }

  SignalWorld& world_;
  SimManagedNode& caller_;
  mutable std::mutex mutex_;
  std::vector<SignalCall> calls_;
};

struct WorldNode {
  SimManagedNode* node = nullptr;
  // What the node's routing table answers of its routing domains: our own
  // peer info (the same in every domain), published or not yet, and the
  // candidate lists a test scripts.
  std::shared_ptr<lumerk::testing::FakeRoutingDomains> domains;
  std::shared_ptr<RelayedSignals> signals;

  // Our own peer info in every domain from now on, published or not.
  void set_own(const SharedPeerInfo& peer_info, bool published) const {
    for (RoutingDomain d : {RoutingDomain::LocalNetwork, RoutingDomain::PublicInternet}) {
      domains->set_current(d, peer_info);
      domains->set_published(d, published ? peer_info : nullptr);
    }
  }
  // The candidate list of `domain` from now on; every other domain has none.
  void script(RoutingDomain domain, std::vector<ContactMethod> candidates) const {
    domains->set_candidates([domain, candidates = std::move(candidates)](RoutingDomain d, const ContactMethodRequest&) {
      return d == domain ? candidates : std::vector<ContactMethod>{};
    });
  }

  SimManagedNode* operator->() const { return node; }
  NetworkManager& nm() const { return *node->nm; }
};

class SignalWorld {
 public:
  explicit SignalWorld(uint64_t seed) : h(seed, start_wall_us()) {}

  // A node with the doubles registered; started, with its own peer info of
  // its UDP and TCP listeners published. `make_network`: its platform
  // network (none: the simulated one of `host`).
  WorldNode& add(std::string name, NodeIndex host, PlatformNetworkMaker make_network = {}) {
    WorldNode& n = *nodes_.emplace_back(std::make_unique<WorldNode>());
    n.node = &h.add_node(std::move(name), host, sim_node_config(), std::move(make_network));
    n.signals = std::make_shared<RelayedSignals>(*this, *n.node);
    n.domains = n.node->routing->routing_domains;
    n.script(RoutingDomain::PublicInternet, {});
    n.node->registry->register_component<SignalRpc>(n.signals);
    n.node->rpc->intercept = [this, node = n.node](const DirectMessage& m) { return on_message(*node, m); };
    auto started = h.run(n.nm().startup());
    EXPECT_TRUE(started && *started == PlatformStartup::Started) << n->name;
    n.set_own(peer_info_of(*n.node), true);
    return n;
  }

  static SharedPeerInfo peer_info_of(SimManagedNode& n) {
    std::vector<DialInfoDetail> dials{{DialInfoClass::Direct, DialInfo::udp(*n.listener(ProtocolType::UDP))},
                                      {DialInfoClass::Direct, DialInfo::tcp(*n.listener(ProtocolType::TCP))}};
    NodeInfo info = NodeInfo::create(raw_timestamp(), {kEnvelopeVersionENV0}, {CryptoInfo::lmk0(n.keys.value().key)},
                                     {Capability::from_chars("SGNL")}, {ProtocolType::UDP, ProtocolType::TCP},
                                     AddressTypeSet::all(), std::move(dials), {});
    return std::make_shared<const PeerInfo>(RoutingDomain::PublicInternet, NodeIdGroup::typed_group_from_value(n.id()),
                                            std::move(info), std::vector<uint8_t>{}, std::vector<Signature>{});
  }

  // The world's clock starts past the process's monotonic time, which
  // never goes back (an earlier test may have run it ahead): receipts
  // expire by it.
  static int64_t start_wall_us() {
    return std::max<int64_t>(1'700'000'000'000'000, static_cast<int64_t>(monotonic_timestamp()) + 1'000'000);
  }

  // `from` makes `relay` its relay over UDP: the relay learns it, with the
  // flow it came in on, and forwards to it. The address the relay saw.
  // Run it in the same task as what depends on it: while the runtime is
  // idle the manual clock runs ahead, and NAT mappings age.
  Awaitable<SocketAddress> register_with(WorldNode& from, WorldNode& relay) {
    relay->routing->relay_for(*relay->routing->add(from->id()));
    auto sending = from.nm().send_envelope(target(from, relay), DialInfo::udp(*relay->listener(ProtocolType::UDP)),
                                           std::vector<uint8_t>(kHelloTag.begin(), kHelloTag.end()));
    auto sent = co_await std::move(sending);
    EXPECT_TRUE(sent && sent->network_result.is_value());
    co_await sleep(100);
    std::lock_guard lock(mutex_);
    auto it = seen_.find(from->id());
    EXPECT_NE(it, seen_.end()) << "the relay got nothing from " << from->name;
    co_return it == seen_.end() ? SocketAddress{} : it->second;
  }

  // A message of `from` for `to`, sealed into an envelope as the send path
  // seals it.
  Awaitable<SharedBytes> sealed(WorldNode& from, WorldNode& to, std::string text) {
    const std::shared_ptr<const EnvelopeSender> sender = sender_of(from);
    auto building = sender->build_envelope(to->id(), kEnvelopeVersionENV0, unique_timestamp(),
                                           std::vector<uint8_t>(text.begin(), text.end()));
    auto built = co_await std::move(building);
    EXPECT_TRUE(built.has_value());
    co_return std::make_shared<const Message>(built ? *std::move(built) : Message{});
  }

  // `of` as `at` knows it.
  static FilteredNetworkNodeRef target(WorldNode& at, WorldNode& of) { return unfiltered(at->routing->add(of->id())); }

  // Runs `op` while the node's receipt manager is ticked every 100 ms.
  template <class T>
  T run_ticked(WorldNode& at, Awaitable<T> op) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    spawn(ticker(at.node, done));
    T value = h.run(std::move(op));
    *done = true;
    settle();
    return value;
  }

  // Lets the handlers' tasks finish; true when none is left.
  bool settle() {
    h.run([this]() -> Awaitable<void> {
      for (int i = 0; i < 1000 && running > 0; ++i) co_await sleep(10);
    }());
    return running == 0;
  }

  template <class T>
  void spawn(Awaitable<T> task) {
    ++running;
    spawn_unjoined_on(h.runtime().executor(), "signal world", counted(std::move(task)));
  }

  WorldNode* find(const NodeId& id) {
    for (auto& n : nodes_)
      if (n->node->id() == id) return n.get();
    return nullptr;
  }

  // Keeps the signal for the target's handler; its number.
  uint64_t post(SignalInfo info, NodeId caller) {
    std::lock_guard lock(mutex_);
    board_.emplace(next_, std::make_pair(std::move(info), std::move(caller)));
    return next_++;
  }

  SimHarness h;
  Answer answer = Answer::InBand;
  // The protocol of the caller's dial info a reverse connection answers on.
  ProtocolType reverse_protocol = ProtocolType::TCP;
  WorldNode* relay = nullptr;
  std::atomic<int> running{0};

 private:
  template <class T>
  Awaitable<void> counted(Awaitable<T> task) {
    co_await std::move(task);
    --running;
  }

  static std::shared_ptr<const EnvelopeSender> sender_of(WorldNode& from) {
    EnvelopeSenderDeps deps;
    deps.network_lock = from.nm().startup_context()->startup_lock.get();
    deps.crypto = from->crypto;
    deps.routing_table = from->routing->table;
    return std::make_shared<const EnvelopeSender>(std::move(deps));
  }

  static Awaitable<void> ticker(SimManagedNode* at, std::shared_ptr<std::atomic<bool>> done) {
    while (!*done) {
      co_await sleep(100);
      if (!*done) co_await at->nm->tick();
    }
  }

  static std::vector<uint8_t> tagged(std::string_view tag, std::span<const uint8_t> payload) {
    std::vector<uint8_t> body(tag.begin(), tag.end());
    body.insert(body.end(), payload.begin(), payload.end());
    return body;
  }
  static bool has_tag(const std::vector<uint8_t>& body, std::string_view tag) {
    return body.size() >= tag.size() && std::equal(tag.begin(), tag.end(), body.begin());
  }

  bool on_message(SimManagedNode& at, const DirectMessage& m) {
    if (has_tag(m.body, kHelloTag)) {
      std::lock_guard lock(mutex_);
      seen_[m.envelope.sender_id()] = m.flow.remote.socket_address;
      return true;
    }
    if (has_tag(m.body, kSignalTag)) {
      const std::string number(m.body.begin() + kSignalTag.size(), m.body.end());
      std::optional<std::pair<SignalInfo, NodeId>> signal;
      {
        std::lock_guard lock(mutex_);
        auto it = board_.find(std::stoull(number));
        if (it != board_.end()) signal = it->second;
      }
      if (signal) spawn(answer_signal(at, std::move(signal->first), std::move(signal->second)));
      return true;
    }
    if (has_tag(m.body, kReceiptTag)) {
      std::vector<uint8_t> receipt(m.body.begin() + kReceiptTag.size(), m.body.end());
      spawn(return_receipt(at, std::move(receipt), m.sender));
      return true;
    }
    return false;
  }

  // The caller's return-receipt handler.
  static Awaitable<void> return_receipt(SimManagedNode& at, std::vector<uint8_t> bytes, FilteredNetworkNodeRef from) {
    if (!at.nm->opt_net()) co_return;
    auto decoding = ReceiptRCP0::decode_signed(bytes, *at.crypto);
    auto receipt = co_await std::move(decoding);
    EXPECT_TRUE(receipt.has_value());
    if (!receipt) co_return;
    const ReceiptManager receipts = at.nm->receipt_manager();
    (void)co_await receipts.handle_receipt(*std::move(receipt), in_band(std::move(from)));
  }

  // The target's signal handler.
  Awaitable<void> answer_signal(SimManagedNode& at, SignalInfo info, NodeId caller) {
    const Answer how = answer;
    if (how == Answer::Silent) co_return;
    std::vector<uint8_t> receipt;
    std::optional<DialInfo> back;  // where the return goes
    if (auto* punch = std::get_if<SignalInfo::HolePunch>(&info.value)) {
      receipt = punch->receipt;
      back = punch->opt_dial_info;
      auto punching = at.nm->net()->send_hole_punch(*back);
      auto punched = co_await std::move(punching);
      EXPECT_TRUE(punched && punched->is_value());
      co_await sleep(100);
    } else {
      const auto& reverse = std::get<SignalInfo::ReverseConnect>(info.value);
      receipt = reverse.receipt;
      for (const auto& d : reverse.peer_info->node_info().dial_info_detail_list())
        if (d.dial_info.protocol_type() == (how == Answer::OutOfBand ? ProtocolType::UDP : reverse_protocol))
          back = d.dial_info;
    }
    if (how == Answer::OutOfBand) {
      auto sending = at.nm->net()->send_data_to_dial_info(*back, std::make_shared<const Message>(receipt));
      (void)co_await std::move(sending);
      co_return;
    }
    SimManagedNode& from = how == Answer::ByRelay ? *relay->node : at;
    // A punched path is reached over the flow the relay has, a reverse
    // connection anew.
    std::optional<DialInfo> to = back;
    if (how == Answer::ByRelay && std::holds_alternative<SignalInfo::HolePunch>(info.value)) to.reset();
    auto sending = from.nm->send_envelope(unfiltered(from.routing->add(caller)), to, tagged(kReceiptTag, receipt));
    auto sent = co_await std::move(sending);
    EXPECT_TRUE(sent.has_value());
  }

  std::vector<std::unique_ptr<WorldNode>> nodes_;
  std::mutex mutex_;
  std::map<uint64_t, std::pair<SignalInfo, NodeId>> board_;
  std::map<NodeId, SocketAddress> seen_;  // by the relay, of the nodes that registered
  uint64_t next_ = 0;

  friend class RelayedSignals;
};

inline Awaitable<RPCNetworkResult<void>> RelayedSignals::rpc_call_signal(DialInfo dial_info, NetworkNodeRefPtr node,
                                                                         SignalInfo info) {
  record(dial_info, info);
  if (const uint32_t delay = delay_ms) co_await sleep(delay);
  const std::string number = std::to_string(world_.post(std::move(info), caller_.id()));
  std::vector<uint8_t> body(kSignalTag.begin(), kSignalTag.end());
  body.insert(body.end(), number.begin(), number.end());
  auto sending = caller_.nm->send_envelope(unfiltered(std::move(node)), std::move(dial_info), std::move(body));
  auto sent = co_await std::move(sending);
  if (!sent) co_return err(RPCError::network(sent.error().to_string()));
  if (!sent->network_result.is_value()) co_return sent->network_result.failure_as<void>();
  co_return NetworkResult<void>::ok();
}

}  // namespace lumerk::sim::testing
