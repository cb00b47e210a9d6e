// A whole overlay on the simulated network: cores on public hosts and
// behind NATs of every kind, all bootstrapping from the first two, over
// lossy links of varying latency, with no application traffic. The run is
// sampled at fixed times; each sample checks what a settled overlay
// holds of every core:
//  - attached AttachedGood or better (from a given time on);
//  - inbound ReadyToPublish with its peer info published, through a relay
//    where its NAT lets nobody reach it unasked, outbound at least
//    NeedsSafetyRoutes;
//  - its published dial infos of the class its NAT implies, or of a
//    stricter one where discovery cannot tell, with a relay it is reached
//    through (admissible_class; none behind a symmetric NAT);
//  - its closest honest nodes by XOR distance held live (Reliable or
//    Unreliable, never Dead or Punished), the Reliable ones returned,
//    closest first, by find_closest_nodes (a core's sample of these counts
//    apart: a few may fail, see expect_closest_held; the share of them
//    held Reliable is reported beside it);
//  - no honest node Dead or Punished in its table.
// Over links that lose much only attachment and the health of the honest
// entries are checked (OverlayRun::reduced_checks): a lost answer ends an
// entry's steady run of answers, so Unreliable entries come and go.
// A failing check names the core and, for an entry, prints the entry's
// state history. The run also records when each core first reached
// AttachedGood, how often each core's published relays changed, and what
// the router carried over a window of the run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/attachment_manager/attachment_level_calculator.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/network_manager/network/sim/tests/idle_schedule.h"
#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_core/network_manager/network/sim/tests/rpc_sim_messages.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_core/routing_table/buckets/bucket_entry_inner.h"
#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/routing_table/routing_table_inner.h"
#include "lumerk_core/routing_table/types/hash_coordinate.h"
#include "lumerk_core/rpc_coders/operations/operation.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/testing/dnsmasq.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::sim::testing {

struct OverlayRun {
  uint64_t seed = 1;
  // One per core; the first two are the bootstrap nodes (public hosts).
  std::vector<NatType> nats;
  LinkParams link;
  uint32_t run_ms = 10 * 60'000;
  uint32_t first_sample_ms = 3 * 60'000;
  uint32_t sample_every_ms = 30'000;
  // From when every core is to be AttachedGood or better.
  uint32_t good_from_ms = 5 * 60'000;
  // How many closest honest nodes each core holds as Reliable.
  std::size_t closest = 8;
  // The router's carriage is counted from here to the end.
  uint32_t count_from_ms = 5 * 60'000;
  // Whether the samples check anything (a baseline run only measures).
  bool check = true;
  // Only attachment and no honest node Dead or Punished (for links that
  // lose much).
  bool reduced_checks = false;
  // Whether the cores keep their private routes (off: the management task
  // does nothing, and no core gets past NeedsSafetyRoutes). A short run
  // that checks the overlay alone leaves it off: on a few cores it costs
  // about as much as the rest of the run.
  bool route_management = true;
};

// Messages of one kind and their bytes.
struct KindTally {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  // Of them, the copies a relay sent on (sent by a core that is not the
  // envelope's sender).
  uint64_t relayed_messages = 0;
  uint64_t relayed_bytes = 0;
};

// What the cores sent over the counted window, by operation ("StatusQ",
// "FindNodeA", ...; "other" for what is no envelope to a core).
struct OverlayCarriage {
  uint64_t datagrams = 0;
  uint64_t datagram_bytes = 0;
  uint64_t stream_messages = 0;
  uint64_t stream_bytes = 0;
  std::map<std::string, KindTally> by_kind;
  uint32_t window_ms = 0;
  // The entries of the tables at the end of the window, on average.
  double known_peers = 0;
  // What the liveness schedules asked of the cores over the window.
  IdleScheduleTally schedule;
  // The status questions put on the wire, by the NAT of the core that sent
  // them and of the recipient ("FullCone to None").
  std::map<std::string, uint64_t> status_questions_by_nats;
  // The node searches' questions put on the wire (relays' copies apart), by
  // whose closest nodes they ask for and the capabilities they ask for:
  // "sender's [RLAY,SGNL,ROUT,DIAL]" (a refresh of the peers close to the
  // asker, or a bootstrap), "sender's [DHTV]" (the closest peers refresh),
  // "recipient's ..." (a wide search or a bootstrap's first question),
  // "another's ..." (a search for one node).
  std::map<std::string, uint64_t> node_searches_by_target;
};

// Questions sent and how many of them went unanswered.
struct QuestionTally {
  uint64_t questions = 0;
  uint64_t lost = 0;
};

