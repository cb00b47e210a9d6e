#include "lumerk_core/test_node/test_node.h"

#include <fmt/format.h>

#include <chrono>

#include "lumerk_core/attachment_manager/attachment_level_calculator.h"
#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_core/lumerk_api/routing_context.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/routing_table/routing_domains/routing_domain_controller.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_core/test_node/test_node_reply.h"
#include "lumerk_tools/raw_timestamp.h"

namespace lumerk::test_node {

namespace {

using nlohmann::json;

json dial_info_list(const SharedPeerInfo& peer_info) {
  json list = json::array();
  if (!peer_info) return list;
  for (const DialInfoDetail& d : peer_info->node_info().dial_info_detail_list())
    list.push_back(d.dial_info.to_string());
  return list;
}

// The node's own dial info of `protocol` in the public internet: from the
// peer info it published, else from the one it would publish now.
std::optional<DialInfo> own_dial_info(const SharedPeerInfo& published, const SharedPeerInfo& current,
                                      ProtocolType protocol) {
  for (const SharedPeerInfo& peer_info : {published, current}) {
    if (!peer_info) continue;
    for (const DialInfoDetail& d : peer_info->node_info().dial_info_detail_list())
      if (d.dial_info.protocol_type() == protocol) return d.dial_info;
  }
  return std::nullopt;
}

FilteredNodeRef over_protocol(NodeRef node, ProtocolType protocol) {
  const NodeRefFilter filter{RoutingDomainSet::all(), DialInfoFilter{ProtocolTypeSet{protocol}, AddressTypeSet::all()}};
  return FilteredNodeRef(std::move(node), filter);
}

json route_id_list(const std::vector<RouteId>& ids) {
  json list = json::array();
  for (const RouteId& id : ids) list.push_back(id.to_string());
  return list;
}

// An update as "updates" lists it: kind 1 with "route_id" (the private
// route it came over, or null), "sender" (null over a private route) and
// "message" in hexadecimal, and "received_us" (when it came, in
// microseconds of the system clock); kind 6 with "released" (this node's routes) and
// "dropped" (imported ones). Other kinds are not kept.
std::optional<json> update_entry(const LumerkUpdate& update) {
  if (const auto* m = std::get_if<ReceivedAppMessage>(&update.payload))
    return json{{"kind", 1},
                {"route_id", m->private_route_id ? json(m->private_route_id->to_string()) : json(nullptr)},
                {"sender", m->sender_node_id ? json(m->sender_node_id->to_string()) : json(nullptr)},
                {"message", hex_of(m->message)},
                {"received_us", std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()}};
  if (const auto* d = std::get_if<DeadRouteReport>(&update.payload))
    return json{{"kind", 6},
                {"released", route_id_list(d->released_route_ids)},
                {"dropped", route_id_list(d->dropped_remote_route_ids)}};
  return std::nullopt;
}

}  // namespace

void UpdateLog::add(json update) {
  std::lock_guard lock(mutex_);
  if (updates_.size() == kMaxUpdates) {
    updates_.pop_front();
    ++dropped_;
  }
  updates_.push_back(std::move(update));
}

std::pair<std::vector<json>, uint64_t> UpdateLog::take() {
  std::lock_guard lock(mutex_);
  std::pair<std::vector<json>, uint64_t> out{{updates_.begin(), updates_.end()}, dropped_};
  updates_.clear();
  dropped_ = 0;
  return out;
}

void DeliveredAppMessages::add(std::vector<uint8_t> message) {
  std::lock_guard lock(mutex_);
  if (messages_.size() == kMaxMessages) messages_.pop_front();
  messages_.push_back(std::move(message));
}

std::vector<std::vector<uint8_t>> DeliveredAppMessages::messages() const {
  std::lock_guard lock(mutex_);
  return {messages_.begin(), messages_.end()};
}

struct TestNode::Core {
  std::shared_ptr<RoutingTable> table;
  std::shared_ptr<RPCProcessor> rpc;
  std::shared_ptr<AttachmentManager> attachment;
  std::shared_ptr<RoutingDomainController> public_internet;
  std::shared_ptr<ConfirmationRoutingDomains> confirmation;

