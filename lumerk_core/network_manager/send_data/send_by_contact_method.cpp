// The send of one message under a resolution outcome. Every per-method send
// first looks up the node's last flow under its own filter and, with one,
// tries it inside a timed section; a flow that did not take the bytes hands
// them back, and the method goes on its own way: a refusal, a dial, or a
// signalled connection through the target's relay. A flow that carried the
// message is recorded as the node's last one; failed outcomes are returned
// as they are (what they count against is the caller's business).
//
// No lock is held across a wait: the entry's lock is taken only inside the
// last-flow look-up, its clearing and the recording of the flow. Given the
// network's stop, a dial or a signalled connection is raced against it; a
// send on a last flow ends by itself and is not.
#include <boost/system/system_error.hpp>

#include <functional>
#include <string>
#include <utility>

#include "lumerk_core/network_manager/network_manager.h"
#include "lumerk_core/network_manager/send_data/io_error_message.h"
#include "lumerk_core/network_manager/send_data/timed_section.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/stop_race.h"

namespace lumerk {

namespace {

using FlowResult = Result<NetworkResult<UniqueFlow>, ErrorReport>;

constexpr std::string_view kFacility = "contact_method";
// Sends on a last flow that take longer are reported (as debug lines).
constexpr TimestampDuration kLastFlowLimitUs = 1'000'000;

// How a try on the last flow ended: with the operation's outcome (sent, or
// an error), or not sent with the bytes handed back.
struct LastFlowTry {
  std::optional<FlowResult> done;
  SharedBytes data;
};

// Made outside the coroutines: GCC 12 mishandles braced temporaries in them.
LastFlowTry tried_and_done(FlowResult r) { return LastFlowTry{std::move(r), nullptr}; }
LastFlowTry tried_not_sent(SharedBytes data) { return LastFlowTry{std::nullopt, std::move(data)}; }
FlowResult sent_on(UniqueFlow flow) { return NetworkResult<UniqueFlow>::ok(std::move(flow)); }
SendDataResult send_data_result(NetworkResult<UniqueFlow> r, NodeContactMethodResult how) {
  return SendDataResult{std::move(r), std::move(how)};
}
NodeRefFilter dial_info_only(const DialInfo& di) {
  NodeRefFilter f;
  f.dial_info_filter = DialInfoFilter{ProtocolTypeSet{di.protocol_type()}, AddressTypeSet{di.address_type()}};
  return f;
}

void debug(std::string text) { log::debug(kFacility, std::move(text)); }

void debug_existing_connection(const Flow& flow, const SendDataTarget& target) {
  if (log::enabled(log::Level::Debug)) debug("ExistingConnection: " + flow.to_string() + " for " + target.to_string());
}

// The message on `flow`, timed under `label`; a flow that took it becomes
// the node's last one.
Awaitable<LastFlowTry> send_on_last_flow(NetworkManager& nm, NetworkNodeRefPtr node, Flow flow, SharedBytes data,
                                         std::string_view label) {
  const std::shared_ptr<PlatformNetwork> net = nm.net();
  auto sending = net->send_data_to_existing_flow(std::move(flow), std::move(data));
  // The limit's reports are debug lines: with those off, no watch is set.
  auto timed = log::enabled(log::Level::Debug)
                   ? with_duration_limit(std::move(sending), kLastFlowLimitUs, labelled_net_debug(label))
                   : std::move(sending);
  Result<SendDataToExistingFlowResult, ErrorReport> sent = co_await std::move(timed);
  if (!sent) co_return tried_and_done(err(std::move(sent.error())));
  if (!sent->is_sent()) co_return tried_not_sent(std::move(sent->not_sent));
  nm.set_last_flow(node, *sent->sent, raw_timestamp());
  co_return tried_and_done(sent_on(*std::move(sent->sent)));
}

Awaitable<LastFlowTry> not_sent_now(SharedBytes data) { co_return tried_not_sent(std::move(data)); }

// The first step of the dialling and signalling sends: with a flow, the
// message on it; without one, the DEBUG report `no_flow` (built only when
// it is written) and the bytes handed back. Not a coroutine of its own:
// the send on the flow is handed back, and every caller awaits it at once.
Awaitable<LastFlowTry> try_existing_connection(NetworkManager& nm, const SendDataTarget& target,
                                               std::optional<Flow> flow, SharedBytes data, std::string_view label,
                                               const std::function<std::string()>& no_flow) {
  if (!flow) {
    if (log::enabled(log::Level::Debug)) debug(no_flow());
    return not_sent_now(std::move(data));
  }
  debug_existing_connection(*flow, target);
  return send_on_last_flow(nm, target.node, *std::move(flow), std::move(data), label);
}

Awaitable<FlowResult> refused(std::string text) { co_return no_connection_with_message<UniqueFlow>(text); }

// The send the outcome of resolution chooses.
Awaitable<FlowResult> send_by(NetworkManager& nm, const NodeContactMethodResult& how, SendDataTarget target,
                              SharedBytes data, std::optional<StopToken> stop) {
  const ContactMethod* cm = how.contact_method();
  if (how.kind() == NodeContactMethodKind::Punished) return refused("node was punished");
  if (!cm) return nm.send_data_unreachable(std::move(target), std::move(data));
  if (cm->get_if<ContactMethod::Existing>()) {
    const Sequencing sequencing = target.sequencing_only().sequencing;
    return nm.send_data_cm_existing(std::move(target), sequencing, std::move(data));
  }
  if (const auto* direct = cm->get_if<ContactMethod::Direct>())
    return nm.send_data_cm_direct(std::move(target), direct->target_di, std::move(data), std::move(stop));
  // The relay forwards the bytes as they are.
  if (const auto* relay = cm->get_if<ContactMethod::InboundRelay>())
    return nm.send_data_cm_direct(std::move(target), relay->relay_di, std::move(data), std::move(stop));
  if (const auto* relay = cm->get_if<ContactMethod::OutboundRelay>())
    return nm.send_data_cm_direct(std::move(target), relay->relay_di, std::move(data), std::move(stop));
  if (const auto* reverse = cm->get_if<ContactMethod::SignalReverse>())
    return nm.send_data_cm_signal_reverse(reverse->relay_di, std::move(target), std::move(data), std::move(stop));
  const auto& punch = *cm->get_if<ContactMethod::SignalHolePunch>();
  return nm.send_data_cm_signal_hole_punch(punch.relay_di, punch.hole_punch_di, punch.reverse_hole_punch_di,
                                           std::move(target), std::move(data), std::move(stop));
}

}  // namespace

Awaitable<FlowResult> NetworkManager::cut_short_by_stop(Awaitable<FlowResult> wait, std::optional<StopToken> stop) {
  if (!stop) co_return co_await std::move(wait);
  auto racing = race_stop(std::move(wait), *std::move(stop));
  std::optional<FlowResult> done = co_await std::move(racing);
  if (!done) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *std::move(done);
}

Awaitable<FlowResult> NetworkManager::send_by_contact_method(const NodeContactMethodResult& result,
                                                             SendDataTarget target, SharedBytes data,
                                                             std::optional<StopToken> stop) {
  if (log::enabled(log::Level::Debug)) debug("ContactMethod: " + result.to_string() + " for " + target.to_string());
  return send_by(*this, result, std::move(target), std::move(data), std::move(stop));
}

Awaitable<Result<SendDataResult, ErrorReport>> NetworkManager::send_data_with_contact_method(
    NodeContactMethodResult result, SendDataTarget target, SharedBytes data, std::optional<StopToken> stop) {
  auto sending = send_by_contact_method(result, std::move(target), std::move(data), std::move(stop));
  FlowResult sent = co_await std::move(sending);
  if (!sent) co_return err(std::move(sent.error()));
  co_return send_data_result(*std::move(sent), std::move(result));
}

Awaitable<FlowResult> NetworkManager::send_data_unreachable(SendDataTarget target, SharedBytes data) {
  const std::optional<Flow> flow = target.last_flow();
  if (!flow) co_return no_connection_with_message<UniqueFlow>("node was unreachable: " + target.to_string());
  auto trying = send_on_last_flow(*this, target.node, *flow, std::move(data),
                                  "NetworkManager::send_data_unreachable send_data_to_existing_flow: ");
  LastFlowTry tried = co_await std::move(trying);
  if (tried.done) co_return std::move(*tried.done);
  co_return no_connection_with_message<UniqueFlow>("failed to send to existing flow");
}

Awaitable<FlowResult> NetworkManager::send_data_cm_existing(SendDataTarget target, Sequencing sequencing,
                                                            SharedBytes data) {
  const SendDataTarget open = target.with(NodeRefFilter{}, sequencing);
  const std::optional<Flow> flow = open.last_flow();
  if (!flow)
    co_return no_connection_with_message<UniqueFlow>("should have found an existing connection for " +
                                                     target.node->to_string() + " using sequencing " +
                                                     open.to_string());
  auto trying = send_on_last_flow(*this, target.node, *flow, std::move(data),
                                  "NetworkManager::send_data_cm_existing send_data_to_existing_flow: ");
  LastFlowTry tried = co_await std::move(trying);
  if (tried.done) co_return std::move(*tried.done);
  co_return no_connection_with_message<UniqueFlow>("failed to send to existing flow");
}

Awaitable<FlowResult> NetworkManager::send_data_cm_direct(SendDataTarget target, DialInfo dial_info, SharedBytes data,
                                                          std::optional<StopToken> stop) {
  const std::optional<Flow> flow = target.with(dial_info_only(dial_info), Sequencing::PreferUnordered).last_flow();
  auto trying = try_existing_connection(
      *this, target, flow, std::move(data), "NetworkManager::send_data_cm_direct send_data_to_existing_flow: ", [&] {
        return "No last flow in direct send to " + dial_info.to_string() + " for " + target.to_string();
      });
  LastFlowTry tried = co_await std::move(trying);
  if (tried.done) co_return std::move(*tried.done);
  // A dead flow: the dial below replaces it.
  if (flow) target.entry->clear_last_flow(*flow);
  data = std::move(tried.data);

  const std::shared_ptr<PlatformNetwork> platform = net();
  auto dialling =
      cut_short_by_stop(platform->send_data_to_dial_info(std::move(dial_info), std::move(data)), std::move(stop));
  FlowResult sent = co_await std::move(dialling);
  if (sent && sent->is_value()) set_last_flow(target.node, sent->value(), raw_timestamp());
  co_return sent;
}

Awaitable<FlowResult> NetworkManager::send_data_cm_signal_reverse(DialInfo relay_di, SendDataTarget target,
                                                                  SharedBytes data, std::optional<StopToken> stop) {
  auto trying = try_existing_connection(*this, target, target.reverse_connect_lookup().last_flow(), std::move(data),
                                        "NetworkManager::send_data_cm_signal_reverse send_data_to_existing_flow: ",
                                        [&] { return "No last flow in reverse connect for " + target.to_string(); });
  LastFlowTry tried = co_await std::move(trying);
  if (tried.done) co_return std::move(*tried.done);
  auto connecting = cut_short_by_stop(timed_reverse_connect(std::move(relay_di), target.node, std::move(tried.data)),
                                      std::move(stop));
  co_return co_await std::move(connecting);
}

Awaitable<FlowResult> NetworkManager::send_data_cm_signal_hole_punch(DialInfo relay_di, DialInfo hole_punch_di,
                                                                     DialInfo reverse_hole_punch_di,
                                                                     SendDataTarget target, SharedBytes data,
                                                                     std::optional<StopToken> stop) {
  auto trying = try_existing_connection(*this, target, target.last_flow(), std::move(data),
                                        "NetworkManager::send_data_cm_signal_hole_punch send_data_to_existing_flow: ",
                                        [&] { return "No last flow in hole punch for " + target.to_string(); });
  LastFlowTry tried = co_await std::move(trying);
  if (tried.done) co_return std::move(*tried.done);
  auto punching =
      cut_short_by_stop(timed_hole_punch(std::move(relay_di), std::move(hole_punch_di),
                                         std::move(reverse_hole_punch_di), target.node, std::move(tried.data)),
                        std::move(stop));
  co_return co_await std::move(punching);
}

}  // namespace lumerk