struct OverlayOutcome {
  // Per core: when it first was AttachedGood or better, from its attach.
  std::vector<std::optional<uint32_t>> attached_good_ms;
  OverlayCarriage carriage;
  // The failed checks, sample by sample.
  std::vector<std::string> faults;
  std::size_t samples = 0;
  // The closest-node checks: one a core a sample, and the failed ones (the
  // faults of a failed one; a core's sample fails once however many of its
  // closest nodes fail).
  std::size_t closest_samples = 0;
  std::size_t closest_failed = 0;
  // Over every sample's closest nodes: how many there were, and how many
  // of them were held Reliable.
  std::size_t closest_entries = 0;
  std::size_t closest_reliable = 0;
  // The samples that passed with every closest node Reliable.
  std::size_t closest_all_reliable = 0;
  std::vector<std::string> closest_faults;
  // The closest nodes not held Reliable, by their state (or "not held",
  // "order") and their NAT: what the failed samples are made of.
  std::map<std::string, std::size_t> closest_causes;
  // Over the closest pairs at the end of the run: the questions each core
  // sent its closest honest nodes in the last minutes its entries keep,
  // and how many of them went unanswered, by the closest node's NAT.
  std::map<std::string, QuestionTally> closest_questions;
  uint64_t closest_question_span_us = 0;
  std::size_t closest_pairs = 0;
  // Per core: how often the relays of its published peer info changed over
  // the counted window (getting its first relay is no change).
  std::vector<uint32_t> relay_changes;
};

// Relay changes per core per hour over the counted window.
inline double relay_changes_per_hour(const OverlayOutcome& out) {
  if (out.relay_changes.empty() || out.carriage.window_ms == 0) return 0;
  uint64_t total = 0;
  for (uint32_t n : out.relay_changes) total += n;
  return static_cast<double>(total) / static_cast<double>(out.relay_changes.size()) * 3'600'000.0 /
         out.carriage.window_ms;
}

// The closest-node checks held in at least `share` of the cores' samples.
inline void expect_closest_held(const OverlayOutcome& out, double share = 0.95);

// Links that lose and duplicate 5 % of the datagrams, with 10-60 ms of
// latency.
inline LinkParams rough_link() {
  LinkParams link;
  link.latency = std::chrono::milliseconds(10);
  link.jitter = std::chrono::milliseconds(50);
  link.loss = 0.05;
  link.duplication = 0.05;
  return link;
}

// 2 bootstrap nodes and 14 others on public hosts, 6 behind full-cone, 4
// behind address-restricted, 4 behind port-restricted and 2 behind
// symmetric NATs, interleaved so every kind starts early and late.
inline std::vector<NatType> mixed_nats(std::size_t publics, std::size_t full_cone, std::size_t address_restricted,
                                       std::size_t port_restricted, std::size_t symmetric) {
  std::vector<NatType> out = {NatType::None, NatType::None};
  std::map<NatType, std::size_t> left = {{NatType::None, publics},
                                         {NatType::FullCone, full_cone},
                                         {NatType::AddressRestricted, address_restricted},
                                         {NatType::PortRestricted, port_restricted},
                                         {NatType::Symmetric, symmetric}};
  bool any = true;
  while (any) {
    any = false;
    for (auto& [type, count] : left) {
      // Two public hosts for each NAT'd one while they last.
      const std::size_t take = type == NatType::None ? 2 : 1;
      for (std::size_t i = 0; i < take && count > 0; ++i, --count) {
        out.push_back(type);
        any = true;
      }
    }
  }
  return out;
}

// The class a NAT gives the dial infos of `protocol` a core behind it
// publishes; none for a symmetric NAT (nobody can reach the port another
// peer saw). A NAT admits no stream it was not asked for: a stream dial
// info behind one is reached only by the core's own connection back.
inline std::optional<DialInfoClass> implied_class(NatType nat, ProtocolType protocol) {
  if (nat == NatType::Symmetric) return std::nullopt;
  if (nat != NatType::None && protocol != ProtocolType::UDP) return DialInfoClass::PortRestrictedNAT;
  switch (nat) {
    case NatType::None: return DialInfoClass::Direct;
    case NatType::FullCone: return DialInfoClass::FullConeNAT;
    case NatType::AddressRestricted: return DialInfoClass::AddressRestrictedNAT;
    case NatType::PortRestricted: return DialInfoClass::PortRestrictedNAT;
    case NatType::Symmetric: break;
  }
  return std::nullopt;
}

// Whether a published class is one the discovery can give the dial infos
// of `protocol` behind the NAT: the class the NAT implies, or where its
// checks cannot tell, a stricter one, never a laxer. A full cone shows only
// in a receipt from a node the core has not sent to lately; where every
// validator is a peer it talks to (as in a full mesh, where every node
// pings every other), the restricted checks make it AddressRestrictedNAT
// or PortRestrictedNAT: it passes with a relay (`has_relay`) it is then
// reached through. The address-restricted check waits for one receipt:
// over `lossy` links it may be lost, and the dial info is then
// PortRestrictedNAT.
inline bool admissible_class(NatType nat, ProtocolType protocol, DialInfoClass published, bool lossy, bool has_relay) {
  const std::optional<DialInfoClass> implied = implied_class(nat, protocol);
  if (!implied) return false;
  if (published == *implied) return true;
  if (protocol != ProtocolType::UDP || (nat != NatType::FullCone && nat != NatType::AddressRestricted)) return false;
  if (nat == NatType::FullCone)
    return has_relay &&
           (published == DialInfoClass::AddressRestrictedNAT || published == DialInfoClass::PortRestrictedNAT);
  return published == DialInfoClass::PortRestrictedNAT && lossy;
}

