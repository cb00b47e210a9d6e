#include "lumerk_core/network_manager/envelopes/receive.h"

#include <algorithm>
#include <utility>

#include "lumerk_core/network_manager/envelopes/filter_state.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

namespace {

constexpr std::string_view kReceiveLog = "net";
constexpr std::string_view kResultTarget = "network_result";
constexpr std::string_view kCallSite =
    " at lumerk_core/network_manager/envelopes/receive.cpp in NetworkManager::on_recv_envelope";

bool starts_with(const std::vector<uint8_t>& data, std::string_view tag) {
  return data.size() >= 4 && std::equal(tag.begin(), tag.end(), data.begin());
}

void log_outcome(const NetworkResult<void>& outcome, const std::string& context) {
  if (outcome.is_value()) return;
  log::debug(kResultTarget, outcome.to_string() + std::string(kCallSite) + context);
}

std::string refusal_text(const EnvelopeInfoError& e, const NodeId& sender, const Flow& flow) {
  struct Visit {
    const std::string& s;
    const std::string& f;
    const std::string& r;
    std::string operator()(const EnvelopeTooFarBehind& b) const {
      const Timestamp d =
          b.local_timestamp > b.adjusted_remote_timestamp ? b.local_timestamp - b.adjusted_remote_timestamp : 0;
      return "Timestamp behind from " + s + ": " + std::to_string(d) + " (" + f + "): " + r;
    }
    std::string operator()(const EnvelopeTooFarAhead& a) const {
      const Timestamp d =
          a.adjusted_remote_timestamp > a.local_timestamp ? a.adjusted_remote_timestamp - a.local_timestamp : 0;
      return "Timestamp ahead from " + s + ": " + std::to_string(d) + " (" + f + "): " + r;
    }
    std::string operator()(const EnvelopeDuplicate&) const {
      return "Duplicate envelope from " + s + " (" + f + "): " + r;
    }
  };
  const std::string s = sender.to_string(), f = flow.to_string(), r = e.debug_text();
  return std::visit(Visit{s, f, r}, e.v);
}

}  // namespace

void EnvelopeReceiver::punish_source(const Flow& flow, PunishmentReason reason) const {
  if (flow.protocol_type() == ProtocolType::UDP) return;
  deps_.address_filter->punish_ip_addr(flow.remote.socket_address.address, reason);
}

Awaitable<Result<bool, ErrorReport>> EnvelopeReceiver::on_recv_envelope(SharedBytes data, Flow flow) const {
  // Held shared to the end, across every wait; never entered a second time.
  auto entered = deps_.network_lock->enter();
  if (!entered) co_return false;

  const std::size_t length = data ? data->size() : 0;
  log::trace(kReceiveLog,
             [&] { return "envelope of " + std::to_string(length) + " bytes received from " + flow.to_string(); });
  const Address& remote_ip = flow.remote.socket_address.address;
  if (const auto hooks = deps_.hooks.lock()) hooks->count_bytes_received(remote_ip, length);
  if (length == 0) co_return true;
  if (length < 4) {
    log::debug(kReceiveLog, "short packet");
    punish_source(flow, PunishmentReason::ShortPacket);
    co_return false;
  }

  const auto domain = deps_.routing_table->routing_domain_for_flow(flow);
  if (!domain) {
    log::debug(kReceiveLog, "no routing domain for envelope received from " + flow.to_string());
    co_return false;
  }

  const bool is_v0 = starts_with(*data, "BOOT");
  if (is_v0 || starts_with(*data, "B01T")) {
    if (!admit_boot_answer(*deps_.address_filter, remote_ip, steady_timestamp())) {
      log::debug(kReceiveLog, "direct bootstrap answers exhausted for " + remote_ip.to_string() + ", dropping request");
      co_return false;
    }
    const std::string context = log::enabled(log::Level::Debug)
                                    ? std::string(is_v0 ? ": v0 flow=" : ": v1 flow=") + flow.to_string()
                                    : std::string();
    auto answer = is_v0 ? deps_.bootstrap->answer_boot_v0(flow) : deps_.bootstrap->answer_boot_v1(flow);
    auto outcome = co_await std::move(answer);
    if (!outcome) co_return err(std::move(outcome).error());
    log_outcome(*outcome, context);
    co_return true;
  }
  if (starts_with(*data, "RCP0")) {
    const std::string context = log::enabled(log::Level::Debug) ? ": data.len=" + std::to_string(length) : "";
    auto handle = on_receipt(data, flow);
    const NetworkResult<void> outcome = co_await std::move(handle);
    log_outcome(outcome, context);
    co_return true;
  }
  auto envelope = on_envelope(data, flow, *domain);
  co_return co_await std::move(envelope);
}

Awaitable<NetworkResult<void>> EnvelopeReceiver::on_receipt(const SharedBytes& data, const Flow& flow) const {
  auto decode = ReceiptRCP0::decode_signed(*data, *deps_.crypto);
  auto receipt = co_await std::move(decode);
  if (!receipt) co_return NetworkResult<void>::invalid_message(receipt.error().to_string());
  auto handle =
      deps_.receipt_manager.handle_receipt(*std::move(receipt), ReceiptReturnedOutOfBand{flow.remote.socket_address});
  co_return co_await std::move(handle);
}

