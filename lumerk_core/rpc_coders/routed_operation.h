// The payload a Route statement carries through safety and private routes:
// the encrypted inner operation, the nonce it was encrypted with, the
// route's sequencing preference, and the signatures that the nodes
// processing the hops of a private route add on the way (at most
// kMaxRoutedOperationSignatures: a routed operation never holds more).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/network_node_ref.h"  // Sequencing
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_core/rpc_coders/lumerk_rpc.capnp.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_core/rpc_coders/rpc_error.h"
#include "lumerk_core/rpc_coders/typed_key_coder.h"

namespace lumerk {

inline constexpr std::size_t kMaxRoutedOperationSignatures = 3;

inline constexpr std::array<std::pair<Sequencing, uint32_t>, 3> kSequencingCodes = {{
    {Sequencing::PreferUnordered, fourcc("sqNP")},
    {Sequencing::PreferOrdered, fourcc("sqPO")},
    {Sequencing::EnsureOrdered, fourcc("sqEO")},
}};

uint32_t sequencing_code(Sequencing sequencing);
std::optional<Sequencing> sequencing_from_code(uint32_t code);

class RoutedOperation {
 public:
  // Protocol "too many signatures" for more than three.
  static RPCResult<RoutedOperation> create(RoutingDomain origin_routing_domain, Sequencing sequencing,
                                           std::vector<Signature> signatures, Nonce nonce, std::vector<uint8_t> data);

  // Appends a signature; with three present it fails with Protocol "too
  // many signatures" and changes nothing.
  RPCResult<void> add_signature(Signature signature);

  // Where the carrying message arrived (or the creator's domain); not sent.
  RoutingDomain origin_routing_domain() const { return origin_routing_domain_; }
  Sequencing sequencing() const { return sequencing_; }
  const std::vector<Signature>& signatures() const { return signatures_; }
  const Nonce& nonce() const { return nonce_; }
  const std::vector<uint8_t>& data() const { return data_; }

  friend bool operator==(const RoutedOperation&, const RoutedOperation&) = default;

 private:
  RoutedOperation(RoutingDomain origin_routing_domain, Sequencing sequencing, std::vector<Signature> signatures,
                  Nonce nonce, std::vector<uint8_t> data)
      : origin_routing_domain_(origin_routing_domain),
        sequencing_(sequencing),
        signatures_(std::move(signatures)),
        nonce_(std::move(nonce)),
        data_(std::move(data)) {}

  RoutingDomain origin_routing_domain_;
  Sequencing sequencing_;
  std::vector<Signature> signatures_;
  Nonce nonce_;
  std::vector<uint8_t> data_;
};

// Fills a RoutedOperation struct (1, 3); the signature count is not checked
// here (create and add_signature keep it at three or fewer).
RPCResult<void> encode_routed_operation(const RoutedOperation& operation, wire::RoutedOperation::Builder builder);
// Signatures that fail with Ignore are dropped before the limit is counted;
// the origin routing domain is the context's.
RPCResult<RoutedOperation> decode_routed_operation(const OperationDecodeContext& context,
                                                   wire::RoutedOperation::Reader reader);

}  // namespace lumerk