// Whether a core behind the NAT can be reached only through a relay.
inline bool needs_relay(NatType nat) {
  return nat == NatType::AddressRestricted || nat == NatType::PortRestricted || nat == NatType::Symmetric;
}

inline constexpr std::string_view kBootName = "boot.test";

// The bootstrap records' signing key, made with a crypto component of its
// own.
struct RecordOperators {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  lumerk::testing::BootstrapRecordSigner signer{*crypto};
  ~RecordOperators() { registry->release_all(); }
};

class OverlayScenario {
 public:
  explicit OverlayScenario(OverlayRun run) : run_(std::move(run)), cores_(run_.seed) {}

  SimCores& cores() { return cores_; }
  const OverlayRun& run() const { return run_; }
  // The cores the checks cover (every core unless a test says otherwise).
  void set_honest(std::set<std::size_t> honest) { honest_ = std::move(honest); }
  bool honest(std::size_t i) const { return honest_.empty() || honest_.contains(i); }

  // Changes the options of the core of that index before it starts.
  std::function<void(std::size_t, SimCoreOptions&)> adjust_core;
  // Handed every update of the core of that index's application, on that
  // core's threads (set before start; adjust_core may still replace it).
  std::function<void(std::size_t, LumerkUpdate)> on_update;
  // Called after every second of simulated time, with the time since start.
  std::function<void(uint32_t)> on_second;
  // Called before each sample's checks.
  std::function<void(uint32_t)> before_sample;
  // Extra checks of a sample: faults appended.
  std::function<void(uint32_t, std::vector<std::string>&)> extra_checks;

  // The options of core `i` behind `nat`: bootstrapping from the signed
  // records of the two bootstrap nodes, with the scenario's hooks.
  SimCoreOptions core_options(std::size_t i, NatType nat) {
    SimCoreOptions options;
    options.nat = nat;
    options.resolver = dns_->config();
    options.adjust_config = [i, nat, key = operators_.signer.public_key()](LumerkConfig& c) {
      c.network.routing_table.bootstrap = {std::string(kBootName)};
      c.network.routing_table.bootstrap_keys = {key};
      // A public host's address is its own and static, as an operator
      // runs a bootstrap node: nothing to detect. With detection on it
      // would confirm its dial info only once it knew five nodes, and it
      // learns only nodes that have published: with the two bootstrap
      // nodes alone static, twelve cores had published nothing after
      // four minutes.
      if (nat == NatType::None) c.network.detect_address_changes = false;
      use_fixed_keys(c, i);
    };
    if (on_update)
      options.update_callback = std::make_shared<const UpdateCallbackFn>(
          [i, handed = on_update](LumerkUpdate update) { handed(i, std::move(update)); });
    if (adjust_core) adjust_core(i, options);
    if (!run_.route_management)
      options.adjust_routing_domain_hooks =
          [then = std::move(options.adjust_routing_domain_hooks)](RoutingDomainControllerHooks& hooks) {
            if (then) then(hooks);
            hooks.private_route_management = idle_tick_routine();
          };
    return options;
  }

  // A core started and attached after the others, behind `nat`, with the
  // same bootstrap; its index. Its attach counts for attached_good_ms as
  // the others' do.
  std::size_t start_late_core(NatType nat) {
    const std::size_t i = cores_.size();
    EXPECT_NE(cores_.add_core(core_options(i, nat)), nullptr);
    const APIResult<void> wished = cores_.run(cores_.core(i).api().attach());
    EXPECT_TRUE(wished) << cores_.core(i).name() << ": " << wished.error().to_string();
    attach_us_.push_back(raw_timestamp());
    outcome_.attached_good_ms.resize(cores_.size());
    return i;
  }

