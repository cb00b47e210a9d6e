#include "lumerk_core/network_manager/bootstrap/bootstrap_peers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk {

namespace {

constexpr std::string_view kBootstrapPeersLog = "net";

bool is_own_node(const BootstrapRecord& record, const PeerInfoRoutingTable& routing_table) {
  const bool own = std::any_of(record.public_keys().begin(), record.public_keys().end(),
                               [&](const PublicKey& key) { return routing_table.public_key(key.kind()) == key; });
  if (own) log::debug(kBootstrapPeersLog, "Ignoring own node in bootstrap list");
  return own;
}

SharedPeerInfo unsigned_peer_info(const BootstrapRecord& record, const PeerInfoRoutingTable& routing_table) {
  std::vector<CryptoInfo> crypto_info;
  for (const auto& key : record.public_keys()) {
    if (key.kind() != kCryptoKindLMK0) {
      log::warn(kBootstrapPeersLog, "Ignoring unsupported bootstrap crypto kind: " + key.kind().to_string());
      continue;
    }
    crypto_info.push_back(CryptoInfo::lmk0(key.value()));
  }
  NodeInfo node_info = NodeInfo::create(raw_timestamp(), record.envelope_support(), std::move(crypto_info), {},
                                        ProtocolTypeSet::all(), AddressTypeSet::all(), record.dial_info_details(), {});
  auto peer_info = PeerInfo::new_unsigned(routing_table, RoutingDomain::PublicInternet, std::move(node_info));
  if (!peer_info) {
    log::error(kBootstrapPeersLog, "Bootstrap has invalid peer info: " + peer_info.error().to_string());
    return nullptr;
  }
  return std::make_shared<const PeerInfo>(std::move(*peer_info));
}

// The first peer whose node info lists one of the record's keys.
SharedPeerInfo matching_peer(const BootstrapRecord& record, const std::vector<SharedPeerInfo>& peers) {
  for (const auto& peer : peers) {
    PublicKeyGroup keys;
    for (const auto& info : peer->node_info().crypto_info_list())
      keys.typed_group_add(PublicKey(kCryptoKindLMK0, info.public_key()));
    for (const auto& key : record.public_keys())
      if (keys.typed_group_get(key.kind()) == key) return peer;
  }
  return nullptr;
}

}  // namespace

std::vector<SharedPeerInfo> process_txt_bootstrap_records(std::vector<BootstrapRecord> records,
                                                          const PeerInfoRoutingTable& routing_table) {
  std::vector<SharedPeerInfo> out;
  for (const auto& record : records) {
    if (is_own_node(record, routing_table)) continue;
    if (auto peer = unsigned_peer_info(record, routing_table)) out.push_back(std::move(peer));
  }
  return out;
}

std::vector<SharedPeerInfo> process_direct_bootstrap_peers(std::vector<BootstrapRecord> records,
                                                           const PeerInfoRoutingTable& routing_table,
                                                           const std::vector<SharedPeerInfo>& peers) {
  std::vector<SharedPeerInfo> out;
  for (const auto& record : records) {
    if (is_own_node(record, routing_table)) continue;
    SharedPeerInfo peer = matching_peer(record, peers);
    if (!peer) peer = unsigned_peer_info(record, routing_table);
    if (peer) out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace lumerk
