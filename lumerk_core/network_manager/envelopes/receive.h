// The receive path: every reassembled datagram and every stream message
// comes here with its flow. Classified by its first four bytes: "BOOT" and
// "B01T" are answered on the flow, "RCP0" goes to the receipt manager, and
// anything else must be an ENV0 envelope, which is checked and then either
// queued for relaying (addressed to another node) or opened and handed to
// the RPC processor (addressed to this node).
//
// Bad input punishes the remote IP only when the peer had to complete a
// handshake to send it (TCP, WS): a UDP source address is unauthenticated,
// so a forged datagram could otherwise cut this node off any address.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_core/network_manager/envelopes/direct_bootstrap_answers.h"
#include "lumerk_core/network_manager/envelopes/receipt_manager.h"
#include "lumerk_core/network_manager/envelopes/relay_worker.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk {

// A decoded, opened envelope for this node, as the RPC processor queues it.
struct DirectMessage {
  EnvelopeENV0 envelope;
  FilteredNetworkNodeRef sender;  // narrowed to the flow's domain, protocol and address type
  Flow flow;
  RoutingDomain routing_domain;
  std::vector<uint8_t> body;
};

// What the receive path needs of the RPC processor: the queue of opened
// envelopes, and the node search its relay workers run for an allowlisted
// client's recipient.
class EnvelopeRpc : public RelayRecipientResolver {
 public:
  // Queues without waiting; fails at once when full or closed.
  virtual Result<void, std::string> enqueue_direct_message(DirectMessage message) = 0;
};

// What it needs of the network manager itself (which implements it; the
// envelope layer lies below the manager).
class EnvelopeNetworkHooks {
 public:
  virtual ~EnvelopeNetworkHooks() = default;
  virtual void count_bytes_received(const Address& address, uint64_t bytes) = 0;
  // Refreshes the entry's last-seen time when present.
  virtual bool is_client_allowlisted(const NodeId& id) = 0;
  virtual void record_last_flow(const FilteredNetworkNodeRef& node, const Flow& flow, Timestamp timestamp) = 0;
};

struct EnvelopeReceiverDeps {
  const StartupLock* network_lock = nullptr;  // the network manager's
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<const RoutingTable> routing_table;
  std::shared_ptr<AddressFilter> address_filter;
  std::shared_ptr<EnvelopeRpc> rpc;
  // Held weakly: the network manager owns the receiver. Without it a
  // message is neither counted nor recorded, and no sender is allowlisted.
  std::weak_ptr<EnvelopeNetworkHooks> hooks;
  std::shared_ptr<DirectBootstrapAnswers> bootstrap;
  std::shared_ptr<RelayWorkers> relays;
  ReceiptManager receipt_manager;
  OptionalNetworkKey network_key;
  bool relay_capability_disabled = false;  // "RLAY" in capabilities.disable
};

class EnvelopeReceiver {
 public:
  explicit EnvelopeReceiver(EnvelopeReceiverDeps deps) : deps_(std::move(deps)) {}

  // True when the message was consumed here (empty, a bootstrap request
  // answered, a receipt handled, an envelope queued for the RPC processor);
  // false when dropped or queued for relaying; an error only when a
  // bootstrap answer fails in sending or in record processing.
  Awaitable<Result<bool, ErrorReport>> on_recv_envelope(SharedBytes data, Flow flow) const;

 private:
  Awaitable<Result<bool, ErrorReport>> on_envelope(const SharedBytes& data, const Flow& flow,
                                                   RoutingDomain domain) const;
  Awaitable<bool> relay(const EnvelopeENV0& envelope, const SharedBytes& data, const Flow& flow) const;
  Awaitable<bool> deliver(const EnvelopeENV0& envelope, const SharedBytes& data, const Flow& flow, RoutingDomain domain,
                          Timestamp received) const;
  // Matched as returned out of band, from the flow's remote address.
  Awaitable<NetworkResult<void>> on_receipt(const SharedBytes& data, const Flow& flow) const;
  // Punishes the remote IP for bad input, unless it came over UDP.
  void punish_source(const Flow& flow, PunishmentReason reason) const;

  EnvelopeReceiverDeps deps_;
};

}  // namespace lumerk
