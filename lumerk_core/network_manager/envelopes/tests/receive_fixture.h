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

#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/envelopes/send.h"
#include "lumerk_core/network_manager/envelopes/tests/doubles.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"

namespace lumerk::testing {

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

  std::vector<uint8_t> envelope(const char* from, const char* to, const std::vector<uint8_t>& body, Timestamp ts = 0,
                                OptionalNetworkKey nk = std::nullopt) {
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
