// One node ("bob", this node) with the real crypto component, routing
// table, address filter, receipt manager and relay workers, and doubles of
// the RPC processor, network manager hooks and transport; "alice" and
// "carol" are remote nodes whose envelopes the tests build.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lumerk_core/crypto/envelope/envelope.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/envelopes/tests/doubles.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::testing {

class FakeRpc final : public EnvelopeRpc {
 public:
  Result<void, std::string> enqueue_direct_message(DirectMessage m) override {
    std::lock_guard l(mutex);
    if (refuse) return err(std::string("queue is full"));
    messages.push_back(std::move(m));
    return {};
  }
  Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId id, Sequencing) override {
    std::lock_guard l(mutex);
    resolved.push_back(id);
    co_return resolve_to;
  }
  std::mutex mutex;
  bool refuse = false;
  std::vector<DirectMessage> messages;
  std::vector<NodeId> resolved;
  std::optional<NetworkNodeRefPtr> resolve_to;
};

class FakeHooks final : public EnvelopeNetworkHooks {
 public:
  void count_bytes_received(const Address&, uint64_t n) override {
    std::lock_guard l(mutex);
    counted.push_back(n);
  }
  bool is_client_allowlisted(const NodeId& id) override {
    std::lock_guard l(mutex);
    return allowlisted && *allowlisted == id;
  }
  void record_last_flow(const FilteredNetworkNodeRef&, const Flow& flow, Timestamp) override {
    std::lock_guard l(mutex);
    last_flows.push_back(flow);
  }
  std::mutex mutex;
  std::vector<std::size_t> counted;
  std::optional<NodeId> allowlisted;
  std::vector<Flow> last_flows;
};

class FakeBootstrapSource final : public DirectBootstrapSource {
 public:
  std::vector<SharedPeerInfo> select_boot_answer_peer_infos(std::size_t) override { return peer_infos; }
  std::vector<std::string> bootstrap_list() const override { return list; }
  Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string host) override {
    auto it = txt.find(host);
    if (it == txt.end()) co_return err("no such name: " + host);
    co_return it->second;
  }
  Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>& records) override {
    processed = records;
    return record_keys;
  }
  bool matches_own_public_key(const std::vector<PublicKey>&) const override { return false; }
  SharedPeerInfo own_public_internet_peer_info() const override { return nullptr; }
  SharedPeerInfo public_internet_peer_info_of(const PublicKey& key) const override {
    auto it = known.find(key);
    return it == known.end() ? nullptr : it->second;
  }

  std::vector<SharedPeerInfo> peer_infos;
  std::vector<std::string> list;
  std::map<std::string, std::vector<std::string>> txt;
  std::vector<std::string> processed;
  // What the record processing yields, and the peer infos of known nodes.
  std::vector<std::vector<PublicKey>> record_keys;
  std::map<PublicKey, SharedPeerInfo> known;
};

class NoMarks final : public NodePunishmentMarks {
 public:
  void mark_node_punished(const NodeId&, PunishmentReason) override {}
  void clear_node_punishment(const NodeId&) override {}
};

inline Flow flow_of(ProtocolType p, uint8_t last_octet = 7) {
  return Flow{PeerAddress{p, SocketAddress{Address::ipv4({192, 0, 2, last_octet}), 5150}}, std::nullopt};
}
inline std::vector<uint8_t> pattern_bytes(std::size_t n, uint8_t seed = 7) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + (i % 13) * 5 + i / 199);
  return b;
}
inline SharedBytes shared(std::vector<uint8_t> b) { return std::make_shared<const std::vector<uint8_t>>(std::move(b)); }

class ReceiveFixture : public ::testing::Test {
 protected:
  ReceiveFixture() {
    registry->register_component<NodePunishmentMarks>(std::make_shared<NoMarks>());
    auto g = network_lock.startup();
    std::move(*g).success();
    EXPECT_TRUE(receipts.startup());
    rt.block_on([](std::shared_ptr<RelayWorkers> r) -> Awaitable<void> {
      r->startup();
      co_return;
    }(relays));
  }
  ~ReceiveFixture() override {
    rt.block_on(relays->stop());
    registry->release_all();
  }

  KeyPair keys(const char* who) {
    auto& k = key_pairs[who];
    if (!k) k = cs->generate_keypair();
    return *k;
  }
  NodeId id(const char* who) { return NodeId(kCryptoKindLMK0, BareNodeId(keys(who).value().key.bytes())); }

  std::vector<uint8_t> envelope(const char* from, const char* to, const std::vector<uint8_t>& body,
                                Timestamp ts = 0, OptionalNetworkKey nk = std::nullopt) {
    if (ts == 0) ts = unique_timestamp();
    auto env = EnvelopeENV0::create(*crypto, kCryptoKindLMK0, ts, cs->random_nonce(), id(from), id(to));
    auto b = rt.block_on(env->to_encrypted_data(*crypto, body, key_pair_secret(keys(from)), nk));
    EXPECT_TRUE(b);
    return *b;
  }
  Result<bool, ErrorReport> receive(std::vector<uint8_t> data, const Flow& flow) {
    return rt.block_on(receiver().on_recv_envelope(shared(std::move(data)), flow));
  }
  Result<bool, ErrorReport> receive(SharedBytes data, const Flow& flow) {
    return rt.block_on(receiver().on_recv_envelope(std::move(data), flow));
  }
  EnvelopeReceiver receiver() {
    return EnvelopeReceiver(EnvelopeReceiverDeps{&network_lock, crypto, routing->table, filter, rpc, hooks, bootstrap,
                                                 relays, receipts, network_key, relay_disabled});
  }
  EnvelopeSender sender() {
    return EnvelopeSender(EnvelopeSenderDeps{&network_lock, crypto, routing->table, transport, network_key});
  }
  bool ip_punished(const Flow& f) { return filter->is_ip_addr_punished(f.remote.socket_address.address); }
  void settle_relays() {
    rt.block_on([](std::shared_ptr<FakeTransport> t) -> Awaitable<void> {
      for (int i = 0; i < 50; ++i) co_await lumerk::sleep(1);
      (void)t;
    }(transport));
  }

  Runtime rt{2};
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  CryptoSystemGuard cs = *crypto->get(kCryptoKindLMK0);
  std::map<std::string, std::optional<KeyPair>> key_pairs;
  std::shared_ptr<TableRouting> routing = std::make_shared<TableRouting>(crypto, keys("bob"));
  std::shared_ptr<AddressFilter> filter = std::make_shared<AddressFilter>(registry, AddressFilterConfig{});
  std::shared_ptr<FakeRpc> rpc = std::make_shared<FakeRpc>();
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeBootstrapSource> source = std::make_shared<FakeBootstrapSource>();
  std::shared_ptr<DirectBootstrapAnswers> bootstrap = std::make_shared<DirectBootstrapAnswers>(source, transport);
  std::shared_ptr<RelayWorkers> relays = std::make_shared<RelayWorkers>(transport, 2, 16);
  ReceiptManager receipts;
  StartupLock network_lock;
  OptionalNetworkKey network_key;
  bool relay_disabled = false;
};

}  // namespace lumerk::testing
