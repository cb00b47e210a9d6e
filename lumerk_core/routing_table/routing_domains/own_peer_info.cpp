#include "lumerk_core/routing_table/routing_domains/own_peer_info.h"

#include <future>
#include <optional>
#include <string>
#include <utility>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_tools/cpu_pool.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/runtime.h"

namespace lumerk {

namespace {

// What the peer-info coders ask of the routing table while a node info is
// encoded for signing: the node ids of its keys.
class SigningRoutingTable final : public PeerInfoRoutingTable {
 public:
  explicit SigningRoutingTable(const RoutingTable& table) : table_(table) {}
  std::optional<RoutingDomain> routing_domain_for_received_node_info(RoutingDomain, const NodeInfo&) const override {
    return std::nullopt;  // the own node info is not received
  }
  APIResult<NodeId> generate_node_id_hash(const PublicKey& key) const override {
    return table_.generate_node_id_hash(key);
  }
  std::optional<PublicKey> public_key(CryptoKind kind) const override { return table_.public_key(kind); }

 private:
  const RoutingTable& table_;
};

// Runs `work` where signing may run: at once off the runtime, else as a CPU
// pool job the calling thread waits for.
template <class F>
auto off_runtime(F work) -> decltype(work()) {
  if (Runtime::current() == nullptr) return work();
  using R = decltype(work());
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  auto job = std::make_shared<OffRuntimeJob>();
  cpu_pool_execute([promise, job, work = std::move(work)]() mutable { promise->set_value(work()); });
  R result = future.get();
  return result;
}

}  // namespace

APIResult<std::vector<Signature>> generate_signatures(const Crypto& crypto, std::span<const uint8_t> message,
                                                      std::span<const KeyPair> key_pairs) {
  std::vector<Signature> out;
  for (const KeyPair& pair : key_pairs) {
    if (pair.kind() != kCryptoKindLMK0) continue;
    std::optional<CryptoSystemGuard> system = crypto.get(kCryptoKindLMK0);
    if (!system) return err(LumerkAPIError::generic("unsupported crypto kind"));
    auto signature = (*system)->sign(key_pair_public(pair), key_pair_secret(pair), message);
    if (!signature) return err(std::move(signature.error()));
    out.push_back(std::move(*signature));
  }
  return out;
}

APIResult<PeerInfo> sign_peer_info(const RoutingTable& routing_table, const Crypto& crypto, RoutingDomain domain,
                                   const SecretKeyGroup& secret_keys, NodeInfo node_info) {
  // The key checks, the encoding and the node ids are those of an unsigned
  // peer info; the signatures over its message are added here.
  PublicKeyGroup public_keys;
  for (const CryptoInfo& info : node_info.crypto_info_list()) public_keys.typed_group_add(info.typed_public_key());
  std::vector<KeyPair> key_pairs;
  const SigningRoutingTable coders_view(routing_table);
  auto unsigned_info = PeerInfo::new_unsigned(coders_view, domain, std::move(node_info));
  if (!unsigned_info) return err(std::move(unsigned_info.error()));
  for (const PublicKey& key : public_keys) {
    const std::optional<SecretKey> secret = secret_keys.typed_group_get(key.kind());
    if (!secret) return err(LumerkAPIError::internal("secret key not found for public key: " + key.to_string()));
    key_pairs.push_back(make_key_pair(key.kind(), key.value(), secret->value()));
  }
  auto signatures = generate_signatures(crypto, unsigned_info->node_info_message(), key_pairs);
  if (!signatures) return err(std::move(signatures.error()));
  return PeerInfo(domain, unsigned_info->node_ids(), unsigned_info->node_info(), unsigned_info->node_info_message(),
                  std::move(*signatures));
}

NodeInfo own_node_info(const RoutingTable& routing_table, const RoutingDomainDetailCommon& common,
                       Timestamp timestamp) {
  const RoutingDomain domain = common.routing_domain();
  std::vector<RelayInfo> relay_infos;
  for (const RoutingDomainRelay& relay : common.relays()) {
    const NodeRef& node = relay.relay_node.node_ref();
    const NodeIdGroup node_ids = node.node_ids();
    const SharedPeerInfo relay_peer_info = node.peer_info(domain);
    if (!relay_peer_info) {
      core_log(log::Level::Debug, "rtab", common.log_key(),
               "not including relay node " + node_ids.typed_group_fmt() + " in peer info for routing domain " +
                   std::string(to_string(domain)));
      continue;
    }
    const NodeInfo& relay_node_info = relay_peer_info->node_info();
    // Sorted and cut to the directly reachable classes by the relay info.
    relay_infos.push_back(RelayInfo::create(relay_node_info.timestamp(), node_ids.items,
                                            relay_node_info.outbound_protocols(), relay_node_info.address_types(),
                                            relay.dial_info_details, relay.relay_kind));
  }

  std::vector<CryptoInfo> crypto_infos;
  if (auto info = CryptoInfo::from_public_key(routing_table.public_key(kCryptoKindLMK0)))
    crypto_infos.push_back(std::move(*info));
  const RoutingDomainNetworkConfig& config = common.network_config;
  return NodeInfo::create(timestamp, {kOwnEnvelopeVersion}, std::move(crypto_infos),
                          std::vector<Capability>(config.capabilities.begin(), config.capabilities.end()),
                          config.outbound_protocols, config.address_types, common.dial_info_details,
                          std::move(relay_infos));
}

SharedPeerInfo build_own_peer_info(const RoutingDomainDetailCommon& common) {
  const LumerkComponentRegistry registry = common.registry();
  const std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry);
  const std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry);
  const Timestamp timestamp = monotonic_timestamp();
  NodeInfo node_info = own_node_info(*routing_table, common, timestamp);
  SecretKeyGroup secret_keys = SecretKeyGroup::typed_group_from_value(routing_table->secret_key(kCryptoKindLMK0));
  const RoutingDomain domain = common.routing_domain();
  auto signed_info = off_runtime([&routing_table, &crypto, domain, secret_keys = std::move(secret_keys),
                                  node_info = std::move(node_info)]() mutable {
    return sign_peer_info(*routing_table, *crypto, domain, secret_keys, std::move(node_info));
  });
  PeerInfo peer_info = unwrap_or_log_with_message(std::move(signed_info), "our own peerinfo should never fail");
  return std::make_shared<const PeerInfo>(std::move(peer_info));
}

}  // namespace lumerk
