#include "lumerk_core/rpc_coders/peer_info_coder.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumerk_core/rpc_coders/node_info_coder.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"
#include "lumerk_core/rpc_coders/wire_message.h"

namespace lumerk {

namespace {

// The public keys the node info lists, one per kind.
APIResult<PublicKeyGroup> node_info_public_keys(const NodeInfo& node_info, RoutingDomain routing_domain) {
  PublicKeyGroup keys;
  for (const auto& crypto_info : node_info.crypto_info_list()) keys.typed_group_add(crypto_info.typed_public_key());
  const std::string domain(to_string(routing_domain));
  if (keys.empty())
    return err(LumerkAPIError::internal("no public keys for peer info (" + domain + ")\n" + node_info.debug_text()));
  if (keys.size() > MAX_CRYPTO_KINDS)
    return err(LumerkAPIError::internal("too many public keys for peer info (" + domain + "): " + keys.debug_text() +
                                        "\n" + node_info.debug_text()));
  return keys;
}

APIResult<NodeIdGroup> node_ids_of(const PeerInfoRoutingTable& routing_table, const PublicKeyGroup& keys) {
  NodeIdGroup ids;
  for (const auto& key : keys) {
    auto id = routing_table.generate_node_id_hash(key);
    if (!id) return err(std::move(id.error()));
    ids.typed_group_add(std::move(*id));
  }
  return ids;
}

// The node info of a message: a message or root the reader refuses is a
// parse error carrying the bytes; a node info the decoder refuses keeps the
// decoder's text.
APIResult<NodeInfo> read_node_info(std::span<const uint8_t> message) {
  try {
    detail::ReadMessage read(message);
    const auto root = read.reader().getRoot<wire::NodeInfo>();
    auto node_info = wire_boundary([&] { return decode_node_info(root); });
    if (!node_info) return err(api_error_from_rpc_error(node_info.error()));
    return std::move(*node_info);
  } catch (const kj::Exception& e) {
    return err(
        LumerkAPIError::parse_error(e.getDescription().cStr(), std::vector<uint8_t>(message.begin(), message.end())));
  }
}

// The checks of a peer info whose node info has been read: its signatures
// against the node info's keys, the routing domain it is valid in, the node
// ids of the keys. What the crypto component and the routing table decide,
// as they are now.
struct PeerInfoChecks {
  RoutingDomain routing_domain;
  NodeIdGroup node_ids;
};

APIResult<std::optional<PeerInfoChecks>> check_peer_info(const PeerInfoRoutingTable& routing_table,
                                                         const Crypto& crypto, RoutingDomain received_in,
                                                         std::span<const uint8_t> message,
                                                         std::span<const Signature> signatures,
                                                         const NodeInfo& node_info, const PublicKeyGroup& keys) {
  auto verified = crypto.verify_signatures(keys.items, message, signatures);
  if (!verified) return err(std::move(verified.error()));
  if (!*verified) return err(LumerkAPIError::generic("invalid signature for node info"));
  if ((*verified)->empty()) return std::optional<PeerInfoChecks>();

  const auto routing_domain = routing_table.routing_domain_for_received_node_info(received_in, node_info);
  if (!routing_domain) return std::optional<PeerInfoChecks>();

  auto node_ids = node_ids_of(routing_table, keys);
  if (!node_ids) return err(std::move(node_ids.error()));
  return std::optional<PeerInfoChecks>(PeerInfoChecks{*routing_domain, std::move(*node_ids)});
}

// Peer infos read before, kept by the exact bytes they came in (the node
// info message and the signatures): the hops of a route name the same next
// node's peer info in every message, and a peer sends its own again and
// again. What the bytes alone decide (the node info and its keys) is read
// once; the checks are made on every read, and the peer info read before
// is handed out again only when they come out as they did for it.
class ReadPeerInfos {
 public:
  struct Kept {
    SharedPeerInfo peer_info;
    PublicKeyGroup keys;
  };

  std::optional<Kept> find(std::span<const uint8_t> message, std::span<const Signature> signatures) const {
    const std::size_t hash = hash_of(message);
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.hash != hash || !e.kept.peer_info) continue;
      const PeerInfo& p = *e.kept.peer_info;
      if (std::equal(message.begin(), message.end(), p.node_info_message().begin(), p.node_info_message().end()) &&
          std::equal(signatures.begin(), signatures.end(), p.signatures().begin(), p.signatures().end()))
        return e.kept;
    }
    return std::nullopt;
  }

