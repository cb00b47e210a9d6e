#include "lumerk_core/rpc_processor/rpc_processor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/timer.h"

namespace lumerk {

namespace {

constexpr std::string_view kRpcLog = "rpc";
constexpr std::string_view kRpcNetworkResultLog = "network_result";
constexpr std::string_view kRpcMessageLog = "rpc_message";

TimestampDuration elapsed_since(Timestamp start, Timestamp now) { return now > start ? now - start : 0; }

Timestamp timer_clock_us() {
  return Timestamp(std::chrono::duration_cast<std::chrono::microseconds>(TimerClock::now().time_since_epoch()).count());
}

uint32_t worker_count(uint32_t configured, uint32_t cores) {
  if (configured != 0) return configured;
  return std::max<uint32_t>(cores, 1) * 16;
}

std::string network_result_text(const NetworkResult<void>& r) {
  switch (r.kind()) {
    case NetworkResultKind::Timeout: return "Timeout";
    case NetworkResultKind::ServiceUnavailable: return "ServiceUnavailable(" + *r.service_unavailable_text() + ")";
    case NetworkResultKind::NoConnection: return "No connection(" + r.io_error()->message() + ")";
    case NetworkResultKind::AlreadyExists: return "Already exists(" + r.io_error()->message() + ")";
    case NetworkResultKind::InvalidMessage: return "Invalid message(" + *r.invalid_message_text() + ")";
    case NetworkResultKind::Value: break;
  }
  return "Value";
}

}  // namespace

RPCProcessor::RPCProcessor(RPCProcessorDeps deps, const LumerkConfigInternalRPC& config, uint32_t cores)
    : deps_(std::move(deps)),
      timeout_us_(uint64_t(config.timeout_ms) * 1000),
      queue_size_(config.queue_size),
      concurrency_(worker_count(config.concurrency, cores)),
      waiting_rpc_table_(deps_.registry),
      waiting_app_call_table_(deps_.registry) {
  if (!deps_.lost_answers)
    deps_.lost_answers = lost_answers(
        deps_.network, deps_.reply_route_stats,
        [directory = std::weak_ptr<ComponentDirectory>(deps_.registry)]() -> std::shared_ptr<RoutingTable> {
          const std::shared_ptr<ComponentDirectory> d = directory.lock();
          return d ? d->lookup<RoutingTable>() : nullptr;
        });
  if (!deps_.send_network) deps_.send_network = registry_send_network(deps_.registry);
  if (!deps_.send_records) deps_.send_records = registry_send_records(deps_.registry);
}

RPCProcessor::~RPCProcessor() = default;

std::vector<LogFacilityDecl> RPCProcessor::log_facilities() {
  return {{"dht", {"#dht"}},
          {"fanout", {"#fanout"}},
          {"network_result", {"#dht", "#fanout", "#verbose"}},
          {"rpc", {"#common"}},
          {"rpc_message", {"#dht", "#fanout", "#verbose"}}};
}

Result<void, std::string> RPCProcessor::startup() {
  log::debug(kRpcLog, "starting rpc processor startup");
  auto guard = startup_lock_.startup();
  if (!guard) return err(guard.error().to_string());
  {
    std::lock_guard lock(mutex_);
    auto [sender, receiver] = bounded_channel<QueueEntry>(queue_size_);
    inner_.send_channel.emplace(std::move(sender));
    inner_.stop_source.emplace();
    log::debug(kRpcLog, "Starting " + std::to_string(concurrency_) + " RPC workers");
    for (uint32_t i = 0; i < concurrency_; ++i)
      inner_.worker_join_handles.push_back(
          spawn("rpc worker " + std::to_string(i), rpc_worker(inner_.stop_source->token(), receiver)));
  }
  std::move(*guard).success();
  log::debug(kRpcLog, "finished rpc processor startup");
  return {};
}

Awaitable<void> RPCProcessor::shutdown() {
  log::debug(kRpcLog, "starting rpc processor shutdown");
  auto shutting_down = startup_lock_.shutdown();
  auto guard = co_await std::move(shutting_down);
  if (!guard) raise_fatal("should be started up");
  std::vector<MustJoinHandle<void>> handles;
  {
    std::lock_guard lock(mutex_);
    handles = std::move(inner_.worker_join_handles);
    inner_.worker_join_handles.clear();
    inner_.stop_source.reset();  // fires every worker's token
  }
  log::debug(kRpcLog, "Stopping " + std::to_string(handles.size()) + " RPC workers");
  for (auto& handle : handles) {
    auto joining = handle.join();
    co_await std::move(joining);
  }
  auto replies = reply_pool_.wait_for_completion();
  co_await std::move(replies);
  log::debug(kRpcLog, "resetting rpc processor state");
  {
    std::lock_guard lock(mutex_);
    inner_ = Inner{};
  }
  std::move(*guard).success();
  log::debug(kRpcLog, "finished rpc processor shutdown");
}

Result<void, std::string> RPCProcessor::enqueue(MessageHeader header, RPCMessageData data, std::string_view what) {
  std::optional<BoundedSender<QueueEntry>> sender;
  {
    std::lock_guard lock(mutex_);
    if (inner_.send_channel) sender.emplace(*inner_.send_channel);
  }
  if (!sender) return err(std::string("send channel is closed"));
  QueueEntry entry{ReceivedRPCMessage{std::move(header), std::move(data)}, monotonic_timestamp()};
  if (auto sent = sender->try_send(std::move(entry)); !sent)
    return err("failed to enqueue " + std::string(what) + " RPC message: " + sent.error().to_string());
  return {};
}

Result<void, std::string> RPCProcessor::enqueue_direct_message(DirectMessage message) {
  auto entered = startup_lock_.enter();
  if (!entered) return err(std::string("not started up"));
  if (message.sender.routing_domain != message.routing_domain)
    return err(std::string("routing domain should match peer noderef filter"));
  const uint64_t body_len = message.body.size();
  MessageHeader header{
      monotonic_timestamp(), body_len,
      RPCMessageHeaderDetail{RPCMessageHeaderDetailDirect{std::move(message.envelope), std::move(message.sender),
                                                          std::move(message.flow), message.routing_domain}}};
  return enqueue(std::move(header), make_shared_bytes(std::move(message.body)), "direct");
}

Result<void, std::string> RPCProcessor::enqueue_safety_routed_message(RPCMessageHeaderDetailDirect direct,
                                                                      PublicKey remote_safety_route,
                                                                      Sequencing sequencing, uint64_t route_op_id,
                                                                      RPCMessageData data) {
  auto entered = startup_lock_.enter();
  if (!entered) return err(std::string("not started up"));
  MessageHeader header{monotonic_timestamp(), data ? data->size() : 0,
                       RPCMessageHeaderDetail{RPCMessageHeaderDetailSafetyRouted{
                           std::move(direct), std::move(remote_safety_route), sequencing, route_op_id}}};
  return enqueue(std::move(header), std::move(data), "safety routed");
}

Result<void, std::string> RPCProcessor::enqueue_private_routed_message(RPCMessageHeaderDetailDirect direct,
                                                                       PublicKey remote_safety_route,
                                                                       PublicKey private_route, SafetySpec safety_spec,
                                                                       uint64_t route_op_id, RPCMessageData data) {
  auto entered = startup_lock_.enter();
  if (!entered) return err(std::string("not started up"));
  MessageHeader header{monotonic_timestamp(), data ? data->size() : 0,
                       RPCMessageHeaderDetail{RPCMessageHeaderDetailPrivateRouted{
                           std::move(direct), std::move(remote_safety_route), std::move(private_route),
                           std::move(safety_spec), route_op_id}}};
  return enqueue(std::move(header), std::move(data), "private routed");
}

Awaitable<void> RPCProcessor::rpc_worker(StopToken stop, BoundedReceiver<QueueEntry> receiver) {
  for (;;) {
    auto receiving = receiver.recv(stop);
    std::optional<QueueEntry> entry = co_await std::move(receiving);
    if (!entry) break;
    const Timestamp dequeue_ts = monotonic_timestamp();
    const TimestampDuration dequeue_latency = elapsed_since(entry->enqueue_ts, dequeue_ts);
    // What a refusal's record tells of the header, kept before the message
    // goes to its processing; the text is made only for a refusal.
    struct HeaderText {
      Timestamp timestamp;
      uint64_t body_len;
      std::string_view desc;
      EnvelopeENV0 envelope;
    };
    std::optional<HeaderText> header_text;
    if (log::enabled(log::Level::Debug, kRpcNetworkResultLog)) {
      const MessageHeader& h = entry->message.header;
      header_text.emplace(HeaderText{h.timestamp, h.body_len, h.detail.desc(), h.detail.direct().envelope});
    }
    const auto suffix = [&]() -> std::string {
      if (!header_text) return std::string();
      return ": msg.header=MessageHeader { timestamp: " + std::to_string(header_text->timestamp) +
             ", body_len: " + std::to_string(header_text->body_len) + ", detail: " + std::string(header_text->desc) +
             "(" + header_text->envelope.debug_text() + ") }";
    };
    auto processing = process_rpc_message(std::move(entry->message));
    const RPCNetworkResult<> outcome = co_await std::move(processing);
    if (!outcome) {
      const RPCError* e = &outcome.error();
      if (e->kind() == RPCErrorKind::Ignore) {
        log::debug(kRpcLog, [&] { return "ignoring rpc message: " + e->message(); });
      } else {
        log::error(kRpcLog, "couldn't process rpc message: " + e->to_string());
      }
    } else if (const auto& r = *outcome; !r.is_value()) {
      log::debug(kRpcNetworkResultLog, [&] {
        return network_result_text(r) + " at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker" + suffix();
      });
    }
    const TimestampDuration process_latency = elapsed_since(dequeue_ts, monotonic_timestamp());
    std::lock_guard lock(mutex_);
    inner_.dequeue_latency.stats = inner_.dequeue_latency.accounting.record_latency(dequeue_latency);
    inner_.process_latency.stats = inner_.process_latency.accounting.record_latency(process_latency);
  }
}

RPCProcessorStats RPCProcessor::stats() const {
  std::lock_guard lock(mutex_);
  RPCProcessorStats out{inner_.dequeue_latency.stats, inner_.process_latency.stats, {}};
  for (const auto& [kind, pair] : inner_.process_latency_by_kind) out.process_latency_by_kind.emplace(kind, pair.stats);
  return out;
}

void RPCProcessor::record_kind_latency(std::string_view desc, Timestamp start) {
  const TimestampDuration elapsed = elapsed_since(start, raw_timestamp());
  std::lock_guard lock(mutex_);
  auto it = inner_.process_latency_by_kind.find(desc);
  if (it == inner_.process_latency_by_kind.end())
    it = inner_.process_latency_by_kind.emplace(std::string(desc), LatencyPair{}).first;
  it->second.stats = it->second.accounting.record_latency(elapsed);
}

namespace {

// The decode, with a debug line when it passes the limit and another when
// it ended past it. The limit only reports: the decode is never cut.
Awaitable<RPCResult<DecodedRPCOperation>> decode_under_watch(ComponentDirectoryHandle registry,
                                                             const ReceivedRPCMessage& message,
                                                             QuestionContextLookup lookup) {
  constexpr uint64_t kLimitUs = RPCProcessor::kDecodeDurationLimitUs;
  const bool direct = message.header.detail.value.index() == 0;
  const std::string prefix = direct ? "decode_rpc_operation Direct: " : "decode_rpc_operation Routed: ";
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Timer watch(co_await asio::this_coro::executor);
  watch.expires_after(std::chrono::microseconds(kLimitUs));
  watch.async_wait([finished, prefix](error_code ec) {
    if (ec || finished->load()) return;
    log::debug(kRpcLog, prefix + "Duration limit exceeded: " + format_duration_us(kLimitUs));
  });
  const Timestamp start = timer_clock_us();
  auto decoding = decode_rpc_operation(std::move(registry), message, std::move(lookup));
  auto decoded = co_await std::move(decoding);
  finished->store(true);
  watch.cancel();
  const TimestampDuration elapsed = elapsed_since(start, timer_clock_us());
  if (elapsed > kLimitUs) log::debug(kRpcLog, prefix + "Excessive duration: " + format_duration_us(elapsed));
  co_return decoded;
}

}  // namespace

// Both lines of the watch are debug lines, so with debug lines off no watch
// is set at all and the decode is handed back as it is. Not a coroutine:
// the caller awaits it at once, while `message` lives.
Awaitable<RPCResult<DecodedRPCOperation>> RPCProcessor::watched_decode(const ReceivedRPCMessage& message) {
  QuestionContextLookup lookup = [this](uint64_t op_id) { return waiting_rpc_table_.get_op_context(op_id); };
  if (!log::enabled(log::Level::Debug)) return decode_rpc_operation(deps_.registry, message, std::move(lookup));
  return decode_under_watch(deps_.registry, message, std::move(lookup));
}

NetworkResult<RPCNodeRefPtr> RPCProcessor::process_sender_peer_info(NodeId sender_node_id, const SenderPeerInfo& info) {
  using R = NetworkResult<RPCNodeRefPtr>;
  if (!info.opt_peer_info) return R::ok(nullptr);
  const auto& ids = info.opt_peer_info->node_ids();
  if (std::find(ids.begin(), ids.end(), sender_node_id) == ids.end()) {
    deps_.network->punish_node_id(sender_node_id, PunishmentReason::WrongSenderPeerInfo);
    return R::invalid_message("attempt to update peer info for non-sender node id");
  }
  log::debug(kRpcNetworkResultLog, [&] {
    return "processing sender peer info: id=" + sender_node_id.to_string() +
           " pi=SenderPeerInfo { opt_peer_info: Some(..), target_node_info_ts: " +
           std::to_string(info.target_node_info_ts) + " }";
  });
  auto registered = deps_.routing_table->register_node_with_peer_info(info.opt_peer_info, false);
  if (!registered) {
    deps_.network->punish_node_id(sender_node_id, PunishmentReason::FailedToRegisterSenderPeerInfo);
    return R::invalid_message(registered.error());
  }
  return R::ok(std::move(*registered));
}

void RPCProcessor::record_question_received(const RPCMessage& msg) const {
  const MessageHeader& header = msg.header;
  const RPCMessageHeaderDetailDirect& direct = header.detail.direct();
  deps_.network->question_received(direct.routing_domain);
  if (msg.opt_sender_nr)
    msg.opt_sender_nr->stats_question_rcvd(header.timestamp, header.body_len, direct.flow.address_type(),
                                           direct.flow.protocol_type());
  if (!deps_.route_stats) return;
  const bool ordered = direct.flow.protocol_type() != ProtocolType::UDP;
  if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&header.detail.value)) {
    deps_.route_stats->record_question_received(s->remote_safety_route, header.timestamp, header.body_len, ordered);
  } else if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&header.detail.value)) {
    deps_.route_stats->record_question_received(p->remote_safety_route, header.timestamp, header.body_len, ordered);
    deps_.route_stats->record_question_received(p->private_route, header.timestamp, header.body_len, ordered);
  }
}

