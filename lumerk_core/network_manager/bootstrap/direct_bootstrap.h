// The direct bootstrap: asking a bootstrap node for peers with the four
// bytes "BOOT" (answered with a JSON list of peer infos) or "B01T" (its
// signed bootstrap records and the peer infos of the nodes they name), and
// the pieces of the answering side that need the routing table: the filter
// that chooses the answer's peers and the real source of the answers.
//
// A peer info read from a reply is only taken when its signatures verify
// over its node info message and that message is its node info: whoever
// answers (or forges a UDP reply) must not choose our first peers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/network_manager/envelopes/boot_v1_response.h"
#include "lumerk_core/network_manager/envelopes/direct_bootstrap_answers.h"
#include "lumerk_core/routing_table/node_refs/get_nodes.h"
#include "lumerk_core/rpc_coders/peer_info_routing.h"
#include "lumerk_tools/resolver.h"

namespace lumerk {

class NetworkManager;
class RoutingTable;

inline constexpr std::array<uint8_t, 4> kBootV0Request = {'B', 'O', 'O', 'T'};
inline constexpr std::array<uint8_t, 4> kBootV1Request = {'B', '0', '1', 'T'};

// The choice of one answer's peers: entries known only in the public
// internet, with an LMK0 id, directly reachable dial info of every
// detail, the capabilities a bootstrap peer needs, and still adding to
// some (address type, protocol) pair that has fewer than `max_per_type`
// nodes so far. The counters live as long as the object: one per answer.
class BootstrapNodeFilter {
 public:
  explicit BootstrapNodeFilter(std::size_t max_per_type = kBootAnswerMaxPerSlot) : max_per_type_(max_per_type) {}
  // Whether to keep the entry; counts what it adds.
  bool keep(const BucketEntrySnapshot& entry);

 private:
  std::size_t max_per_type_;
  // By address type (IPv4, IPv6), then protocol (UDP, TCP, WS).
  std::array<std::array<std::size_t, 3>, 2> counts_{};
};

// A fresh BootstrapNodeFilter as a node-selection filter (the node itself
// is never kept).
get_nodes::EntryFilter bootstrap_node_filter(std::size_t max_per_type = kBootAnswerMaxPerSlot);

// The shapes of the replies: "bad utf8 in boot peerinfo" / "bad utf8 in
// bootstrap v1 records" before any JSON is read, then "failed to
// deserialize peerinfo" / "failed to deserialize bootstrap v1 response"
// with the reader's error as the cause (logged at error level). Nothing is
// verified here.
Result<std::vector<SharedPeerInfo>, ErrorReport> read_boot_v0_reply(std::span<const uint8_t> reply);
Result<BootV1Response, ErrorReport> read_boot_v1_reply(std::span<const uint8_t> reply);

// The peer infos whose signatures verify over their message against the
// ids of its keys, and whose node ids and node info are what the message
// gives, in order; the others are dropped with a debug line. CPU work: run
// it on the CPU pool.
std::vector<SharedPeerInfo> verify_boot_peer_infos(const PeerInfoRoutingTable& routing_table, const Crypto& crypto,
                                                   const std::vector<SharedPeerInfo>& peers);

// The answers' source over the real routing table and network manager.
// They and the crypto component are held weakly (the network manager, found
// in the directory at each TXT lookup, owns the parts that hold this
// source): once the table is gone there is nothing to answer with, once the
// manager is gone no TXT lookup, once the crypto component is gone no
// signed record is taken.
class RoutingTableBootstrapSource final : public DirectBootstrapSource {
 public:
  // `bootstrap` is the configured bootstrap list; the records are checked
  // with `bootstrap_keys`, host names resolved through `resolver`.
  RoutingTableBootstrapSource(std::weak_ptr<const RoutingTable> routing_table,
                              std::weak_ptr<ComponentDirectory> directory, std::shared_ptr<Crypto> crypto,
                              std::vector<std::string> bootstrap, std::vector<PublicKey> bootstrap_keys,
                              ResolverConfig resolver = {});

  // The fastest entries passing a fresh bootstrap_node_filter, at most 6 ×
  // max_per_slot.
  std::vector<SharedPeerInfo> select_boot_answer_peer_infos(std::size_t max_per_slot) override;
  std::vector<std::string> bootstrap_list() const override { return bootstrap_; }
  // The TXT texts through the network manager's cache; an error once it
  // is gone.
  Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string host) override;
  Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>& records) override;
  bool matches_own_public_key(const std::vector<PublicKey>& keys) const override;
  SharedPeerInfo own_public_internet_peer_info() const override;
  SharedPeerInfo public_internet_peer_info_of(const PublicKey& key) const override;

 private:
  std::weak_ptr<const RoutingTable> routing_table_;
  std::weak_ptr<ComponentDirectory> directory_;
  std::weak_ptr<Crypto> crypto_;
  std::vector<std::string> bootstrap_;
  std::vector<PublicKey> bootstrap_keys_;
  ResolverConfig resolver_;
};

}  // namespace lumerk
