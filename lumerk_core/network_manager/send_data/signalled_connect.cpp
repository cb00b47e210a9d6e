// The signalled connections: a target reached only through its relay is
// asked, with a single-shot receipt, to connect back to this node (reverse
// connect) or to punch a UDP hole toward it while this node punches toward
// the target (hole punch). Only a return of the receipt in band from the
// target itself, on a flow recorded for it, ever carries the message.
//
// The receipt exists before the routing domain and our peer info are looked
// up, so its time runs from the start; the signal goes out before the wait
// begins. Each call holds the network manager's start-up lock shared and
// races its waits against the lock's stop token, so a shut-down ends them
// and waits for nothing else.
#include <fmt/format.h>

#include <utility>

#include "lumerk_core/logging/duration_recorder.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/send_data/io_error_message.h"
#include "lumerk_core/network_manager/send_data/send_data_target.h"
#include "lumerk_core/network_manager/send_data/signal_rpc.h"
#include "lumerk_core/network_manager/send_data/timed_section.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/race.h"
#include "lumerk_tools/sleep.h"

namespace lumerk {

namespace {

using FlowResult = Result<NetworkResult<UniqueFlow>, ErrorReport>;

constexpr uint32_t kHolePunchPauseMs = 100;

NetworkResult<UniqueFlow> network_is_stopping() {
  return NetworkResult<UniqueFlow>::service_unavailable("network is stopping");
}

template <class C>
std::shared_ptr<C> lookup_neighbour(const ComponentDirectoryHandle& registry) {
  std::optional<std::shared_ptr<C>> found;
  if (auto c = registry->lookup<C>()) found = std::move(c);
  return unwrap_or_log(std::move(found));
}

// The texts of one kind of signalled connection.
struct SignalTexts {
  std::string_view no_routing_domain;
  std::string_view not_published;
  std::string_view not_in_band;
  std::string_view cancelled_from;
  std::string_view dropped_from;
  std::string_view unable_to_send;
};

constexpr SignalTexts kReverseTexts{"No routing domain for relay for reverse connect",
                                    "Network class not yet valid for reverse connect",
                                    "reverse connect receipt should be returned in-band",
                                    "reverse connect receipt cancelled from ",
                                    "reverse connection dropped from ",
                                    "unable to send over reverse connection"};
constexpr SignalTexts kHolePunchTexts{"No routing domain for relay for hole punch",
                                      "Network class not yet valid for hole punch",
                                      "hole punch receipt should be returned in-band",
                                      "hole punch receipt cancelled from ",
                                      "hole punch dropped from ",
                                      "unable to send over hole punch"};

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
SignalInfo reverse_connect_signal(std::vector<uint8_t> receipt, SharedPeerInfo peer_info) {
  return SignalInfo{SignalInfo::ReverseConnect{std::move(receipt), std::move(peer_info)}};
}
SignalInfo hole_punch_signal(std::vector<uint8_t> receipt, SharedPeerInfo peer_info, DialInfo punch_back) {
  return SignalInfo{SignalInfo::HolePunch{std::move(receipt), std::move(peer_info), std::move(punch_back)}};
}

// Waits for `op` unless the stop token fires first (nothing then).
template <class T>
Awaitable<std::optional<ValueSlot<T>>> unless_stopped(Awaitable<T> op, const StopToken& stop) {
  co_return co_await race_first(std::move(op), stop.async_wait(asio::deferred));
}

// The steps both signalled connections share, in their order.
class SignalledConnect {
 public:
  SignalledConnect(NetworkManager& nm, const ComponentDirectoryHandle& registry,
                   std::weak_ptr<const RoutingTable> routing_table, const SignalTexts& texts)
      : nm_(nm), registry_(registry), routing_table_(std::move(routing_table)), texts_(texts) {}

  // Our published peer info of the relay's routing domain, or the refusal.
  Result<SharedPeerInfo, NetworkResult<UniqueFlow>> published_peer_info(const DialInfo& relay_di) const {
    const std::optional<RoutingDomain> domain =
        lookup_neighbour<PlatformRoutingTable>(registry_)->routing_domain_for_address(relay_di.address());
    if (!domain) return err(no_connection_with_message<UniqueFlow>(texts_.no_routing_domain));
    std::shared_ptr<const RoutingTable> table = routing_table_.lock();
    SharedPeerInfo peer_info =
        unwrap_or_log(table ? std::optional(std::move(table)) : std::nullopt)->own_peer_info(*domain);
    if (!peer_info) return err(no_connection_with_message<UniqueFlow>(texts_.not_published));
    return peer_info;
  }