  // Starts every core (fixed keys; the two bootstrap nodes listed under
  // one DNS name in signed records, which every core looks up) and
  // attaches it. Cores on public hosts do not detect address changes:
  // they publish their peer info at once.
  void start() {
    cores_.net().set_default_link(run_.link);
    // The first two public hosts take the first two public addresses and
    // listen on the first port searched.
    std::string records;
    for (std::size_t i = 0; i < 2; ++i) {
      const BarePublicKey key(ed25519ph::public_key_from_seed(fixed_key_seed(i)));
      records += "txt-record=" + std::string(kBootName) + ",\"" +
                 operators_.signer.record(lumerk::testing::V1RecordFields{
                     "ENV0", key.to_string(), "11.0.0." + std::to_string(i + 1), "U5150,T5150", "1700000000", {}}) +
                 "\"\n";
    }
    const auto conf = dir_.path() / "records.conf";
    std::ofstream(conf) << records;
    dns_ = std::make_unique<lumerk::testing::Dnsmasq>(std::vector<std::string>{"--conf-file=" + conf.string()});
    if (!dns_->running()) GTEST_SKIP() << "no dnsmasq: " << dns_->log();
    for (std::size_t i = 0; i < run_.nats.size(); ++i)
      ASSERT_NE(cores_.add_core(core_options(i, run_.nats[i])), nullptr);
    start_us_ = raw_timestamp();
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      const APIResult<void> wished = cores_.run(cores_.core(i).api().attach());
      ASSERT_TRUE(wished) << cores_.core(i).name() << ": " << wished.error().to_string();
      attach_us_.push_back(raw_timestamp());
    }
    outcome_.attached_good_ms.assign(cores_.size(), std::nullopt);
    // The bootstrap nodes listen where their records say.
    ASSERT_TRUE(cores_.run_until(
        [&] { return cores_.core(0).network_manager()->opt_net() && cores_.core(1).network_manager()->opt_net(); },
        10'000));
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(run_.nats[i], NatType::None);
      const DialInfo udp = listener_dial_info(cores_, cores_.core(i), ProtocolType::UDP);
      ASSERT_EQ(udp.socket_address().to_string(), "11.0.0." + std::to_string(i + 1) + ":5150") << cores_.core(i).name();
    }
  }

  // The recipient core of an envelope to one of the cores and the
  // operation it carries, opened with the recipient's key ("other" for
  // what is no envelope to a core, "unopened" for a body that does not
  // open, "undecoded" for one that is no operation the recipient
  // decodes). Not on the runtime.
  std::pair<std::optional<std::size_t>, std::string> open_envelope(const std::vector<uint8_t>& data) {
    std::map<NodeId, std::size_t> recipients;
    for (std::size_t i = 0; i < cores_.size(); ++i) recipients[cores_.core(i).node_id()] = i;
    return cores_.run(opened_operation(data, recipients));
  }

  // An envelope to one of the cores, opened with the recipient's key: the
  // recipient core and the sender, and the operation it carries, or why
  // there is none ("other" for what is no envelope to a core, "unopened",
  // "undecoded").
  struct OpenedEnvelope {
    std::optional<std::size_t> to;
    std::optional<NodeId> sender;
    std::optional<NodeId> operation_recipient;
    std::optional<RPCOperation> operation;
    std::string failure;
  };
  // `recipients`: the cores by node id.
  Awaitable<OpenedEnvelope> open_operation(const std::vector<uint8_t>& data,
                                           const std::map<NodeId, std::size_t>& recipients) {
    OpenedEnvelope out;
    out.failure = "other";
    if (data.empty()) co_return out;
    const std::shared_ptr<Crypto> crypto = registry_crypto(cores_.core(0).context());
    APIResult<EnvelopeENV0> envelope = co_await EnvelopeENV0::decode_signed(data, *crypto, std::nullopt);
    if (!envelope) co_return out;
    out.sender = envelope->sender_id();
    out.operation_recipient = envelope->recipient_id();
    const auto to = recipients.find(envelope->recipient_id());
    if (to == recipients.end()) co_return out;
    out.to = to->second;
    out.failure = "unopened";
    const SecretKey secret(kCryptoKindLMK0, BareSecretKey(fixed_key_seed(to->second)));
    APIResult<std::vector<uint8_t>> body = co_await envelope->open_body(data, *crypto, secret, std::nullopt);
    if (!body) co_return out;
    out.failure = "undecoded";
    RPCResult<SignedOperation> signed_operation = decode_signed_operation_bytes(*body);
    if (!signed_operation) co_return out;
    const OperationDecodeContext context{cores_.core(to->second).context().component_directory(),
                                         RoutingDomain::PublicInternet};
    RPCResult<RPCOperation> operation = decode_operation_bytes(context, signed_operation->operation_data());
    if (!operation) co_return out;
    out.operation = std::move(*operation);
    out.failure.clear();
    co_return out;
  }

  // Runs to the end, sampling; the outcome.
  OverlayOutcome run_all() {
    uint32_t now = elapsed_ms();
    uint32_t next_sample = run_.first_sample_ms;
    bool counting = false;
    while (now < run_.run_ms) {
      cores_.run_for(1000);
      now = elapsed_ms();
      note_attached_good();
      if (counting) note_relays();
      if (counting) schedule_.look(cores_);
      if (on_second) on_second(now);
      if (!counting && now >= run_.count_from_ms) {
        count_start_ms_ = now;
        counting = true;
        outcome_.relay_changes.assign(cores_.size(), 0);
        relays_.assign(cores_.size(), {});
        note_relays();
        schedule_.look(cores_);
        cores_.net().set_message_observer([this](const ObservedMessage& m) {
          std::lock_guard lock(observed_mutex_);
          observed_.push_back(m);
        });
      }
      if (now >= next_sample) {
        if (before_sample) before_sample(now);
        if (run_.check) sample(now);
        next_sample += run_.sample_every_ms;
      }
    }
    if (counting) count_carriage(now);
    if (run_.check && !run_.reduced_checks) count_closest_questions();
    return outcome_;
  }

