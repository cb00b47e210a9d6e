// The TXT bootstrap of a bootstrap host name through a network manager,
// against a real DNS server on loopback serving records signed with two
// configured keys (or version-0 host lists for a node without keys), and
// the bound on the version-0 node look-ups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_core/network_manager/bootstrap/tests/peer_info_routing_double.h"
#include "lumerk_core/network_manager/bootstrap/txt_bootstrap.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/dnsmasq.h"
#include "lumerk_tools/testing/test_support.h"
#include "lumerk_tools/wait_queue.h"

namespace lumerk::txt_bootstrap_test {
namespace {

using testing::BootstrapRecordSigner;
using testing::Dnsmasq;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::V1RecordFields;

// One TXT record holding exactly `text`, as a line of a dnsmasq
// configuration file: only there do quotes keep the commas of a text
// (on the command line dnsmasq splits at every one).
std::string txt(const std::string& name, const std::string& text) {
  return "txt-record=" + name + ",\"" + text + "\"\n";
}

// The LMK0 key of each peer, as record key text.
std::set<std::string> peer_keys(const std::vector<SharedPeerInfo>& peers) {
  std::set<std::string> out;
  for (const auto& p : peers)
    for (const auto& c : p->node_info().crypto_info_list()) out.insert(c.public_key().to_string());
  return out;
}

bool logged(log::CaptureSink& sink, const std::string& text) {
  for (const auto& r : sink.matching(log::Level::Debug, "net"))
    if (r.message == text) return true;
  return false;
}

struct Operators {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  BootstrapRecordSigner first{*crypto}, second{*crypto}, stranger{*crypto};
  std::string node_a = testing::fresh_node_key_text(*crypto);
  std::string node_b = testing::fresh_node_key_text(*crypto);
  std::string node_c = testing::fresh_node_key_text(*crypto);
  ~Operators() { registry->release_all(); }
};

// A node: a network manager with the Crypto component and a routing table
// in its registry, and the bootstrap keys it is configured with.
struct Node {
  Node(ResolverConfig resolver, std::vector<PublicKey> keys) {
    crypto = Crypto::create_registered(registry);
    registry->register_component<PeerInfoRoutingTable>(routing);
    auto config = std::make_shared<LumerkConfig>();
    config->network.routing_table.bootstrap_keys = std::move(keys);
    NetworkManagerEnvironment env{registry, bus, {}, {}, {}, std::move(resolver), config};
    nm = std::make_shared<NetworkManager>(std::move(env), std::make_shared<NetworkManagerStartupContext>(),
                                          std::nullopt, NetworkManagerSettings{1, 16});
    registry->register_component<NetworkManager>(nm);
  }
  ~Node() { registry->release_all(); }
  Result<std::vector<SharedPeerInfo>, ErrorReport> bootstrap(std::string host) {
    return rt.block_on(nm->txt_bootstrap(std::move(host)));
  }

  Runtime rt{2};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<testing::PeerInfoRoutingDouble> routing = std::make_shared<testing::PeerInfoRoutingDouble>();
  EventBus bus;
  std::shared_ptr<NetworkManager> nm;
};

class TxtBootstrapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ops_ = new Operators;
    auto& o = *ops_;
    const std::string a = o.first.record(V1RecordFields{"0", o.node_a, "10.1.0.1", "U5150", "1", {}});
    const std::string b = o.second.record(V1RecordFields{"0", o.node_b, "10.1.0.2", "U5150,T5151", "2", {}});
    const std::string foreign = o.stranger.record(V1RecordFields{"0", o.node_c, "10.1.0.3", "U5150", "3", {}});
    const std::string v2 = "2|ENV0|" + o.node_c + "|10.1.0.3|U5150|3|sig";
    dir_ = new testing::TempDir;
    const auto conf = dir_->path() / "records.conf";
    std::ofstream(conf) << txt("v1.test", a) << txt("v1.test", b)  //
                        << txt("spf.test", a) << txt("spf.test", b) << txt("spf.test", "v=spf1 -all")
                        << txt("mixed.test", a) << txt("mixed.test", foreign) << txt("mixed.test", v2)
                        << txt("mixed.test", b)
                        // Version-0 host lists and their nodes' records; both nodes are
                        // the same node (key A), reached over UDP and TCP.
                        << txt("v0.test", "alpha,beta.") << txt("alpha.v0.test", "0|0|" + o.node_a + "|node.test|U5150")
                        << txt("beta", "0|0|" + o.node_a + "|node.test|T5151");
    dns_ = new Dnsmasq({"--conf-file=" + conf.string(), "--host-record=node.test,10.2.0.1"});
  }
  static void TearDownTestSuite() {
    delete dns_;
    delete dir_;
    delete ops_;
  }
  void SetUp() override { ASSERT_TRUE(dns_->running()) << dns_->log(); }
  std::vector<PublicKey> keys() const { return {ops_->first.public_key(), ops_->second.public_key()}; }

  static testing::TempDir* dir_;
  static Dnsmasq* dns_;
  static Operators* ops_;
};
testing::TempDir* TxtBootstrapTest::dir_ = nullptr;
Dnsmasq* TxtBootstrapTest::dns_ = nullptr;
Operators* TxtBootstrapTest::ops_ = nullptr;

TEST_F(TxtBootstrapTest, SignedRecordsGiveTheirPeers) {
  Node node(dns_->config(), keys());
  log::ScopedCapture logs;
  auto peers = node.bootstrap("v1.test");
  ASSERT_TRUE(peers) << peers.error().to_string();
  EXPECT_EQ(peer_keys(*peers), (std::set<std::string>{ops_->node_a, ops_->node_b}));
  for (const auto& p : *peers) EXPECT_EQ(p->routing_domain(), RoutingDomain::PublicInternet);

  // Another service's line on the same name changes nothing.
  auto beside_spf = node.bootstrap("spf.test");
  ASSERT_TRUE(beside_spf) << beside_spf.error().to_string();
  EXPECT_EQ(peer_keys(*beside_spf), peer_keys(*peers));
  EXPECT_TRUE(logged(logs.sink(), "ignoring older bootstrap record version: v=spf1 -all"));
}

