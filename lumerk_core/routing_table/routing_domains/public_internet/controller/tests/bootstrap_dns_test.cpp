// The bootstrap of whole cores from DNS: eight cores on the simulated
// network, each configured with one bootstrap host name and one signing
// key, look the name up at a real DNS server on loopback that serves a
// signed version-1 record of core 0, and bootstrap from it, each on its
// own ticks. The listed node, once it has published its peer info, answers
// with it, so the others count it as answering and leave NeedsBootstrap
// through it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_core/network_manager/network/sim/tests/sim_cores.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/testing/dnsmasq.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::bootstrap_dns_test {
namespace {

using sim::testing::SimCore;
using sim::testing::SimCoreOptions;
using sim::testing::SimCores;
using testing::BootstrapRecordSigner;
using testing::Dnsmasq;
using testing::V1RecordFields;

constexpr std::size_t kCores = 8;
constexpr const char* kName = "boot.test";

// The operators' keys, made with a crypto component of their own.
struct Operators {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  BootstrapRecordSigner configured{*crypto}, stranger{*crypto};
  ~Operators() { registry->release_all(); }
};

std::shared_ptr<PublicInternetRoutingDomainController> public_internet(const SimCore& core) {
  return std::dynamic_pointer_cast<PublicInternetRoutingDomainController>(core.public_internet());
}

PublicInternetReadinessStage outbound(const SimCore& core) {
  return public_internet(core)->compute_readiness().outbound;
}

// The signed record of `core` at its published UDP dial info.
std::string record_of(const BootstrapRecordSigner& signer, const SimCore& core) {
  const SharedPeerInfo info = core.introduction();
  std::string host, dial_infos;
  for (const DialInfoDetail& d : info->node_info().dial_info_detail_list()) {
    if (d.dial_info.protocol_type() != ProtocolType::UDP) continue;
    host = d.dial_info.address().to_string();
    dial_infos = "U" + std::to_string(d.dial_info.port());
    break;
  }
  const std::string key = core.routing_table()->public_key(kCryptoKindLMK0).value().to_string();
  return signer.record(V1RecordFields{"0", key, host, dial_infos, "1", {}});
}

// Lets an established node settle by its own ticks: it knows the others,
// so it confirms its dial info, publishes its peer info and, having asked
// the others and heard them answer, needs no bootstrap of its own.
bool settle_established(SimCores& cores, const SimCore& core) {
  return cores.run_until(
      [&] {
        return core.published_peer_info() != nullptr && outbound(core) > PublicInternetReadinessStage::NeedsBootstrap;
      },
      30'000, 1000);
}

class BootstrapFromDns : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = std::make_unique<Dnsmasq>(std::vector<std::string>{});
    if (!dns_->running()) GTEST_SKIP() << "no dnsmasq: " << dns_->log();
  }

  // Eight attached cores that trust the configured key; with `publish`,
  // core 0 knows the others, has published its peer info and is out of
  // NeedsBootstrap, as a running bootstrap node is (else it knows nobody
  // and has published nothing). Then the name's record, signed by
  // `signer`, is served.
  void start(SimCores& cores, const BootstrapRecordSigner& signer, bool publish) {
    SimCoreOptions options;
    options.resolver = dns_->config();
    options.adjust_config = [key = ops_.configured.public_key()](LumerkConfig& c) {
      c.network.routing_table.bootstrap = {kName};
      c.network.routing_table.bootstrap_keys = {key};
    };
    for (std::size_t i = 0; i < kCores; ++i) ASSERT_NE(cores.add_core(options), nullptr);
    SimCore& boot = cores.core(0);
    if (!publish) {
      ASSERT_TRUE(cores.attach_all());
    } else {
      // Core 0 comes up last and learns the others at once. A node that
      // has gone 10 s without a responsive peer needs bootstrap, and in
      // NeedsBootstrap it asks its known peers nothing: its own record
      // gives it no one to bootstrap from, so had it waited for the
      // others' attaches (a second or so of ticks each) it would never
      // have heard one of them answer.
      for (std::size_t i = 1; i < kCores; ++i) ASSERT_TRUE(cores.attach(cores.core(i))) << cores.core(i).name();
      ASSERT_TRUE(cores.attach(boot));
      for (std::size_t i = 1; i < kCores; ++i) ASSERT_TRUE(cores.introduce(boot, cores.core(i)));
      ASSERT_TRUE(settle_established(cores, boot))
          << to_string(outbound(boot)) << ", " << to_string(boot.public_internet()->compute_readiness().inbound) << "\n"
          << boot.public_internet()->compute_readiness().relay_requirements->to_string();
    }
    const auto conf = dir_.path() / "records.conf";
    std::ofstream(conf) << "txt-record=" << kName << ",\"" << record_of(signer, boot) << "\"\n";
    ASSERT_TRUE(dns_->restart({"--conf-file=" + conf.string()})) << dns_->log();
    // The cores looked the name up while it had no record and now wait
    // longer and longer between look-ups: each starts over, as after a
    // change of its network, so that every one of them asks again now.
    for (std::size_t i = 0; i < kCores; ++i) public_internet(cores.core(i))->reset_bootstrap_backoff();
  }

