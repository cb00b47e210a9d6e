// What the dial-info confirmation and the external address discovery ask of
// their neighbours, as narrow interfaces found in the registry's directory:
// the routing domains' readiness, counts, confirmation flag and network
// configuration (the edits and the publication go through
// PlatformRoutingDomains); the routing table's choice of the peers that
// report the node's address; the two RPC questions (a status question whose
// answer carries the address the peer saw, and the validate-dial-info
// question); and the UPnP gateway manager's mapping of a listener. Their
// absence is a broken invariant once a confirmation runs, except for the
// port mapper, which exists only with a gateway manager.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lumerk_core/typed_keys/crypto_kind.h"
#include "lumerk_core/lumerk_config/network_types.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/types/dial_info_filter.h"
#include "lumerk_core/net_base/types/network_node_ref.h"
#include "lumerk_core/net_base/types/routing_domain_sets.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/network_result.h"
#include "lumerk_tools/result.h"

namespace lumerk {

// How far a routing domain is from publishing its peer info.
enum class PublishReadiness : uint8_t { Invalid, NeedsDialInfoConfirmation, Unusable, NeedsRelays, ReadyToPublish };

// A routing domain's protocols, address types and capabilities.
struct ConfirmationNetworkConfig {
  ProtocolTypeSet outbound_protocols;
  ProtocolTypeSet inbound_protocols;
  AddressTypeSet address_types;
  std::set<Capability> capabilities;
  friend bool operator==(const ConfirmationNetworkConfig&, const ConfirmationNetworkConfig&) = default;
};

class ConfirmationRoutingDomains {
 public:
  virtual ~ConfirmationRoutingDomains() = default;
  virtual PublishReadiness publish_readiness(RoutingDomain domain) const = 0;
  // Whether the domain's own peer info, as it would be published now,
  // lists a dial info detail.
  virtual bool current_peer_info_has_dial_info(RoutingDomain domain) const = 0;
  // The domain's count of live nodes of the crypto kind; nothing when it
  // counts none of the kind.
  virtual std::optional<uint64_t> node_count(RoutingDomain domain, CryptoKind kind) const = 0;
  // The `confirmed` flag of the domain's dial info.
  virtual bool dial_info_confirmed(RoutingDomain domain) const = 0;
  virtual ConfirmationNetworkConfig network_config(RoutingDomain domain) const = 0;
  virtual void unpublish_peer_info(RoutingDomain domain) = 0;
};

// A routing-table entry as the address-detection filters see it: its node
// info in the routing domain asked about.
struct DetectionCandidateInfo {
  std::vector<DialInfoDetail> dial_info_details;
  // Of every crypto kind.
  std::vector<NodeId> relay_ids;
  std::set<Capability> capabilities;
};
// Nothing: the entry has no node info in the domain.
using DetectionFilter = std::function<bool(const std::optional<DetectionCandidateInfo>&)>;

class AddressDetectionPeers {
 public:
  virtual ~AddressDetectionPeers() = default;
  // Up to `count` peers of the domain that pass every filter, fastest
  // first.
  virtual std::vector<NetworkNodeRefPtr> find_fastest_nodes_for_address_detection(
      RoutingDomain domain, std::size_t count, std::vector<DetectionFilter> filters) = 0;
};

// The answer of a status question, as far as discovery reads it.
struct StatusAnswerSender {
  // The socket address the peer saw the question come from.
  std::optional<SocketAddress> sender_address;
  std::string text;  // the answer's text form, for the log
};

// What a receipt that comes back out of band must show to prove the dial
// info it was sent to.
enum class ReceiptProof : uint8_t {
  // Its arrival: the dial info takes traffic from the node that sent it.
  Arrival,
  // Its arrival from an IP address this node has not sent anything to
  // within the last five minutes: only then does it show that the path
  // admits strangers. A NAT that filters by address admits, for as long as
  // its mapping lives, datagrams from any port of an address the node has
  // sent to, so a receipt from a peer the node talks to passes it whatever
  // it does with the rest of the internet. The match is by IP address, not
  // socket address: the redirected sender sends from a fresh socket, never
  // from the port this node sent to, and such a NAT lets it in all the same.
  FromStranger,
};

class DiscoveryRpc {
 public:
  virtual ~DiscoveryRpc() = default;
  // A status question straight to the peer, over a dial info that passes
  // `filter`. An error is the RPC layer's failure text.
  virtual Awaitable<Result<NetworkResult<StatusAnswerSender>, std::string>> rpc_call_status(NetworkNodeRefPtr peer,
                                                                                            DialInfoFilter filter) = 0;
  // Asks the peer to send a receipt to `dial_info` (from another node than
  // itself when `redirect`); true when the receipt came back in time,
  // showing what `proof` asks for (FromStranger counts only with
  // `redirect`).
  virtual Awaitable<Result<bool, std::string>> rpc_call_validate_dial_info(NetworkNodeRefPtr peer, DialInfo dial_info,
                                                                           bool redirect, ReceiptProof proof) = 0;
};

// The UPnP gateway manager's mapping of a local listener.
class DiscoveryPortMapper {
 public:
  virtual ~DiscoveryPortMapper() = default;
  // The external socket address of a mapping of the local port, or
  // nothing; nothing too when the gateway's external address is not
  // `expected_external_address` (when given).
  virtual Awaitable<std::optional<SocketAddress>> map_any_port(
      LowLevelProtocolType protocol, AddressType address_type, uint16_t local_port,
      std::optional<boost::asio::ip::address> expected_external_address) = 0;
};

}  // namespace lumerk