  // The signal through the relay: nothing when it was sent, else the
  // operation's end.
  Awaitable<std::optional<FlowResult>> signal(DialInfo relay_di, NetworkNodeRefPtr target, SignalInfo info) const {
    auto signalling = lookup_neighbour<SignalRpc>(registry_)->rpc_call_signal(std::move(relay_di), std::move(target),
                                                                              std::move(info));
    RPCNetworkResult<void> sent = co_await std::move(signalling);
    if (!sent) co_return FlowResult(err(ErrorReport::wrap("failed to send signal", sent.error())));
    if (!sent->is_value()) co_return FlowResult(sent->failure_as<UniqueFlow>());
    co_return std::nullopt;
  }

  // The wait for the receipt's event and what follows it: the in-band
  // return from the target, the message on the flow it came in on, and
  // that flow recorded as the target's last one.
  Awaitable<FlowResult> receive_and_send(ReceiptWaiter waiter, const StopToken& stop, NetworkNodeRefPtr target,
                                         SharedBytes data, bool name_mismatch) {
    auto waiting = unless_stopped(waiter.wait(), stop);
    std::optional<ReceiptEvent> event = co_await std::move(waiting);
    if (!event) co_return network_is_stopping();
    using Kind = ReceiptEvent::Kind;
    switch (event->kind) {
      case Kind::ReturnedOutOfBand:
      case Kind::ReturnedSafety:
      case Kind::ReturnedPrivate: co_return NetworkResult<UniqueFlow>::invalid_message(std::string(texts_.not_in_band));
      case Kind::Expired: co_return NetworkResult<UniqueFlow>::timeout();
      case Kind::Cancelled:
        co_return no_connection_with_message<UniqueFlow>(std::string(texts_.cancelled_from) + target->to_string());
      case Kind::ReturnedInBand: break;
    }
    const FilteredNetworkNodeRef inbound = std::move(event->node);
    if (!inbound.node || !inbound.node->same_entry(*target)) {
      if (!name_mismatch) co_return err(ErrorReport("unexpected noderef mismatch on reverse connect"));
      co_return err(ErrorReport(fmt::format("unexpected noderef mismatch on hole punch {}, expected {}",
                                            inbound.node ? inbound.node->to_string() : std::string("none"),
                                            target->to_string())));
    }
    // The receive path recorded the flow the return came in on, and the
    // inbound reference admits only that flow's protocol and address type:
    // the target's other flows (a stream it opened itself beside the UDP
    // path the return took, say) are not the connection just opened.
    const std::optional<Flow> flow = SendDataTarget::of(inbound).last_flow();
    if (!flow) co_return no_connection_with_message<UniqueFlow>(std::string(texts_.dropped_from) + target->to_string());

    auto sending = nm_.net()->send_data_to_existing_flow(*flow, std::move(data));
    auto sent = co_await std::move(sending);
    if (!sent) co_return err(std::move(sent.error()));
    if (!sent->is_sent()) co_return no_connection_with_message<UniqueFlow>(texts_.unable_to_send);
    nm_.set_last_flow(target, *sent->sent, raw_timestamp());
    co_return NetworkResult<UniqueFlow>::ok(*std::move(sent->sent));
  }