Awaitable<Result<bool, ErrorReport>> EnvelopeReceiver::on_envelope(const SharedBytes& data, const Flow& flow,
                                                                   RoutingDomain domain) const {
  auto decode = EnvelopeENV0::decode_signed(*data, *deps_.crypto, deps_.network_key);
  auto decoded = co_await std::move(decode);
  if (!decoded) {
    log::debug(kReceiveLog, "envelope failed to decode: " + decoded.error().to_string());
    punish_source(flow, PunishmentReason::FailedToDecodeEnvelope);
    co_return false;
  }
  const EnvelopeENV0& envelope = *decoded;

  const Timestamp received = unique_timestamp();
  const NodeId sender = envelope.sender_id();
  if (auto checked = envelope_info_record(*deps_.address_filter, sender, received, envelope.timestamp()); !checked) {
    log::debug(kReceiveLog, refusal_text(checked.error(), sender, flow));
    co_return false;
  }
  if (deps_.address_filter->is_node_punished(sender)) co_return false;

  const NodeId recipient = envelope.recipient_id();
  if (deps_.routing_table->matches_own_node_id(std::span<const NodeId>(&recipient, 1))) {
    auto task = deliver(envelope, data, flow, domain, received);
    co_return co_await std::move(task);
  }
  auto task = relay(envelope, data, flow);
  (void)co_await std::move(task);
  co_return false;
}

Awaitable<bool> EnvelopeReceiver::relay(const EnvelopeENV0& envelope, const SharedBytes& data, const Flow& flow) const {
  const NodeId sender = envelope.sender_id();
  const NodeId recipient = envelope.recipient_id();
  const Sequencing sequencing = is_ordered(flow.protocol_type()) ? Sequencing::EnsureOrdered
                                                                 : Sequencing::PreferUnordered;
  const auto hooks = deps_.hooks.lock();
  if (hooks && hooks->is_client_allowlisted(sender)) {
    // The workers find the recipient: a search here would hold this flow.
    if (auto queued = deps_.relays->enqueue_outbound_to_id(deps_.rpc, recipient, sequencing, data); !queued)
      log::debug(kReceiveLog, "failed to enqueue relay: " + queued.error().to_string());
    co_return false;
  }
  if (deps_.relay_capability_disabled) {
    log::debug(kReceiveLog, "node has relay capability disabled, dropping relayed envelope from " + sender.to_string() +
                                " to " + recipient.to_string());
    co_return false;
  }
  auto looked_up = deps_.routing_table->lookup_node_ref(recipient);
  if (!looked_up) {
    log::debug(kReceiveLog, "failed to look up recipient node for relay, dropping relayed envelope: " +
                                looked_up.error().to_string());
    co_return false;
  }
  if (!*looked_up) co_return false;
  // Any known recipient: the workers send only over a flow it already has
  // with this node. A node that has just left this node as its relay is
  // still reached this way by peers that hold its older peer info, until
  // they learn the newer one.
  auto target = std::make_shared<NodeRef>(std::move(**looked_up));
  if (auto queued = deps_.relays->enqueue(std::move(target), sequencing, data, false); !queued)
    log::debug(kReceiveLog, "failed to enqueue relay: " + queued.error().to_string());
  co_return false;
}

Awaitable<bool> EnvelopeReceiver::deliver(const EnvelopeENV0& envelope, const SharedBytes& data, const Flow& flow,
                                          RoutingDomain domain, Timestamp received) const {
  const NodeId sender = envelope.sender_id();
  auto secret = deps_.routing_table->find_secret_key(envelope.crypto_kind());
  if (!secret) {
    log::debug(kReceiveLog,
               "failed to decrypt envelope body: no secret key of kind " + envelope.crypto_kind().to_string());
    co_return false;
  }
  auto open = envelope.open_body(*data, *deps_.crypto, *secret, deps_.network_key);
  auto body = co_await std::move(open);
  if (!body) {
    log::debug(kReceiveLog, "failed to decrypt envelope body: " + body.error().to_string());
    deps_.address_filter->punish_node_id(sender, PunishmentReason::FailedToDecryptEnvelopeBody);
    co_return false;
  }

  auto registered = deps_.routing_table->register_node_with_id(domain, sender);
  if (!registered) {
    log::debug(kReceiveLog, "failed to register node with existing connection: " + registered.error().to_string());
    co_return false;
  }
  FilteredNetworkNodeRef from{std::make_shared<NodeRef>(registered->node_ref()), domain,
                              ProtocolTypeSet{flow.protocol_type()}, AddressTypeSet{flow.address_type()},
                              Sequencing::PreferUnordered};
  from.node->record_envelope_support();
  // What one of this node's relays passed on came over the connection to
  // that relay: sent back there, an answer would reach a relay the sender
  // does not use, which drops it. The sender is reached by its own contact
  // method instead.
  if (!deps_.routing_table->arrived_through_own_relay(domain, sender, flow))
    if (const auto hooks = deps_.hooks.lock()) hooks->record_last_flow(from, flow, received);

  DirectMessage message{envelope, std::move(from), flow, domain, *std::move(body)};
  if (auto queued = deps_.rpc->enqueue_direct_message(std::move(message)); !queued) {
    log::debug(kReceiveLog, "failed to enqueue direct message: " + queued.error());
    co_return false;
  }
  co_return true;
}

}  // namespace lumerk