  uint32_t elapsed_ms() const { return static_cast<uint32_t>((raw_timestamp() - start_us_) / 1000); }
  Timestamp start_us() const { return start_us_; }

  // Each core's closest honest others, closest first.
  std::vector<NodeId> closest_honest(std::size_t i) {
    const NodeId own = cores_.core(i).node_id();
    std::vector<std::pair<HashDistance, NodeId>> others;
    for (std::size_t j = 0; j < cores_.size(); ++j) {
      if (j == i || !honest(j)) continue;
      const NodeId id = cores_.core(j).node_id();
      others.emplace_back(hash_coordinate_distance(id.bytes(), own.bytes()), id);
    }
    std::sort(others.begin(), others.end());
    std::vector<NodeId> out;
    for (std::size_t k = 0; k < others.size() && k < run_.closest; ++k) out.push_back(others[k].second);
    return out;
  }

  // Whether the id is an honest core's (an id of no core is not).
  bool honest_id(const NodeId& id) {
    for (std::size_t j = 0; j < cores_.size(); ++j)
      if (cores_.core(j).node_id() == id) return honest(j);
    return false;
  }

  std::string nat_of(const NodeId& id) {
    for (std::size_t j = 0; j < cores_.size(); ++j)
      if (cores_.core(j).node_id() == id) return std::string(to_string(run_.nats[j]));
    return "?";
  }

  std::string name_of(const NodeId& id) {
    for (std::size_t j = 0; j < cores_.size(); ++j)
      if (cores_.core(j).node_id() == id) return cores_.core(j).name();
    return id.to_string();
  }

  // The entry's state history, times from the start in seconds.
  std::string history_of(const NodeRef& node) const {
    const Timestamp start = start_us_;
    return node.operate([start](const BucketEntryInner& e) {
      std::string out;
      for (const StateReasonSpan& s : e.state_reason_history()) {
        if (!out.empty()) out += ", ";
        const int64_t at = static_cast<int64_t>(s.enter_ts) - static_cast<int64_t>(start);
        out += std::to_string(at / 1'000'000) + "s " + s.state_reason.to_string();
      }
      return out;
    });
  }