 private:
  NetworkManager& nm_;
  const ComponentDirectoryHandle& registry_;
  // The network manager's; the call holds its start-up lock, so it is there.
  const std::weak_ptr<const RoutingTable> routing_table_;
  const SignalTexts& texts_;
};

}  // namespace

Awaitable<FlowResult> NetworkManager::do_reverse_connect(DialInfo relay_di, NetworkNodeRefPtr target,
                                                         SharedBytes data) {
  // Held to the end: a shut-down that begins meanwhile fires the token
  // and waits for this call to return before it takes the parts away.
  auto entered = startup_context_->startup_lock->enter();
  std::optional<StopToken> stop = startup_context_->startup_lock->stop_token();
  if (!entered || !stop) co_return network_is_stopping();

  const TimestampDuration receipt_us = TimestampDuration{internal_config().network.reverse_connection_receipt_time_ms} *
                                       1000;
  auto generating = generate_signed_receipt(receipt_us, {});
  auto generated = co_await std::move(generating);
  if (!generated) co_return err(std::move(generated.error()));

  SignalledConnect connect(*this, registry_, neighbours_.routing_table, kReverseTexts);
  auto peer_info = connect.published_peer_info(relay_di);
  if (!peer_info) co_return std::move(peer_info.error());

  auto signalling = connect.signal(std::move(relay_di), target,
                                   reverse_connect_signal(std::move(generated->bytes), *std::move(peer_info)));
  if (auto ended = co_await std::move(signalling)) co_return std::move(*ended);

  auto finishing =
      connect.receive_and_send(std::move(generated->waiter), *stop, std::move(target), std::move(data), false);
  co_return co_await std::move(finishing);
}

Awaitable<FlowResult> NetworkManager::do_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                    DialInfo reverse_hole_punch_di, NetworkNodeRefPtr target,
                                                    SharedBytes data) {
  auto entered = startup_context_->startup_lock->enter();
  std::optional<StopToken> stop = startup_context_->startup_lock->stop_token();
  if (!entered || !stop) co_return network_is_stopping();

  const TimestampDuration receipt_us = TimestampDuration{internal_config().network.hole_punch_receipt_time_ms} * 1000;
  auto generating = generate_signed_receipt(receipt_us, {});
  auto generated = co_await std::move(generating);
  if (!generated) co_return err(std::move(generated.error()));

  SignalledConnect connect(*this, registry_, neighbours_.routing_table, kHolePunchTexts);
  auto peer_info = connect.published_peer_info(relay_di);
  if (!peer_info) co_return std::move(peer_info.error());

  // Our NAT lets the target's punch in once ours has gone out toward it.
  auto punching = net()->send_hole_punch(hole_punch_di);
  auto punched = co_await std::move(punching);
  if (!punched) co_return err(std::move(punched.error()));
  if (!punched->is_value()) co_return punched->failure_as<UniqueFlow>();

  auto pausing = unless_stopped(sleep(kHolePunchPauseMs), *stop);
  if (!co_await std::move(pausing)) co_return network_is_stopping();

  auto signalling = connect.signal(
      std::move(relay_di), target,
      hole_punch_signal(std::move(generated->bytes), *std::move(peer_info), std::move(reverse_hole_punch_di)));
  if (auto ended = co_await std::move(signalling)) co_return std::move(*ended);

  auto punching_again = net()->send_hole_punch(std::move(hole_punch_di));
  auto punched_again = co_await std::move(punching_again);
  if (!punched_again) co_return err(std::move(punched_again.error()));
  if (!punched_again->is_value()) co_return punched_again->failure_as<UniqueFlow>();

  auto finishing =
      connect.receive_and_send(std::move(generated->waiter), *stop, std::move(target), std::move(data), true);
  co_return co_await std::move(finishing);
}

Awaitable<FlowResult> NetworkManager::timed_reverse_connect(DialInfo relay_di, NetworkNodeRefPtr target,
                                                            SharedBytes data) {
  const auto& network = internal_config().network;
  const TimestampDuration limit =
      (2 * TimestampDuration{network.connection_initial_timeout_ms} + network.reverse_connection_receipt_time_ms) *
      1000;
  co_return co_await with_duration_limit(
      do_reverse_connect(std::move(relay_di), std::move(target), std::move(data)), limit,
      labelled_net_debug("NetworkManager::send_data_cm_signal_reverse do_reverse_connect: "));
}

Awaitable<FlowResult> NetworkManager::timed_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                       DialInfo reverse_hole_punch_di, NetworkNodeRefPtr target,
                                                       SharedBytes data) {
  const TimestampDuration limit = 2 * TimestampDuration{internal_config().network.hole_punch_receipt_time_ms} * 1000;
  co_return co_await with_duration_limit(
      do_hole_punch(std::move(relay_di), std::move(hole_punch_di), std::move(reverse_hole_punch_di), std::move(target),
                    std::move(data)),
      limit, labelled_net_debug("NetworkManager::send_data_cm_signal_hole_punch do_hole_punch: "));
}

}  // namespace lumerk
