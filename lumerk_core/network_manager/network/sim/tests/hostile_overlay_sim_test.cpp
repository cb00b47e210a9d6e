// The overlay of overlay_sim_test.cpp with hostile nodes among its public
// cores, their hostility all test code beside otherwise ordinary cores:
//  - the replayer gets copies of the datagrams honest cores send each other
//    and sends them again to their destination 1–20 s later;
//  - the garbler sends the honest cores it can reach envelopes it signs
//    whose bodies are no operation: bytes that are no signed operation, and
//    a signed operation cut short.
// The honest cores are checked as in the plain run, and also: the garbler
// ends Punished for a failed operation decode in every honest table that
// got its envelopes, and no question or statement reaches a handler twice.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "lumerk_core/rpc_processor/coders/operations/question_records.h"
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

struct Replay {
  uint32_t due_ms = 0;
  SocketAddress to;
  std::vector<uint8_t> data;
};

class HostileOverlay {
 public:
  explicit HostileOverlay(OverlayRun run) : scenario_(std::move(run)) {
    // The third, sixth and ninth public cores after the bootstrap nodes.
    std::vector<std::size_t> publics;
    for (std::size_t i = 2; i < scenario_.run().nats.size(); ++i)
      if (scenario_.run().nats[i] == NatType::None) publics.push_back(i);
    replayer_ = publics.at(2);
    garbler_ = publics.at(5);
    std::set<std::size_t> honest;
    for (std::size_t i = 0; i < scenario_.run().nats.size(); ++i)
      if (i != replayer_ && i != garbler_) honest.insert(i);
    scenario_.set_honest(honest);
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
    cores.net().set_message_observer([this](const ObservedMessage& m) { copy(m); });
    scenario_.on_second = [this](uint32_t now) {
      replay(now);
      if (now >= 60'000 && now % 30'000 < 1000) garble(now);
    };
    OverlayOutcome out = scenario_.run_all();
    cores.net().set_message_observer(nullptr);
    log::set_sink(previous_sink_);
    hostile_faults_ = handled_->repeated();
    for (const std::string& f : garbler_punished()) hostile_faults_.push_back(f);
    return out;
  }

  // What the hostile nodes achieved: operations handled twice, honest
  // cores not punishing the garbler.
  const std::vector<std::string>& hostile_faults() const { return hostile_faults_; }

  std::size_t replayed() const { return replayed_; }
  std::size_t garbled() const { return garbled_.size(); }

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
      RPCResult<std::vector<uint8_t>> signed_bytes =
          encode_signed_operation_bytes(SignedOperation(
          std::make_shared<const std::vector<uint8_t>>(std::move(*operation)), std::nullopt));
      EXPECT_TRUE(signed_bytes);
      if (!signed_bytes) co_return std::vector<uint8_t>{};
      body = std::move(*signed_bytes);
    }
    const SecretKey secret(kCryptoKindLMK0, BareSecretKey(testing::fixed_key_seed(garbler_)));
    APIResult<std::vector<uint8_t>> bytes = co_await envelope->to_encrypted_data(*crypto, body, secret, std::nullopt);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    co_return bytes ? std::move(*bytes) : std::vector<uint8_t>{};
  }

  // Every honest core the garbler sent to holds it Punished for a failed
  // operation decode.
  std::vector<std::string> garbler_punished() {
    std::vector<std::string> faults;
    SimCores& cores = scenario_.cores();
    const NodeId garbler = cores.core(garbler_).node_id();
    for (std::size_t i : garbled_) {
      const SimCore& core = cores.core(i);
      auto found = core.routing_table()->lookup_node_ref(garbler);
      if (!found || !*found) {
        faults.push_back(core.name() + ": does not hold the garbler");
        continue;
      }
      const BucketEntryStateReason state =
          (*found)->operate([](const BucketEntryInner& e) { return e.state_reason(raw_timestamp()); });
      if (state != BucketEntryStateReason::punished(PunishmentReason::FailedToDecodeOperation))
        faults.push_back(core.name() + ": holds the garbler as " + state.to_string() +
                         "; history: " + scenario_.history_of(**found));
    }
    return faults;
  }

  OverlayScenario scenario_;
  std::size_t replayer_ = 0;
  std::size_t garbler_ = 0;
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
  run.link.loss = 0.05;
  run.run_ms = minutes * 60'000;
  run.good_from_ms = std::min<uint32_t>(5, minutes - 1) * 60'000;
  // Nothing counted: the observer is the replayer's.
  run.count_from_ms = std::numeric_limits<uint32_t>::max();
  return run;
}

void expect_held(HostileOverlay& overlay, const OverlayOutcome& out) {
  EXPECT_GT(out.samples, 0u);
  EXPECT_GT(overlay.replayed(), 0u);
  EXPECT_GT(overlay.garbled(), 0u);
  EXPECT_TRUE(overlay.hostile_faults().empty())
      << overlay.hostile_faults().size() << " hostile successes:" << testing::fault_report(overlay.hostile_faults());
  EXPECT_TRUE(out.faults.empty()) << out.faults.size() << " failed checks:" << testing::fault_report(out.faults);
}

TEST(HostileOverlayOnSim, DISABLED_NineCoresWithAReplayerAndAGarbler) {
  HostileOverlay overlay(hostile_run(testing::mixed_nats(6, 1, 0, 0, 0), 3));
  const OverlayOutcome out = overlay.run();
  if (IsSkipped()) return;
  std::printf("[9 hostile] %zu datagrams replayed, %zu cores garbled\n", overlay.replayed(), overlay.garbled());
  expect_held(overlay, out);
}

TEST(HostileOverlayOnSim, DISABLED_ThirtyTwoCoresWithAReplayerAndAGarbler) {
  HostileOverlay overlay(hostile_run(testing::mixed_nats(14, 6, 4, 4, 2), 10));
  const OverlayOutcome out = overlay.run();
  if (IsSkipped()) return;
  expect_held(overlay, out);
}

}  // namespace
}  // namespace lumerk::sim::hostile_overlay_sim_test