 private:
  // The relays each core publishes now; a set that replaces another
  // non-empty one counts as a change.
  void note_relays() {
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      std::set<NodeId> now;
      if (const SharedPeerInfo published = cores_.core(i).published_peer_info())
        for (const RelayInfo& r : published->node_info().relay_info_list())
          now.insert(r.node_ids().begin(), r.node_ids().end());
      if (now.empty()) continue;
      if (!relays_[i].empty() && now != relays_[i]) ++outcome_.relay_changes[i];
      relays_[i] = std::move(now);
    }
  }

  void note_attached_good() {
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      if (outcome_.attached_good_ms[i]) continue;
      if (cores_.core(i).attachment_manager()->attachment_state() >= AttachmentState::AttachedGood)
        outcome_.attached_good_ms[i] = static_cast<uint32_t>((raw_timestamp() - attach_us_[i]) / 1000);
    }
  }

  void sample(uint32_t now) {
    ++outcome_.samples;
    std::vector<std::string>& faults = outcome_.faults;
    const std::string when = "at " + std::to_string(now / 1000) + "s ";
    const Timestamp cur = raw_timestamp();
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      if (!honest(i)) continue;
      const SimCore& core = cores_.core(i);
      const std::string who = when + core.name() + " (" + std::string(to_string(run_.nats[i])) + ")";
      const AttachmentState state = core.attachment_manager()->attachment_state();
      if (now >= run_.good_from_ms && state < AttachmentState::AttachedGood)
        faults.push_back(who + ": attachment " + std::string(to_string(state)));
      if (!run_.reduced_checks) {
        check_published(i, who, faults);
        check_closest(i, who, cur);
      }
      check_no_dead_honest(i, who, cur, faults);
    }
    if (extra_checks) extra_checks(now, faults);
  }

  // Ready, published as its NAT implies.
  void check_published(std::size_t i, const std::string& who, std::vector<std::string>& faults) {
    const SimCore& core = cores_.core(i);
    const RoutingDomainReadiness readiness = core.public_internet()->compute_readiness();
    if (readiness.inbound != PublicInternetInboundStage::ReadyToPublish)
      faults.push_back(who + ": inbound " + std::string(to_string(readiness.inbound)));
    if (readiness.outbound < PublicInternetReadinessStage::NeedsSafetyRoutes)
      faults.push_back(who + ": outbound " + std::string(to_string(readiness.outbound)));
    const SharedPeerInfo published = core.published_peer_info();
    if (!published) {
      faults.push_back(who + ": nothing published");
    } else {
      const NodeInfo& info = published->node_info();
      if (needs_relay(run_.nats[i]) && info.relay_info_list().empty())
        faults.push_back(who + ": published without a relay");
      const bool expects_dial_info = run_.nats[i] != NatType::Symmetric;
      if (expects_dial_info && info.dial_info_detail_list().empty()) faults.push_back(who + ": published no dial info");
      for (const DialInfoDetail& d : info.dial_info_detail_list()) {
        const std::optional<DialInfoClass> implied = implied_class(run_.nats[i], d.dial_info.protocol_type());
        if (!implied)
          faults.push_back(who + ": published dial info " + d.to_string());
        else if (!admissible_class(run_.nats[i], d.dial_info.protocol_type(), d.class_, run_.link.loss > 0,
                                   !info.relay_info_list().empty()))
          faults.push_back(who + ": published " + d.to_string() + ", not " + std::string(to_string(*implied)));
      }
    }
  }

  // Whether the entry, not Reliable now, was Reliable within the last two
  // minutes: one lost question ends an entry's steady run of answers, and
  // it is Reliable again only after a minute of answers (a loss while it
  // recovers starts that minute again), so over lossy links this is how a
  // lost datagram shows.
  static bool recovering_from_a_loss(const BucketEntryInner& e, Timestamp cur) {
    const std::deque<StateReasonSpan> history = e.state_reason_history();
    for (auto span = history.rbegin(); span != history.rend(); ++span) {
      if (span->state_reason.state() == BucketEntryState::Reliable) {
        // The span after it began the run of other states.
        const Timestamp left = (span == history.rbegin() ? cur : std::prev(span)->enter_ts);
        return cur < left + 120'000'000;
      }
      // Only the states a lost answer leads to.
      const BucketEntryStateReason& r = span->state_reason;
      if (r.state() < BucketEntryState::Missing ||
          (r.state() == BucketEntryState::Missing && r.missing_reason() != BucketEntryMissingReason::LostQuestions))
        return false;
    }
    return false;
  }

  // The closest honest nodes: live (Reliable or Unreliable), and the
  // Reliable ones in order. One lost answer ends an entry's steady run and
  // it is Unreliable until a minute of answers; find_closest_nodes puts
  // every Reliable entry before it, so the order is checked on the
  // Reliable ones alone. The share held Reliable is counted.
  void check_closest(std::size_t i, const std::string& who, Timestamp cur) {
    const SimCore& core = cores_.core(i);
    std::vector<std::string> faults;
    const std::vector<NodeId> closest = closest_honest(i);
    std::set<NodeId> recovering;
    for (const NodeId& id : closest) {
      auto found = core.routing_table()->lookup_node_ref(id);
      if (!found || !*found) {
        faults.push_back(who + ": close " + name_of(id) + " not held");
        ++outcome_.closest_causes["not held"];
        continue;
      }
      const auto [s, after_loss] = (*found)->operate([cur](const BucketEntryInner& e) {
        const BucketEntryState state = e.state(cur);
        return std::pair{state, state != BucketEntryState::Reliable && recovering_from_a_loss(e, cur)};
      });
      ++outcome_.closest_entries;
      if (s == BucketEntryState::Reliable) ++outcome_.closest_reliable;
      if (s == BucketEntryState::Unreliable) {
        recovering.insert(id);
        ++outcome_.closest_causes[std::string("Unreliable") + (after_loss ? " after a loss " : " ") + nat_of(id)];
      } else if (s != BucketEntryState::Reliable) {
        ++outcome_.closest_causes[std::string(lumerk::to_string(s)) + " " + nat_of(id)];
        faults.push_back(who + ": close " + name_of(id) + " " + std::string(lumerk::to_string(s)) +
                         "; history: " + history_of(**found));
      }
    }
    std::vector<NodeId> expected;
    for (const NodeId& id : closest)
      if (!recovering.contains(id)) expected.push_back(id);
    const std::vector<get_nodes::Snapshot> found = core.routing_table()->find_closest_snapshots(
        cores_.size(), hash_coordinate_of(core.node_id()), get_nodes::EntryFilters{});
    std::vector<NodeId> returned;
    for (const get_nodes::Snapshot& s : found)
      if (s)
        if (auto id = s->node_ids.typed_group_get(kCryptoKindLMK0); id && honest_id(*id) && !recovering.contains(*id))
          returned.push_back(*id);
    if (returned.size() > expected.size())
      returned.erase(returned.begin() + static_cast<std::ptrdiff_t>(expected.size()), returned.end());
    if (returned != expected) {
      std::string text;
      for (const NodeId& id : returned) text += " " + name_of(id);
      text += " instead of";
      for (const NodeId& id : expected) text += " " + name_of(id);
      faults.push_back(who + ": find_closest_nodes gave" + text);
      ++outcome_.closest_causes["order"];
    }
    ++outcome_.closest_samples;
    if (faults.empty() && recovering.empty()) ++outcome_.closest_all_reliable;
    if (faults.empty()) return;
    ++outcome_.closest_failed;
    for (std::string& f : faults) outcome_.closest_faults.push_back(std::move(f));
  }

  // No honest node Dead or Punished.
  void check_no_dead_honest(std::size_t i, const std::string& who, Timestamp cur, std::vector<std::string>& faults) {
    const SimCore& core = cores_.core(i);
    const auto entries = core.routing_table()->get_entries_with_min_state(cur, BucketEntryState::Punished);
    for (const auto& e : entries->entries) {
      const auto id = e->node_ids.typed_group_get(kCryptoKindLMK0);
      if (!id) continue;
      std::size_t j = 0;
      while (j < cores_.size() && !(cores_.core(j).node_id() == *id)) ++j;
      if (j == cores_.size() || !honest(j)) continue;
      const BucketEntryState s = e->state_reason.state();
      if (s == BucketEntryState::Dead || s == BucketEntryState::Punished)
        faults.push_back(who + ": holds " + cores_.core(j).name() + " as " + e->state_reason.to_string() +
                         "; history: " + history_of(e->node_ref));
    }
  }

  void count_closest_questions() {
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      if (!honest(i)) continue;
      for (const NodeId& id : closest_honest(i)) {
        auto found = cores_.core(i).routing_table()->lookup_node_ref(id);
        if (!found || !*found) continue;
        ++outcome_.closest_pairs;
        QuestionTally& t = outcome_.closest_questions[nat_of(id)];
        const uint64_t span = (*found)->operate([&](const BucketEntryInner& e) {
          const auto& spans = e.answer_stats_accounting().rolling_answer_spans();
          for (const AnswerSpan& a : spans) {
            t.questions += a.questions;
            t.lost += a.lost_questions;
          }
          return spans.empty() ? uint64_t{0} : raw_timestamp() - spans.front().enter_ts;
        });
        outcome_.closest_question_span_us = std::max(outcome_.closest_question_span_us, span);
      }
    }
  }

  void count_carriage(uint32_t now) {
    cores_.net().set_message_observer(nullptr);
    OverlayCarriage& c = outcome_.carriage;
    c.window_ms = now - count_start_ms_;
    c.schedule = schedule_.tally();
    std::vector<ObservedMessage> observed;
    {
      std::lock_guard lock(observed_mutex_);
      observed.swap(observed_);
    }
    std::map<NodeId, std::size_t> recipients;
    std::map<NodeIndex, NodeId> host_nodes;
    for (std::size_t i = 0; i < cores_.size(); ++i) {
      recipients[cores_.core(i).node_id()] = i;
      host_nodes.emplace(cores_.core(i).host(), cores_.core(i).node_id());
    }
    uint64_t entries = 0;
    for (std::size_t i = 0; i < cores_.size(); ++i)
      entries += cores_.core(i)
                     .routing_table()
                     ->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Punished)
                     ->entries.size();
    c.known_peers = cores_.size() ? static_cast<double>(entries) / cores_.size() : 0;
    for (const ObservedMessage& m : observed) {
      if (m.protocol == ProtocolType::UDP) {
        ++c.datagrams;
        c.datagram_bytes += m.data.size();
      } else {
        ++c.stream_messages;
        c.stream_bytes += m.data.size();
      }
      const auto host = host_nodes.find(m.host);
      bool forwarded = false;
      std::string search;
      const auto [to, kind] = cores_.run(opened_operation(
          m.data, recipients, host == host_nodes.end() ? std::nullopt : std::optional<NodeId>(host->second), &forwarded,
          &search));
      if (kind == "StatusQ" && to && host != host_nodes.end())
        ++c.status_questions_by_nats[nat_of(host->second) + " to " + nat_of(cores_.core(*to).node_id())];
      if (!search.empty() && !forwarded) ++c.node_searches_by_target[search];
      KindTally& t = c.by_kind[kind];
      ++t.messages;
      t.bytes += m.data.size();
      if (forwarded) {
        ++t.relayed_messages;
        t.relayed_bytes += m.data.size();
      }
    }
  }

  using Opened = std::pair<std::optional<std::size_t>, std::string>;
  // `forwarded` tells whether the envelope was sent by another node than
  // `sent_by` (a relay's copy); `search`, for a node search's question,
  // whose closest nodes it asks for (node_searches_by_target).
  Awaitable<Opened> opened_operation(const std::vector<uint8_t>& data, const std::map<NodeId, std::size_t>& recipients,
                                     std::optional<NodeId> sent_by = std::nullopt, bool* forwarded = nullptr,
                                     std::string* search = nullptr) {
    OpenedEnvelope opened = co_await open_operation(data, recipients);
    if (forwarded && sent_by && opened.sender) *forwarded = *opened.sender != *sent_by;
    if (!opened.operation) co_return Opened{opened.to, opened.failure};
    if (search)
      if (const RPCQuestion* question = opened.operation->kind().as_question())
        if (const auto* find = std::get_if<RPCOperationFindNodeQ>(&question->detail().value))
          *search = search_target(find->fields(), *opened.sender, *opened.operation_recipient);
    co_return Opened{opened.to, std::string(opened.operation->desc())};
  }

  static std::string search_target(const FindNodeQFields& find, const NodeId& sender, const NodeId& recipient) {
    std::string out = find.hash_coordinate == hash_coordinate_of(sender)      ? "sender's ["
                      : find.hash_coordinate == hash_coordinate_of(recipient) ? "recipient's ["
                                                                              : "another's [";
    for (std::size_t k = 0; k < find.capabilities.size(); ++k) out += (k ? "," : "") + find.capabilities[k].to_string();
    return out + "]";
  }

  OverlayRun run_;
  lumerk::testing::TempDir dir_;
  RecordOperators operators_;
  std::unique_ptr<lumerk::testing::Dnsmasq> dns_;
  SimCores cores_;
  std::set<std::size_t> honest_;
  Timestamp start_us_ = 0;
  std::vector<Timestamp> attach_us_;
  std::vector<std::set<NodeId>> relays_;
  uint32_t count_start_ms_ = 0;
  std::mutex observed_mutex_;
  std::vector<ObservedMessage> observed_;
  IdleSchedule schedule_;
  OverlayOutcome outcome_;
};