TEST_F(TxtBootstrapTest, ForeignAndNewerRecordsAreSkipped) {
  Node node(dns_->config(), keys());
  log::ScopedCapture logs;
  auto peers = node.bootstrap("mixed.test");
  ASSERT_TRUE(peers) << peers.error().to_string();
  EXPECT_EQ(peer_keys(*peers), (std::set<std::string>{ops_->node_a, ops_->node_b}));
  EXPECT_TRUE(
      logged(logs.sink(), "unsupported bootstrap record version: 2|ENV0|" + ops_->node_c + "|10.1.0.3|U5150|3|sig"));
  // The name without any record: nothing, and no error.
  auto nothing = node.bootstrap("none.test");
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_THAT(*nothing, IsEmpty());
  EXPECT_TRUE(logged(logs.sink(), "no suitable txt record in bootstrap response"));
}

TEST_F(TxtBootstrapTest, HostListsOnlyWithoutKeys) {
  {
    // With keys the unsigned host list is ignored and nothing looked up.
    Node node(dns_->config(), keys());
    auto peers = node.bootstrap("v0.test");
    ASSERT_TRUE(peers) << peers.error().to_string();
    EXPECT_THAT(*peers, IsEmpty());
    EXPECT_EQ(dns_->query_count("TXT", "alpha.v0.test"), 0u);
  }
  Node node(dns_->config(), {});
  auto peers = node.bootstrap("v0.test");
  ASSERT_TRUE(peers) << peers.error().to_string();
  EXPECT_EQ(dns_->query_count("TXT", "alpha.v0.test"), 1u);
  EXPECT_EQ(dns_->query_count("TXT", "beta"), 1u);
  // The two nodes' records share their key: one peer on both dial infos.
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peer_keys(*peers), std::set<std::string>{ops_->node_a});
  const SocketAddress udp = SocketAddress::parse("10.2.0.1:5150").value();
  const SocketAddress tcp = SocketAddress::parse("10.2.0.1:5151").value();
  EXPECT_THAT(peers->front()->node_info().dial_info_detail_list(),
              ElementsAre(DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(udp)},
                          DialInfoDetail{DialInfoClass::Direct, DialInfo::tcp(tcp)}));
}

TEST_F(TxtBootstrapTest, NoKeysIsSaidOnceAtStartUp) {
  struct Case {
    bool with_keys;
    std::size_t warnings;
  };
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    Node node(dns_->config(), c.with_keys ? keys() : std::vector<PublicKey>{});
    log::ScopedCapture logs;
    ASSERT_TRUE(node.rt.block_on(node.nm->init()));
    std::size_t warnings = 0;
    for (const auto& r : logs->matching(log::Level::Warn, "net"))
      warnings += r.message == "No signing keys in config. Proceeding with UNVERIFIED bootstrap.";
    EXPECT_EQ(warnings, c.warnings) << c.with_keys;
  }
}

TEST(V0NodeLookups, NamesOfHostLists) {
  EXPECT_THAT(v0_node_host_names({"alpha, beta.", "a,,b"}, "boot.test"),
              ElementsAre("alpha.boot.test", "beta.", "a.boot.test", ".boot.test", "b.boot.test"));
}

// Holds every answer until as many look-ups are open as may be, so a
// gatherer that opened more would be seen doing so.
struct HoldingResolver {
  std::mutex mutex;
  WaitQueue<> waiters{mutex};
  std::size_t total = 0;
  std::size_t open = 0;
  std::size_t finished = 0;
  std::size_t most_open = 0;
  uint64_t releases = 0;

  void release_if_full() {
    if (open == std::min(kMaxConcurrentV0NodeLookups, total - finished)) {
      ++releases;
      waiters.notify_all();
    }
  }
  static Awaitable<std::vector<std::string>> lookup(std::shared_ptr<HoldingResolver> self, std::string host) {
    uint64_t entered = 0;
    {
      std::lock_guard lock(self->mutex);
      ++self->open;
      self->most_open = std::max(self->most_open, self->open);
      entered = self->releases;
      self->release_if_full();
    }
    auto released = self->waiters.wait([&] { return self->releases > entered; });
    co_await std::move(released);
    std::lock_guard lock(self->mutex);
    --self->open;
    ++self->finished;
    if (self->open > 0) self->release_if_full();
    co_return std::vector<std::string>{"text of " + host.substr(0, 2), "shared"};
  }
};

TEST(V0NodeLookups, AtMostEightAtOnce) {
  Runtime rt{2};
  auto resolver = std::make_shared<HoldingResolver>();
  std::vector<std::string> hosts;
  for (int i = 0; i < 40; ++i) hosts.push_back(std::to_string(10 + i) + ".boot.test");
  resolver->total = hosts.size();
  V0NodeLookup lookup = [resolver](std::string host) { return HoldingResolver::lookup(resolver, std::move(host)); };
  const auto texts = rt.block_on(gather_v0_node_texts(hosts, lookup));
  EXPECT_EQ(resolver->finished, 40u);
  EXPECT_EQ(resolver->most_open, kMaxConcurrentV0NodeLookups);
  // Every answer's texts once, sorted.
  ASSERT_EQ(texts.size(), 41u);
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  EXPECT_EQ(texts.back(), "text of 49");
}

}  // namespace
}  // namespace lumerk::txt_bootstrap_test