Awaitable<RPCNetworkResult<>> RPCProcessor::process_rpc_message(ReceivedRPCMessage message) {
  const Timestamp start = raw_timestamp();
  const bool direct = message.header.detail.value.index() == 0;
  std::optional<NodeId> sender_node_id;
  if (direct) sender_node_id = message.header.direct_sender_node_id();

  auto decoding = watched_decode(message);
  auto decoded = co_await std::move(decoding);
  if (!decoded) {
    const RPCError& e = decoded.error();
    switch (e.kind()) {
      case RPCErrorKind::Network:
      case RPCErrorKind::TryAgain:
      case RPCErrorKind::Ignore:
        log::trace(kRpcLog, [&] {
          return std::string(direct ? "Dropping RPC Operation: " : "Dropping routed RPC Operation: ") + e.to_string();
        });
        break;
      case RPCErrorKind::InvalidFormat:
      case RPCErrorKind::Protocol:
        log::debug(kRpcLog, [&] {
          return std::string(direct ? "Invalid RPC Operation: " : "Invalid routed RPC Operation: ") + e.to_string();
        });
        if (sender_node_id) deps_.network->punish_node_id(*sender_node_id, PunishmentReason::FailedToDecodeOperation);
        break;
      case RPCErrorKind::Unimplemented:
      case RPCErrorKind::Internal:
        log::error(kRpcLog,
                   std::string(direct ? "Error decoding RPC operation: " : "Error decoding routed RPC operation: ") +
                       e.to_string());
        break;
    }
    co_return NetworkResult<void>::invalid_message(e.to_string());
  }

  RPCNodeRefPtr opt_sender_nr;
  if (direct) {
    auto sender = process_sender_peer_info(*sender_node_id, decoded->operation.sender_peer_info());
    if (!sender.is_value()) {
      log::debug(kRpcNetworkResultLog, [&] {
        return "Sender PeerInfo: target_node_info_ts=" +
               std::to_string(decoded->operation.sender_peer_info().target_node_info_ts);
      });
      log::debug(kRpcNetworkResultLog, [&] {
        return "From Operation: " + std::string(decoded->operation.kind().kind_name()) + "(" +
               std::string(decoded->operation.desc()) + ")";
      });
      log::debug(kRpcNetworkResultLog, [&] { return "With Detail: " + std::string(message.header.detail.desc()); });
      co_return sender.failure_as<void>();
    }
    opt_sender_nr = std::move(sender).value();
    if (!opt_sender_nr) {
      auto found = deps_.routing_table->lookup_node_ref(*sender_node_id);
      if (!found) {
        log::debug(kRpcNetworkResultLog, [&] { return "sender look-up failed: " + found.error(); });
        co_return NetworkResult<void>::no_connection(io_error(IoErrorKind::NotConnected));
      }
      if (*found) opt_sender_nr = std::move(**found);
    }
    if (opt_sender_nr) {
      const Timestamp ts = decoded->operation.sender_peer_info().target_node_info_ts;
      if (auto previous = opt_sender_nr->set_seen_our_node_info_ts(message.header.routing_domain(), ts))
        log::debug(kRpcNetworkResultLog, [&] {
          return "Setting seen_our_node_info_ts on " + opt_sender_nr->to_string() + ": " + std::to_string(*previous) +
                 " -> " + std::to_string(ts);
        });
    }
  }

  const std::string_view desc = decoded->operation.desc();
  const uint64_t op_id = decoded->operation.op_id();
  const bool is_answer = decoded->operation.kind().as_answer() != nullptr;
  RPCMessage msg{std::move(message.header), std::move(decoded->operation), std::move(decoded->signer),
                 std::move(opt_sender_nr)};
  if (!is_answer) record_question_received(msg);
  if (log::enabled(log::Level::Debug)) {
    std::vector<log::Field> fields{{"dir", "recv"},
                                   {"kind", std::string(msg.operation.kind().kind_name())},
                                   {"op_id", std::to_string(op_id)},
                                   {"desc", std::string(desc)},
                                   {"header", std::string(msg.header.detail.desc())}};
    if (const auto* s = std::get_if<RPCMessageHeaderDetailSafetyRouted>(&msg.header.detail.value))
      fields.push_back({"route_op_id", std::to_string(s->route_op_id)});
    if (const auto* p = std::get_if<RPCMessageHeaderDetailPrivateRouted>(&msg.header.detail.value))
      fields.push_back({"route_op_id", std::to_string(p->route_op_id)});
    if (msg.signer) fields.push_back({"signer", msg.signer->to_string()});
    log::debug(kRpcMessageLog, std::string(), std::move(fields));
  }

  RPCNetworkResult<> outcome = NetworkResult<void>::ok();
  if (!is_answer) {
    auto handling = dispatch_to_handler(*deps_.handlers, std::move(msg));
    outcome = co_await std::move(handling);
  } else if (auto completed = waiting_rpc_table_.complete_op_waiter(op_id, std::move(msg)); !completed) {
    const RPCError& e = completed.error();
    const std::string id = std::to_string(op_id);
    switch (e.kind()) {
      case RPCErrorKind::Unimplemented:
      case RPCErrorKind::Internal:
        log::error(kRpcLog, "Error in RPC operation: id = " + id + ": " + e.to_string());
        break;
      case RPCErrorKind::Ignore:
        log::debug(kRpcLog, [&] { return "RPC operation ignored: id = " + id + ": " + e.message(); });
        break;
      default:
        log::debug(kRpcLog, [&] { return "Could not complete RPC operation: id = " + id + ": " + e.to_string(); });
        break;
    }
  }
  record_kind_latency(desc, start);
  co_return outcome;
}

}  // namespace lumerk