  Result<NodeRef, std::string> known_node(const NodeId& id) const {
    auto found = table->lookup_node_ref(id);
    if (!found) return err("cannot look up " + id.to_string() + ": " + found.error().to_string());
    if (!*found) return err(id.to_string() + " is not in the routing table");
    return std::move(**found);
  }
};

Awaitable<Result<std::unique_ptr<TestNode>, std::string>> TestNode::start(LumerkConfig config,
                                                                          std::shared_ptr<const RefusalLog> refusals) {
  using R = Result<std::unique_ptr<TestNode>, std::string>;
  auto delivered = std::make_shared<DeliveredAppMessages>();
  auto update_log = std::make_shared<UpdateLog>();
  UpdateCallback updates = std::make_shared<const UpdateCallbackFn>([delivered, update_log](LumerkUpdate update) {
    if (std::optional<json> entry = update_entry(update)) update_log->add(std::move(*entry));
    if (auto* message = std::get_if<ReceivedAppMessage>(&update.payload)) delivered->add(std::move(message->message));
  });
  auto starting = api_startup_with_components(std::move(updates), std::move(config), core_components_with({}));
  APIResult<LumerkAPI> started = co_await std::move(starting);
  if (!started) co_return R(err("start-up failed: " + started.error().to_string()));
  std::unique_ptr<TestNode> node(
      new TestNode(std::move(*started), std::move(delivered), std::move(update_log), std::move(refusals)));
  auto attaching = node->api_.attach();
  APIResult<void> attached = co_await std::move(attaching);
  if (!attached) {
    const std::string error = "attach failed: " + attached.error().to_string();
    co_await node->shutdown();
    co_return R(err(error));
  }
  co_return R(std::move(node));
}

TestNode::~TestNode() = default;

Awaitable<void> TestNode::shutdown() {
  if (shut_down_) co_return;
  shut_down_ = true;
  LumerkAPI api = api_;
  co_await std::move(api).shutdown();
}

Result<TestNode::Core, std::string> TestNode::core() const {
  APIResult<LumerkComponentRegistry> context = api_.core_context();
  if (!context) return err("the core is not running: " + context.error().to_string());
  Core core;
  core.table = registry_routing_table(*context);
  core.rpc = registry_rpc_processor(*context);
  core.attachment = context->lookup<AttachmentManager>();
  core.public_internet = std::dynamic_pointer_cast<RoutingDomainController>(
      core.table->routing_domain_controller(RoutingDomain::PublicInternet));
  core.confirmation = context->component_directory()->lookup<ConfirmationRoutingDomains>();
  if (!core.attachment || !core.public_internet || !core.confirmation)
    return err(std::string("the core lacks a component"));
  return core;
}

Awaitable<json> TestNode::execute(const Command& command) {
  const std::string_view name = command_name(command);
  if (std::holds_alternative<QuitCommand>(command)) co_return ok_reply(name);
  if (std::holds_alternative<AppMessagesCommand>(command)) co_return app_messages();
  if (std::holds_alternative<RefusalsCommand>(command)) co_return refusals();
  if (std::holds_alternative<UpdatesCommand>(command)) co_return updates();
  if (std::holds_alternative<NewPrivateRouteCommand>(command)) {
    auto creating = new_private_route();
    co_return co_await std::move(creating);
  }
  if (const auto* i = std::get_if<ImportPrivateRouteCommand>(&command)) co_return import_private_route(*i);
  if (const auto* r = std::get_if<ReleasePrivateRouteCommand>(&command)) co_return release_private_route(*r);
  if (const auto* m = std::get_if<RouteMessageCommand>(&command)) {
    auto sending = route_message(*m);
    co_return co_await std::move(sending);
  }
  if (name.starts_with("dht_")) {
    auto working = dht(command);
    co_return co_await std::move(working);
  }
  Result<Core, std::string> found = core();
  if (!found) co_return error_reply(name, std::move(found.error()));
  const Core& c = *found;
  if (std::holds_alternative<InfoCommand>(command)) co_return info(c);
  if (std::holds_alternative<TableCommand>(command)) co_return table(c);
  if (std::holds_alternative<AttachmentCommand>(command)) co_return attachment(c);
  if (std::holds_alternative<ReadinessCommand>(command)) co_return readiness(c);
  if (const auto* s = std::get_if<StatusCommand>(&command)) {
    auto asking = status(c, *s);
    co_return co_await std::move(asking);
  }
  if (const auto* v = std::get_if<ValidateCommand>(&command)) {
    auto validating = validate(c, *v);
    co_return co_await std::move(validating);
  }
  auto sending = app_message(c, std::get<AppMessageCommand>(command));
  co_return co_await std::move(sending);
}

// "node_id", "public_key", "published" (whether a public internet peer info
// is published), "dial_info" (the dial info of the published one, else
// of the one the node would publish now, as "udp:1.2.3.4:5150") and
// "relays" (the node ids of that peer info's relays).
json TestNode::info(const Core& c) const {
  json reply = ok_reply("info");
  reply["node_id"] = c.table->node_id(kCryptoKindLMK0).to_string();
  reply["public_key"] = c.table->public_key(kCryptoKindLMK0).to_string();
  const SharedPeerInfo published = c.public_internet->get_published_peer_info();
  reply["published"] = published != nullptr;
  const SharedPeerInfo shown = published ? published : c.public_internet->detail([](const RoutingDomainDetail& d) {
    return d.make_peer_info();
  });
  reply["dial_info"] = dial_info_list(shown);
  json relays = json::array();
  if (shown)
    for (const NodeId& id : shown->node_info().relay_node_ids()) relays.push_back(id.to_string());
  reply["relays"] = std::move(relays);
  return reply;
}

// "entries": each entry's "node_id", "state" ("Reliable", "Dead(...)", ...),
// "signed" (whether it holds a signed public internet peer info) and that
// peer info's "dial_info".
json TestNode::table(const Core& c) const {
  json reply = ok_reply("table");
  json entries = json::array();
  const std::shared_ptr<const EntriesWithMinState> all =
      c.table->get_entries_with_min_state(raw_timestamp(), BucketEntryState::Punished);
  if (all)
    for (const auto& entry : all->entries) {
      if (!entry) continue;
      const auto public_internet = entry->domains.find(RoutingDomain::PublicInternet);
      const SharedPeerInfo peer_info = public_internet == entry->domains.end() ? nullptr
                                                                               : public_internet->second.peer_info;
      const std::optional<NodeId> id = entry->node_ids.typed_group_get(kCryptoKindLMK0);
      entries.push_back(json{{"node_id", id ? id->to_string() : std::string()},
                             {"state", entry->state_reason.to_text()},
                             {"signed", peer_info != nullptr},
                             {"dial_info", dial_info_list(peer_info)}});
    }
  reply["entries"] = std::move(entries);
  return reply;
}

// "state" ("AttachedGood", ...), "public_internet_ready", "reliable_peers"
// and "live_peers".
json TestNode::attachment(const Core& c) const {
  json reply = ok_reply("attachment");
  const LumerkStateAttachment state = c.attachment->get_lumerk_state();
  reply["state"] = to_string(state.state);
  reply["public_internet_ready"] = state.public_internet_ready;
  reply["reliable_peers"] = state.reliable_peer_count;
  reply["live_peers"] = state.live_peer_count;
  return reply;
}

// See readiness_reply; the node count is the one the dial-info
// confirmation goes by.
json TestNode::readiness(const Core& c) const {
  const RoutingDomainReadiness readiness = c.public_internet->compute_readiness();
  return readiness_reply(readiness.outbound, readiness.inbound, readiness.published,
                         DialInfoConfirmer::node_count(*c.confirmation, RoutingDomain::PublicInternet));
}

// "answered"; with an answer, "seen" (where the peer saw this node),
// "previous" (what it reported before, or null), "local" and "remote" (the
// flow the question went over; local is null when not known) and
// "contact_method"; without one, "outcome".
Awaitable<json> TestNode::status(const Core& c, const StatusCommand& command) const {
  Result<NodeRef, std::string> peer = c.known_node(command.peer);
  if (!peer) co_return error_reply("status", std::move(peer.error()));
  auto asking = c.rpc->rpc_call_status(Destination::direct(over_protocol(std::move(*peer), command.protocol)));
  RPCResult<StatusOutcome> outcome = co_await std::move(asking);
  if (!outcome) co_return error_reply("status", outcome.error().to_string());
  json reply = ok_reply("status");
  const StatusOutcome::Answer* answer = outcome->as_answer();
  reply["answered"] = answer != nullptr;
  if (!answer) {
    reply["outcome"] = outcome->to_string();
    co_return reply;
  }
  const StatusSenderInfo& info = answer->answer.answer;
  reply["seen"] = info.opt_sender_info ? json(info.opt_sender_info->socket_address.to_string()) : json(nullptr);
  reply["previous"] = info.opt_previous_sender_info ? json(info.opt_previous_sender_info->socket_address.to_string())
                                                    : json(nullptr);
  const NetworkResult<UniqueFlow>& sent = answer->send_data_result.network_result;
  reply["local"] = nullptr;
  reply["remote"] = nullptr;
  if (sent.is_value()) {
    const Flow& flow = sent.value().flow;
    if (flow.local) reply["local"] = flow.local->to_string();
    reply["remote"] = flow.remote.to_string();
  }
  reply["contact_method"] = to_string(answer->send_data_result.node_contact_method_result.kind());
  co_return reply;
}

// "dial_info" (this node's dial info of the protocol that was validated)
// and "valid".
Awaitable<json> TestNode::validate(const Core& c, const ValidateCommand& command) const {
  Result<NodeRef, std::string> peer = c.known_node(command.peer);
  if (!peer) co_return error_reply("validate", std::move(peer.error()));
  const std::optional<DialInfo> dial_info = own_dial_info(
      c.public_internet->get_published_peer_info(),
      c.public_internet->detail([](const RoutingDomainDetail& d) { return d.make_peer_info(); }), command.protocol);
  if (!dial_info)
    co_return error_reply("validate",
                          "this node has no " + std::string(protocol_word(command.protocol)) + " dial info");
  auto validating = c.rpc->rpc_call_validate_dial_info(std::move(*peer), *dial_info, false);
  RPCResult<bool> valid = co_await std::move(validating);
  if (!valid) co_return error_reply("validate", valid.error().to_string());
  json reply = ok_reply("validate");
  reply["dial_info"] = dial_info->to_string();
  reply["valid"] = *valid;
  co_return reply;
}

// "sent" (whether the statement went out) and "outcome" (the send's result).
Awaitable<json> TestNode::app_message(const Core& c, const AppMessageCommand& command) const {
  Result<NodeRef, std::string> peer = c.known_node(command.peer);
  if (!peer) co_return error_reply("app_message", std::move(peer.error()));
  auto sending = c.rpc->rpc_call_app_message(Destination::direct(over_protocol(std::move(*peer), command.protocol)),
                                             command.message);
  RPCNetworkResult<> sent = co_await std::move(sending);
  if (!sent) co_return error_reply("app_message", sent.error().to_string());
  json reply = ok_reply("app_message");
  reply["sent"] = sent->is_value();
  reply["outcome"] = sent->to_string();
  co_return reply;
}

// "messages": the app messages handed to this node's application, in
// hexadecimal, oldest first.
json TestNode::app_messages() const {
  json reply = ok_reply("app_messages");
  json messages = json::array();
  for (const std::vector<uint8_t>& m : delivered_->messages()) messages.push_back(hex_of(m));
  reply["messages"] = std::move(messages);
  return reply;
}

// "route_id" and "blob" (in hexadecimal) of a new private route.
Awaitable<json> TestNode::new_private_route() const {
  auto creating = api_.new_custom_private_route(PrivateSpec{});
  APIResult<CustomPrivateRoute> route = co_await std::move(creating);
  if (!route) co_return error_reply("new_private_route", route.error().to_string());
  json reply = ok_reply("new_private_route");
  reply["route_id"] = route->route_id.to_string();
  reply["blob"] = hex_of(route->blob);
  co_return reply;
}

// "route_id" of the imported route.
json TestNode::import_private_route(const ImportPrivateRouteCommand& command) const {
  APIResult<RouteId> id = api_.import_remote_private_route(command.blob);
  if (!id) return error_reply("import_private_route", id.error().to_string());
  json reply = ok_reply("import_private_route");
  reply["route_id"] = id->to_string();
  return reply;
}

json TestNode::release_private_route(const ReleasePrivateRouteCommand& command) const {
  APIResult<void> released = api_.release_private_route(command.route_id);
  if (!released) return error_reply("release_private_route", released.error().to_string());
  return ok_reply("release_private_route");
}

// Only whether the routing context sent it; its arrival shows in the
// receiver's updates.
Awaitable<json> TestNode::route_message(const RouteMessageCommand& command) const {
  APIResult<RoutingContext> context = api_.routing_context();
  if (!context) co_return error_reply("route_message", context.error().to_string());
  auto sending = context->app_message(Target{command.route_id}, command.message);
  APIResult<void> sent = co_await std::move(sending);
  if (!sent) co_return error_reply("route_message", sent.error().to_string());
  co_return ok_reply("route_message");
}

// "updates" (update_entry's objects, oldest first) and "dropped" (how many
// were not kept since the last "updates").
json TestNode::updates() const {
  json reply = ok_reply("updates");
  auto [list, dropped] = updates_->take();
  reply["updates"] = std::move(list);
  reply["dropped"] = dropped;
  return reply;
}

// "refusals": each refused operation's "kind", "reason" and "header",
// oldest first; "dropped": how many older ones are no longer kept.
json TestNode::refusals() const {
  json reply = ok_reply("refusals");
  json list = json::array();
  for (const Refusal& r : refusals_->refusals())
    list.push_back(json{{"kind", r.kind}, {"reason", r.reason}, {"header", r.header}});
  reply["refusals"] = std::move(list);
  reply["dropped"] = refusals_->dropped();
  return reply;
}

json readiness_reply(PublicInternetReadinessStage outbound, PublicInternetInboundStage inbound, bool published,
                     const DialInfoConfirmer::NodeCount& nodes) {
  json reply = ok_reply("readiness");
  reply["outbound"] = to_string(outbound);
  reply["inbound"] = to_string(inbound);
  reply["published"] = published;
  const bool waiting = inbound == PublicInternetInboundStage::NeedsDialInfoConfirmation;
  reply["nodes_counted"] = waiting ? json(nodes.counted) : json(nullptr);
  reply["nodes_needed"] = waiting ? json(nodes.needed) : json(nullptr);
  return reply;
}

std::string reply_line(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

json refused_line(const std::string& error) { return json{{"command", nullptr}, {"ok", false}, {"error", error}}; }

}  // namespace lumerk::test_node