  void keep(Kept kept) {
    const std::size_t hash = hash_of(kept.peer_info->node_info_message());
    std::lock_guard lock(mutex_);
    entries_[next_] = Entry{hash, std::move(kept)};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  static constexpr std::size_t kKept = 64;
  struct Entry {
    std::size_t hash = 0;
    Kept kept;
  };

  static std::size_t hash_of(std::span<const uint8_t> bytes) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  mutable std::mutex mutex_;
  std::array<Entry, kKept> entries_;
  std::size_t next_ = 0;
};

ReadPeerInfos& read_peer_infos() {
  static ReadPeerInfos* const infos = new ReadPeerInfos();
  return *infos;
}

// The peer info of the bytes after the checks, and its keys.
APIResult<std::optional<ReadPeerInfos::Kept>> read_and_check_peer_info(const PeerInfoRoutingTable& routing_table,
                                                                       const Crypto& crypto, RoutingDomain received_in,
                                                                       std::span<const uint8_t> message,
                                                                       std::span<const Signature> signatures) {
  auto node_info = read_node_info(message);
  if (!node_info) return err(std::move(node_info.error()));
  auto keys = node_info_public_keys(*node_info, received_in);
  if (!keys) return err(std::move(keys.error()));
  auto checks = check_peer_info(routing_table, crypto, received_in, message, signatures, *node_info, *keys);
  if (!checks) return err(std::move(checks.error()));
  if (!*checks) return std::optional<ReadPeerInfos::Kept>();
  auto peer_info = std::make_shared<const PeerInfo>((*checks)->routing_domain, std::move((*checks)->node_ids),
                                                    std::move(*node_info),
                                                    std::vector<uint8_t>(message.begin(), message.end()),
                                                    std::vector<Signature>(signatures.begin(), signatures.end()));
  return std::optional<ReadPeerInfos::Kept>(ReadPeerInfos::Kept{std::move(peer_info), std::move(*keys)});
}

// The same through the peer infos read before.
APIResult<SharedPeerInfo> read_peer_info_once(const PeerInfoRoutingTable& routing_table, const Crypto& crypto,
                                              RoutingDomain received_in, std::span<const uint8_t> message,
                                              std::span<const Signature> signatures) {
  std::optional<ReadPeerInfos::Kept> kept = read_peer_infos().find(message, signatures);
  if (!kept) {
    auto read = read_and_check_peer_info(routing_table, crypto, received_in, message, signatures);
    if (!read) return err(std::move(read.error()));
    if (!*read) return SharedPeerInfo();
    SharedPeerInfo peer_info = (*read)->peer_info;
    read_peer_infos().keep(std::move(**read));
    return peer_info;
  }
  const PeerInfo& before = *kept->peer_info;
  auto checks =
      check_peer_info(routing_table, crypto, received_in, message, signatures, before.node_info(), kept->keys);
  if (!checks) return err(std::move(checks.error()));
  if (!*checks) return SharedPeerInfo();
  if ((*checks)->routing_domain == before.routing_domain() && (*checks)->node_ids == before.node_ids())
    return std::move(kept->peer_info);
  return std::make_shared<const PeerInfo>((*checks)->routing_domain, std::move((*checks)->node_ids), before.node_info(),
                                          before.node_info_message(), before.signatures());
}

}  // namespace

APIResult<std::optional<PeerInfo>> verify_peer_info(const PeerInfoRoutingTable& routing_table, const Crypto& crypto,
                                                    RoutingDomain received_in, std::span<const uint8_t> message,
                                                    const SignatureGroup& signatures) {
  auto read = read_and_check_peer_info(routing_table, crypto, received_in, message, signatures.items);
  if (!read) return err(std::move(read.error()));
  if (!*read) return std::optional<PeerInfo>();
  return std::optional<PeerInfo>(*(*read)->peer_info);
}

RPCResult<SharedPeerInfo> decode_shared_peer_info(const OperationDecodeContext& context,
                                                  wire::PeerInfo::Reader reader) {
  if (!reader.hasNodeInfoMessage()) return err(RPCError::ignore("missing node_info_message"));
  std::span<const uint8_t> message;
  if (auto read = wire_boundary(
          [&]() -> RPCResult<void> {
            message = bytes_of(reader.getNodeInfoMessage());
            return {};
          },
          "can't get node info message");
      !read)
    return err(std::move(read.error()));

  if (!reader.hasSignatures()) return err(RPCError::ignore("missing signatures"));
  const auto list = reader.getSignatures();
  if (list.size() > MAX_CRYPTO_KINDS) return err(RPCError::ignore("sigs_reader length > MAX_CRYPTO_KINDS"));
  auto signatures = decode_typed_key_group<Signature>(list);
  if (!signatures) return err(std::move(signatures.error()));

  const auto routing_table = context.registry ? context.registry->lookup<PeerInfoRoutingTable>() : nullptr;
  const auto crypto = context.registry ? context.registry->lookup<Crypto>() : nullptr;
  if (!routing_table || !crypto) return err(RPCError::internal("peer info check without routing table or crypto"));

  auto peer_info = read_peer_info_once(*routing_table, *crypto, context.routing_domain, message, signatures->items);
  if (!peer_info) return err(RPCError::protocol_with_context("can't create peerinfo from wire")(peer_info.error()));
  if (!*peer_info) return err(RPCError::ignore("no valid crypto kinds and routing domains for peer info"));
  return std::move(*peer_info);
}

RPCResult<PeerInfo> decode_peer_info(const OperationDecodeContext& context, wire::PeerInfo::Reader reader) {
  auto peer_info = decode_shared_peer_info(context, reader);
  if (!peer_info) return err(std::move(peer_info.error()));
  return PeerInfo(**peer_info);
}

RPCResult<void> encode_peer_info(const PeerInfo& peer_info, wire::PeerInfo::Builder builder) {
  builder.setNodeInfoMessage(data_of(peer_info.node_info_message()));
  const auto& signatures = peer_info.signatures();
  auto count = count_to_u32(signatures.size(), RPCErrorKind::InvalidFormat, "out of bound error");
  if (!count) return err(std::move(count.error()));
  auto list = builder.initSignatures(*count);
  for (unsigned i = 0; i < *count; ++i) encode_typed_key(signatures[i], list[i]);
  return {};
}

APIResult<PeerInfo> PeerInfo::new_unsigned(const PeerInfoRoutingTable& routing_table, RoutingDomain routing_domain,
                                           NodeInfo node_info) {
  auto keys = node_info_public_keys(node_info, routing_domain);
  if (!keys) return err(std::move(keys.error()));
  auto message = encode_message<wire::NodeInfo>(
      [&](wire::NodeInfo::Builder builder) { return encode_node_info(node_info, builder); });
  if (!message) return err(api_error_from_rpc_error(message.error()));
  auto node_ids = node_ids_of(routing_table, *keys);
  if (!node_ids) return err(std::move(node_ids.error()));
  return PeerInfo(routing_domain, std::move(*node_ids), std::move(node_info), std::move(*message), {});
}

}  // namespace lumerk