// The faults of a run, grouped by what failed (the text after the core's
// name), each group with its first few occurrences.
inline std::string fault_report(const std::vector<std::string>& faults, std::size_t per_group = 3) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const std::string& f : faults) {
    const std::size_t colon = f.find(": ");
    std::string key = colon == std::string::npos ? f : f.substr(colon + 2);
    key = key.substr(0, key.find_first_of(";0123456789"));
    groups[key].push_back(f);
  }
  // The core a fault is about: the first core named after the checking
  // core's own name (the checking core itself when none is).
  const auto subject_of = [](const std::string& f) {
    const std::size_t colon = f.find(": ");
    std::size_t at = f.find("core", colon == std::string::npos ? 0 : colon);
    if (at == std::string::npos) at = f.find("core");
    if (at == std::string::npos) return std::string("-");
    std::size_t end = at + 4;
    while (end < f.size() && f[end] >= '0' && f[end] <= '9') ++end;
    return f.substr(at, end - at);
  };
  std::string out;
  for (const auto& [key, list] : groups) {
    out += "\n[" + std::to_string(list.size()) + "x] " + key;
    std::map<std::string, std::size_t> subjects;
    for (const std::string& f : list) ++subjects[subject_of(f)];
    std::vector<std::pair<std::size_t, std::string>> ranked;
    for (const auto& [name, count] : subjects) ranked.emplace_back(count, name);
    std::sort(ranked.rbegin(), ranked.rend());
    out += "\n    about:";
    for (std::size_t k = 0; k < ranked.size() && k < 12; ++k)
      out += " " + ranked[k].second + " x" + std::to_string(ranked[k].first);
    if (ranked.size() > 12) out += " (" + std::to_string(ranked.size()) + " cores)";
    for (std::size_t k = 0; k < list.size() && k < per_group; ++k) out += "\n    " + list[k];
  }
  return out;
}