  // Lets the cores' own ticks run until `done` holds or `limit_ms` of
  // simulated time have passed.
  static bool tick_until(SimCores& cores, const std::function<bool()>& done, uint32_t limit_ms) {
    return cores.run_until(done, limit_ms, 1000);
  }

  // How often `core` logged a bootstrap through `boot`.
  static std::size_t bootstrap_attempts(log::CaptureSink& logs, const SimCore& core, const NodeId& boot) {
    const std::string key(public_internet(core)->log_key());
    const std::string line = "Attempting bootstrap: " + NodeIdGroup::typed_group_from_value(boot).typed_group_fmt();
    std::size_t attempts = 0;
    for (const log::Record& r : logs.matching(log::Level::Debug, "rtab"))
      if (const std::string* k = r.field(kLogKeyField); k && *k == key) attempts += r.message == line;
    return attempts;
  }

  lumerk::testing::TempDir dir_;
  std::unique_ptr<Dnsmasq> dns_;
  Operators ops_;
};

TEST_F(BootstrapFromDns, EveryCoreReachesTheListedNodeThroughItsRecord) {
  SimCores cores(303);
  start(cores, ops_.configured, false);
  if (HasFatalFailure()) return;
  log::ScopedCapture logs;
  tick_until(
      cores, [] { return false; }, 5'000);
  EXPECT_GE(dns_->query_count("TXT", kName), kCores - 1);
  const NodeId boot = cores.core(0).node_id();
  for (std::size_t i = 1; i < kCores; ++i) {
    const SimCore& core = cores.core(i);
    // The record's peer is in the table and was asked.
    auto entry = core.routing_table()->lookup_node_ref(boot);
    ASSERT_TRUE(entry && entry->has_value()) << core.name();
    EXPECT_GE(bootstrap_attempts(logs.sink(), core, boot), 1u) << core.name();
  }
}

TEST_F(BootstrapFromDns, EveryCoreLeavesNeedsBootstrapThroughTheListedNode) {
  SimCores cores(301);
  start(cores, ops_.configured, true);
  if (HasFatalFailure()) return;
  for (std::size_t i = 1; i < kCores; ++i)
    ASSERT_EQ(outbound(cores.core(i)), PublicInternetReadinessStage::NeedsBootstrap) << cores.core(i).name();

  const bool all_out = tick_until(
      cores,
      [&] {
        for (std::size_t i = 0; i < kCores; ++i)
          if (outbound(cores.core(i)) <= PublicInternetReadinessStage::NeedsBootstrap) return false;
        return true;
      },
      60'000);
  for (std::size_t i = 0; i < kCores; ++i)
    EXPECT_GT(outbound(cores.core(i)), PublicInternetReadinessStage::NeedsBootstrap)
        << cores.core(i).name() << ": " << to_string(outbound(cores.core(i)));
  EXPECT_TRUE(all_out);
  // Each core looked the name up and kept the listed node as its
  // bootstrap peer.
  EXPECT_GE(dns_->query_count("TXT", kName), kCores - 1);
  const NodeId boot = cores.core(0).node_id();
  for (std::size_t i = 1; i < kCores; ++i) {
    const std::vector<NodeRef> peers =
        public_internet(cores.core(i))->detail([](const RoutingDomainDetail& d) { return d.bootstrap_peers(); });
    ASSERT_EQ(peers.size(), 1u) << cores.core(i).name();
    EXPECT_EQ(peers.front().node_ids().typed_group_get(kCryptoKindLMK0), boot) << cores.core(i).name();
  }
}

TEST_F(BootstrapFromDns, ARecordSignedWithAnotherKeyBootstrapsNobody) {
  SimCores cores(302);
  start(cores, ops_.stranger, false);
  if (HasFatalFailure()) return;
  log::ScopedCapture logs;
  tick_until(
      cores, [] { return false; }, 5'000);
  EXPECT_GE(dns_->query_count("TXT", kName), kCores - 1);
  for (std::size_t i = 1; i < kCores; ++i) {
    const SimCore& core = cores.core(i);
    EXPECT_EQ(outbound(core), PublicInternetReadinessStage::NeedsBootstrap) << core.name();
    // The record never makes the core bootstrap through the listed node.
    EXPECT_EQ(bootstrap_attempts(logs.sink(), core, cores.core(0).node_id()), 0u) << core.name();
    EXPECT_TRUE(
        public_internet(core)->detail([](const RoutingDomainDetail& d) { return d.bootstrap_peers(); }).empty());
  }
}

}  // namespace
}  // namespace lumerk::bootstrap_dns_test
