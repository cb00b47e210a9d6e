#include "lumerk_core/rpc_processor/answers/message_header.h"

#include <string>

namespace lumerk {

const RPCMessageHeaderDetailDirect& RPCMessageHeaderDetail::direct() const {
  if (const auto* d = std::get_if<RPCMessageHeaderDetailDirect>(&value)) return *d;
  if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&value)) return s->direct;
  return std::get<RPCMessageHeaderDetailPrivateRouted>(value).direct;
}

std::string_view RPCMessageHeaderDetail::desc() const {
  switch (value.index()) {
    case 0: return "Direct";
    case 1: return "SafetyRouted";
    default: return "PrivateRouted";
  }
}

NodeId MessageHeader::direct_sender_node_id() const {
  const EnvelopeENV0& envelope = detail.direct().envelope;
  return NodeId(envelope.crypto_kind(), envelope.bare_sender_id());
}

RPCResult<PublicKey> target_key_of_header(const MessageHeader& header, const PeerInfoRoutingTable& routing_table) {
  if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail.value)) return p->private_route;
  const CryptoKind kind = header.detail.direct().envelope.crypto_kind();
  auto key = routing_table.public_key(kind);
  if (!key) return err(RPCError::ignore("no node key of kind " + kind.to_string()));
  return std::move(*key);
}

}  // namespace lumerk