inline void expect_closest_held(const OverlayOutcome& out, double share) {
  const double held = out.closest_samples ? 1.0 - static_cast<double>(out.closest_failed) / out.closest_samples : 0.0;
  std::printf(
      "closest nodes held live in %zu of %zu core samples (%.1f %%), all Reliable in %zu (%.1f %%); closest entries "
      "held Reliable: %zu of %zu (%.1f %%)\n",
      out.closest_samples - out.closest_failed, out.closest_samples, held * 100, out.closest_all_reliable,
      out.closest_samples ? 100.0 * static_cast<double>(out.closest_all_reliable) / out.closest_samples : 0.0,
      out.closest_reliable, out.closest_entries,
      out.closest_entries ? 100.0 * static_cast<double>(out.closest_reliable) / out.closest_entries : 0.0);
  for (const auto& [cause, n] : out.closest_causes) std::printf("  closest not held: %-28s %zu\n", cause.c_str(), n);
  for (const auto& [nat, t] : out.closest_questions)
    std::printf("  to closest %-18s %llu questions, %llu unanswered (%.2f %%) over %zu pairs, up to %.0f s\n",
                nat.c_str(), static_cast<unsigned long long>(t.questions), static_cast<unsigned long long>(t.lost),
                t.questions ? 100.0 * static_cast<double>(t.lost) / static_cast<double>(t.questions) : 0.0,
                out.closest_pairs, static_cast<double>(out.closest_question_span_us) / 1e6);
  EXPECT_GT(out.closest_samples, 0u);
  EXPECT_GE(held, share) << out.closest_failed << " of " << out.closest_samples
                         << " core samples failed:" << fault_report(out.closest_faults, 3);
}

}  // namespace lumerk::sim::testing
