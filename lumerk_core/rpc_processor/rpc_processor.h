// The RPC processor: the bounded queue of received messages and the worker
// tasks that drain it, the processing of each received operation, the two
// operation waiters (answers to the questions this node sent; app calls
// this node received) and the reply pool of the reply waits.
//
// Received messages come through the three enqueues, which never wait: a
// full queue refuses at once. Each worker takes one message at a time,
// decodes and checks it, records what the sender told about itself, and
// hands an answer to its waiting question or any other operation to its
// handler.
//
// Lock order: the start-up lock (shared, by each enqueue for its whole
// call), then the inner mutex. Both are held for single updates and never
// across an await. Each waiter's mutex is taken alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/guard.h"
#include "lumerk_core/core_types/values/stats.h"
#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_config/internal_config.h"
#include "lumerk_core/network_manager/envelopes/receive.h"
#include "lumerk_core/network_manager/network/discovery/discovery_services.h"
#include "lumerk_core/rpc_coders/operations/signed_operation.h"
#include "lumerk_core/rpc_coders/private_safety_route.h"
#include "lumerk_core/rpc_coders/routed_operation.h"
#include "lumerk_core/rpc_processor/answers/decode_rpc_operation.h"
#include "lumerk_core/rpc_processor/waiters/operation_waiter.h"
#include "lumerk_core/rpc_processor/answers/rpc_handlers.h"
#include "lumerk_core/rpc_processor/dht_questions/rpc_dht_frame.h"
#include "lumerk_core/rpc_processor/dht_questions/inspect_value_question.h"
#include "lumerk_core/rpc_processor/dht_questions/set_value_question.h"
#include "lumerk_core/rpc_processor/rpc_neighbours.h"
#include "lumerk_core/rpc_processor/operations/rpc_status.h"
#include "lumerk_core/rpc_processor/dht_questions/watch_value_question.h"
#include "lumerk_core/rpc_processor/dht_questions/transact_questions.h"
#include "lumerk_core/rpc_processor/send_tail.h"
#include "lumerk_core/rpc_processor/waiters/waitable_reply.h"
#include "lumerk_tools/bounded_channel.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/future_race_completion.h"
#include "lumerk_tools/must_join_handle.h"
#include "lumerk_tools/startup_lock.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk {

// The send path's records (destination.h, render.h).
class Destination;
class SafetySelection;
struct RenderedOperation;
struct SendPathComponents;

using AppCallWaiter = OperationWaiter<std::vector<uint8_t>, std::monostate>;

struct RPCProcessorDeps {
  // Crypto, the routing table as PeerInfoRoutingTable and, once the DHT is
  // there, DHTRecordChecks: what the decode looks up.
  ComponentDirectoryHandle registry;
  std::shared_ptr<RPCRoutingTable> routing_table;
  std::shared_ptr<RPCNetworkHooks> network;
  std::shared_ptr<RPCOperationHandlers> handlers;
  // Null until the route store exists; nothing enqueues routed messages
  // before then.
  std::shared_ptr<RPCRouteStats> route_stats;
  // The same for answered routed exchanges; no question carries a route
  // before then.
  std::shared_ptr<RPCReplyRouteStats> reply_route_stats;
  // Null: lost answers charged to the node and to the routes the
  // question used, through the registry's routing table (lost_answers).
  std::shared_ptr<RPCLostAnswers> lost_answers;
  // Null: the registry's network manager (registry_send_network).
  std::shared_ptr<RPCSendNetwork> send_network;
  // Null: the records on the registry's routing table and network manager
  // (registry_send_records).
  std::shared_ptr<RPCSendRecords> send_records;
  // The core's bus, where status answers post the address a peer saw this
  // node at; absent: nothing is posted.
  std::optional<EventBus> event_bus;
  // The application's, which received app messages go to; null: nowhere.
  UpdateCallback update_callback;
};

struct RPCProcessorStats {
  LatencyStats dequeue_latency;
  LatencyStats process_latency;
  std::map<std::string, LatencyStats, std::less<>> process_latency_by_kind;
};

class RPCProcessor final : public EnvelopeRpc {
 public:
  static constexpr std::string_view kComponentName = "RPCProcessor";
  // Decodes slower than this are logged.
  static constexpr uint64_t kDecodeDurationLimitUs = 200'000;

  // `cores` 0 counts as 1; a configured concurrency of 0 means 16 workers
  // per core.
  RPCProcessor(RPCProcessorDeps deps, const LumerkConfigInternalRPC& config, uint32_t cores);
  ~RPCProcessor() override;

  std::string_view name() const { return kComponentName; }
  // "rpc", "rpc_message", "dht", "network_result", "fanout", with their tags.
  static std::vector<LogFacilityDecl> log_facilities();

  // The start-up lock's refusal when started, starting or stopping.
  Result<void, std::string> startup();
  // Waits for the enqueues in progress, lets the workers drain the queue,
  // waits for every reply wait, then resets the state and statistics.
  Awaitable<void> shutdown();

  // --- EnvelopeRpc ---
  Result<void, std::string> enqueue_direct_message(DirectMessage message) override;
  // The node search below, for the relay workers (see rpc_resolve_node.cpp).
  Awaitable<Result<std::optional<NetworkNodeRefPtr>, std::string>> resolve_node(NodeId id,
                                                                                Sequencing sequencing) override;

  Result<void, std::string> enqueue_safety_routed_message(RPCMessageHeaderDetailDirect direct,
                                                          PublicKey remote_safety_route, Sequencing sequencing,
                                                          uint64_t route_op_id, RPCMessageData data);
  Result<void, std::string> enqueue_private_routed_message(RPCMessageHeaderDetailDirect direct,
                                                           PublicKey remote_safety_route, PublicKey private_route,
                                                           SafetySpec safety_spec, uint64_t route_op_id,
                                                           RPCMessageData data);

  // One received message: every fault of the remote side is an outcome.
  Awaitable<RPCNetworkResult<>> process_rpc_message(ReceivedRPCMessage message);
  // The sender's peer info of a direct message, registered when it is the
  // sender's own.
  NetworkResult<RPCNodeRefPtr> process_sender_peer_info(NodeId sender_node_id, const SenderPeerInfo& info);

  // --- the reply wait (rpc_reply_wait.cpp) ---
  // Waits on the reply pool for the answer with the context's time-out,
  // credits it, checks the route it came over; a loss is logged and
  // accounted. The wait runs to its end even when the caller stops
  // waiting; the processor must outlive it (shut-down waits for it).
  Awaitable<RPCResult<WaitOutcome<RPCMessage>>> wait_for_reply(WaitableReply reply, std::string debug_string);
  // Credits an answer received at `recv_ts` to the online detector, the
  // node and the routes of the exchange.
  void record_answer_result(Timestamp recv_ts, uint64_t bytes, const WaitableReplyContext& context) const;
  // The accounting of a lost question, through the deps' lost_answers.
  Awaitable<void> process_lost_answer(const WaitableReplyContext& context);
  // With a reply private route, the answer must have come over it (or,
  // for a stub route, over the sender's safety route to us).
  RPCResult<void> check_reply_route(const MessageHeader& header, const WaitableReplyContext& context) const;

  const QuestionWaiter& waiting_rpc_table() const { return waiting_rpc_table_; }
  const AppCallWaiter& waiting_app_call_table() const { return waiting_app_call_table_; }
  const FutureRaceCompletionPool& reply_pool() const { return reply_pool_; }
  uint64_t timeout_us() const { return timeout_us_; }
  uint32_t queue_size() const { return queue_size_; }
  uint32_t concurrency() const { return concurrency_; }
  RPCProcessorStats stats() const;

  // --- the send path (destination.h, sender_peer_info.cpp, reply_target.cpp,
  // render.cpp) ---
  // Our peer info for the destination's target, when it must travel; the
  // routing table comes from the registry (its absence stops the program).
  SenderPeerInfo sender_peer_info_for(const Destination& destination) const;
  // The reply target of a question to the destination (reply_target.cpp);
  // the route store comes from the registry too.
  Awaitable<RPCNetworkResult<RespondTo>> get_destination_respond_to(const Destination& destination) const;
  // The routing table, route store and crypto of the registry (render.cpp).
  SendPathComponents send_path_components() const;
  Awaitable<RPCNetworkResult<RenderedOperation>> wrap_with_route(SafetySelection safety_selection,
                                                                 SharedPrivateRoute remote_private_route,
                                                                 std::optional<PublicKey> reply_private_route,
                                                                 std::shared_ptr<const std::vector<uint8_t>> message,
                                                                 RoutingDomain origin) const;

  // --- the three sends (rpc_send.cpp); callers hold the start-up lock ---
  // Renders the question (signed for the destination's target when a
  // signer is given), registers its reply waiter once the routing domain
  // is known and hands it to the network. The value: what the reply wait
  // takes. Every other outcome leaves no waiter behind.
  Awaitable<RPCNetworkResult<std::unique_ptr<WaitableReply>>> question(Destination dest, RPCQuestion question,
                                                                       SharedValidateContext context,
                                                                       std::optional<KeyPair> signer);
  // `route_op_id` only goes into the send's debug event.
  Awaitable<RPCNetworkResult<>> statement(Destination dest, RPCStatement statement,
                                          std::optional<uint64_t> route_op_id);
  // Answers the received question where its reply target and the way it
  // arrived say, under the question's op id.
  Awaitable<RPCNetworkResult<>> answer(RPCMessage request, RPCAnswer answer);
  // Where the answer to a received question goes; InvalidMessage when the
  // message is no question or its reply target does not fit how it came.
  NetworkResult<Destination> answer_destination(const RPCMessage& request) const;
  // Microseconds a question to the destination waits for its answer.
  uint64_t reply_timeout_for_destination(const Destination& destination) const;

  // --- find node (rpc_find_node.cpp) ---
  // Asks the node for its peers closest to the coordinate, each offering
  // every capability asked for. Never over a private route.
  Awaitable<RPCNetworkResult<Answer<PeerList>>> rpc_call_find_node(Destination dest, HashCoordinate coordinate,
                                                                   std::vector<Capability> capabilities);
  // Answers a received FindNodeQ from the routing table's closest peers
  // for the domain of the hop that delivered it.
  Awaitable<RPCNetworkResult<>> process_find_node_q(RPCMessage msg);

  // --- the DHT question frame (rpc_dht_frame.cpp) ---
  // Holds the start-up lock for the whole question. RPCError TryAgain when
  // not started; Internal with the row's refusal for a private-route
  // destination, with "Generic: invalid crypto kind" for a key of another
  // kind where the row checks it, "No node id for crypto kind" when the
  // target has no id of the key's kind where the answer returns peers.
  // Then the question from `build`, its reply target, the send and the
  // wait; Timeout when no answer came. The reply's kind and peers are
  // checked by `dht_answer`.
  Awaitable<RPCNetworkResult<DhtReply>> dht_question(const DhtOperationParams& op, Destination dest,
                                                     OpaqueRecordKey key, DhtQuestionBuilder build);

  // --- inspect value (dht_questions/inspect_value_question.cpp) ---
  // Asks the node which sequence numbers it holds for `subkeys` of the
  // record (empty: every subkey), and for the descriptor unless
  // `last_descriptor` holds one. The answer is validated against the
  // requested subkeys and the last descriptor before it gets here; its
  // peers must be no farther from the record than the node.
  Awaitable<RPCNetworkResult<Answer<InspectValueAnswer>>> rpc_call_inspect_value(Destination dest, OpaqueRecordKey key,
                                                                                 ValueSubkeyRangeSet subkeys,
                                                                                 DescriptorMode last_descriptor);

  // --- set value (dht_questions/set_value_question.cpp) ---
  // Offers `value` for the subkey of the record to the node, with the
  // descriptor in the question only when `send_descriptor`; a returned
  // value is checked against `descriptor` either way. The answer comes
  // back as it is once its peers are no farther from the record than the
  // node: not accepting, asking for the descriptor or returning the node's
  // own value are the caller's to judge.
  Awaitable<RPCNetworkResult<Answer<SetValueAnswer>>> rpc_call_set_value(
      Destination dest, OpaqueRecordKey key, uint32_t subkey, SignedValueData value,
      std::shared_ptr<const SignedValueDescriptor> descriptor, bool send_descriptor);

  // --- watch value (dht_questions/watch_value_question.cpp) ---
  // Asks the node to place, renew or change (`count` above 0) or cancel
  // (`count` 0, with `watch_id`) a watch on `subkeys` of the record until
  // `expiration` (wall clock; 0: as long as the node allows), signed with
  // `watcher`. RPCError Internal for a private-route destination, a
  // target without a node id of the key's kind, more than 512 subkey
  // ranges or a cancel without watch id. An accepted answer must keep the
  // question's watch id and carry a non-zero id with a non-zero duration;
  // every answer's peers must be no farther from the record than the
  // node; else InvalidMessage.
  Awaitable<RPCNetworkResult<Answer<WatchValueAnswer>>> rpc_call_watch_value(Destination dest, OpaqueRecordKey key,
                                                                             ValueSubkeyRangeSet subkeys,
                                                                             Timestamp expiration, uint32_t count,
                                                                             std::optional<uint64_t> watch_id,
                                                                             KeyPair watcher);

  // --- value changed (dht_questions/value_changed_statement.cpp) ---
  // Sends the ValueChanged statement under the start-up lock (RPCError
  // TryAgain "not started up: ..." when not started); never over a safety
  // route of this node (Internal "Never send value changes over safety
  // routes" for a Safe destination). No answer is awaited.
  Awaitable<RPCNetworkResult<>> rpc_call_value_changed(Destination dest, RPCOperationValueChanged value_changed);

  // --- transactions (dht_questions/transact_begin_question.cpp,
  // dht_questions/transact_command_question.cpp) ---
  // Asks the node to begin a transaction on the record, signed with
  // `signing_keypair` (whose public key the node takes as the member).
  // Before anything is sent: Internal "Never send transact value requests
  // over private routes" or "No node id for crypto kind". The answer's
  // peers must be no farther from the record than the node, accepted or
  // not ("non-closer peers returned"); under Want an accepted answer that
  // neither returns a descriptor nor asks for one is InvalidMessage
  // "wanted descriptor but did not get one".
  Awaitable<RPCNetworkResult<Answer<TransactBeginAnswer>>> rpc_call_transact_begin(
      Destination dest, OpaqueRecordKey key, TransactDescriptorMode descriptor_mode, KeyPair signing_keypair);
  // Sends one command of the transaction `transaction_id` the node began,
  // unsigned; `descriptor` only checks the answer (a Get or Set without
  // one is Internal "transact command needs the record's descriptor"; the
  // other commands' answers carry no value and need none). Before anything is
  // sent: Internal "Never send transact command requests over private
  // routes", Protocol "invalid transaction id" for 0 and "encoded
  // TransactCommandQ seqs length too long" past 1024 seqs. The answer
  // comes back as it is; a duration of 0 has no expiration.
  Awaitable<RPCNetworkResult<Answer<TransactCommandAnswer>>> rpc_call_transact_command(
      Destination dest, OpaqueRecordKey key, SharedSignedValueDescriptor descriptor, uint64_t transaction_id,
      TransactCommand command, std::optional<SeqList> opt_seqs, std::optional<uint32_t> opt_subkey,
      SharedSignedValueData opt_value);

  // --- status (rpc_status.cpp) ---
  // Pings the destination, sending this node's status for the routing
  // domain they meet in and storing the peer's; a direct question without
  // a safety route also learns where the peer saw this node (recorded for
  // a direct contact only, posted as a SocketAddressChangeEvent always).
  Awaitable<RPCResult<StatusOutcome>> rpc_call_status(Destination dest);
  // Answers a received StatusQ: directly with the node status and the
  // flow's remote address, through the asker's safety route with the node
  // status only, through this node's private route with neither.
  Awaitable<RPCNetworkResult<>> process_status_q(RPCMessage msg);

  // --- signal (rpc_signal.cpp) ---
  // Hands a Signal statement to the network; never over a private route.
  // The proof that it worked is its receipt coming back.
  Awaitable<RPCNetworkResult<>> rpc_call_signal(Destination dest, SignalInfo signal_info);
  // Connects back to, or punches a UDP hole toward, the node that signalled
  // directly, then returns its receipt in band over that path.
  Awaitable<RPCNetworkResult<>> process_signal(RPCMessage msg);

  // --- validate dial info (rpc_validate_dial_info.cpp) ---
  // Whether the peer (or, with `redirect`, a node it picks) sent a fresh
  // receipt to the dial info and it came back out of band in time. With
  // `redirect` and FromStranger, a receipt from an IP address this node
  // has sent to within the last five minutes proves nothing (false).
  Awaitable<RPCResult<bool>> rpc_call_validate_dial_info(NodeRef peer, DialInfo dial_info, bool redirect,
                                                         ReceiptProof proof = ReceiptProof::Arrival);
  // Sends the requester's receipt to the dial info out of band, or has the
  // first suitable peer that takes the request over send it.
  Awaitable<RPCNetworkResult<>> process_validate_dial_info(RPCMessage msg);

  // --- app message (rpc_app_message.cpp) ---
  // Sends the bytes (at most 32768) as an AppMessage statement; no answer
  // is awaited.
  Awaitable<RPCNetworkResult<>> rpc_call_app_message(Destination dest, std::vector<uint8_t> message);
  // Hands a received AppMessage to the update callback, with the id of
  // this node's private route it came over. Refused while the domain's
  // published peer info offers no "APPM", for a private route the route
  // store no longer knows, and always for a direct sender.
  RPCNetworkResult<> process_app_message(RPCMessage msg);

  // --- app call (rpc_app_call.cpp) ---
  // The checks of an app message, then an accepted call is dropped at
  // once: nothing waits for a reply, the application sees nothing.
  RPCNetworkResult<> process_app_call_q(RPCMessage msg);

  // --- return receipt (rpc_return_receipt.cpp) ---
  // Sends a receipt (130 to 1380 bytes) back as a ReturnReceipt statement.
  Awaitable<RPCNetworkResult<>> rpc_call_return_receipt(Destination dest, std::vector<uint8_t> receipt);
  // Verifies a returned receipt and hands it to the network manager's
  // receipt manager with the way it came: in band from its sender, over a
  // safety route, or over one of this node's private routes.
  Awaitable<RPCNetworkResult<>> process_return_receipt(RPCMessage msg);

  // --- routed operations (rpc_route.cpp) ---
  // A received Route statement, at any node of its road: forwarded to the
  // next safety hop, switched onto the destination's private route,
  // forwarded to the next private-route hop (signed when another follows),
  // or, at the end of one of this node's routes, checked, opened and put
  // back into the queue as a safety-routed or private-routed message. It
  // must have come straight from the previous hop, and a node relays only
  // while its published peer info offers "ROUT". Never answered.
  Awaitable<RPCNetworkResult<>> process_route_statement(RPCMessage msg);
  // Opens the private-route layer meant for this node: the next hop. (When
  // another hop follows, the forward adds this node's signature over the
  // operation's data in its envelope's sealing job.)
  Awaitable<RPCNetworkResult<RouteHop>> decrypt_private_route_hop(const RouteHopData& hop_data,
                                                                  const PublicKey& private_route_key,
                                                                  const RoutedOperation& operation);
  // Opens this node's layer of a private route and sends the operation on
  // to the hop it names.
  Awaitable<RPCNetworkResult<>> open_private_route_hop_and_forward(RoutedOperation operation,
                                                                   const RouteHopData& hop_data,
                                                                   const PublicKey& private_route_key,
                                                                   const PublicKey& safety_route_key,
                                                                   uint64_t route_op_id);
  // The private route's first hop taken off by the last safety hop: sent
  // there, or, when the safety route is the destination's own route set
  // (a loopback), the following layer opened here and sent on.
  Awaitable<RPCNetworkResult<>> process_private_route_first_hop(RoutedOperation operation, PublicKey safety_route_key,
                                                                PrivateRoute private_route, RouteNode first_hop,
                                                                uint64_t route_op_id);
  // The operation on to `next_hop`, which `next_private_route` names; with
  // `sign_here`, with this node's signature over its data added on the way.
  Awaitable<RPCNetworkResult<>> process_route_private_route_hop(RoutedOperation operation, RouteNode next_hop,
                                                                PublicKey safety_route_key,
                                                                PrivateRoute next_private_route, uint64_t route_op_id,
                                                                bool sign_here = false);
  // The last layer is gone: the operation for this node itself (safety
  // routed) or for one of its private routes (private routed).
  Awaitable<RPCNetworkResult<>> process_private_route_end(RPCMessageHeaderDetailDirect direct, CryptoSystemGuard system,
                                                          RoutedOperation operation, PublicKey remote_safety_route,
                                                          PublicKey private_route_key, uint64_t route_op_id);

  // --- the node search (rpc_resolve_node.cpp) ---
  // The registry's routing table entry of the node when it is live with
  // dial info; else a search of the closest public-internet peers with
  // find node questions under the selection, cancelled by the shut-down.
  // None when the node is not found in time (then the entry the first
  // look found, if any).
  Awaitable<RPCResult<std::optional<NodeRef>>> resolve_node(NodeId node_id, SafetySelection safety_selection);

 private:
  struct QueueEntry {
    ReceivedRPCMessage message;
    Timestamp enqueue_ts;
  };
  struct LatencyPair {
    LatencyStats stats;
    LatencyStatsAccounting accounting;
  };
  struct Inner {
    std::optional<BoundedSender<QueueEntry>> send_channel;
    std::optional<StopSource> stop_source;
    std::vector<MustJoinHandle<void>> worker_join_handles;
    LatencyPair dequeue_latency;
    LatencyPair process_latency;
    std::map<std::string, LatencyPair, std::less<>> process_latency_by_kind;
  };

  Awaitable<RPCResult<WaitOutcome<RPCMessage>>> reply_wait_task(WaitableReply reply, std::string debug_string);
  // The common checks of an app message or call (rpc_app_message.cpp):
  // the "APPM" capability (else ServiceUnavailable `not_available`) and,
  // for one of our private routes, the id of that route.
  NetworkResult<std::optional<RouteId>> app_route_id(const MessageHeader& header, std::string_view not_available) const;

  // --- the send tail (rpc_send.cpp) ---
  struct SentMessage {
    SendDataResult send_data_result;
    Timestamp send_ts = 0;
  };
  // Renders under the 200 ms duration watch; `label` heads its reports.
  Awaitable<RPCNetworkResult<RenderedOperation>> timed_render(std::string_view label, RPCOperation operation,
                                                              Destination destination,
                                                              std::optional<OperationSigner> signer) const;
  // None: a Safe destination; NoConnection "no routing domain" (the node
  // recorded unreachable) when a bare one has no routing domain; else the
  // statistics node.
  NetworkResult<std::optional<NodeRef>> check_routing_domain(const Destination& destination) const;
  // Hands the message to the network and makes the one record of the
  // outcome. With `made`, the message is the body its maker makes in the
  // envelope's sealing job (the rendered message is not read); a body not
  // made ends the send with the maker's refusal and no record.
  Awaitable<RPCNetworkResult<SentMessage>> hand_off(const RenderedOperation& rendered, RPCKind kind,
                                                    std::optional<NodeRef> stats_node,
                                                    std::optional<MadeBody> made = std::nullopt) const;
  // The deps' network and records (never null).
  std::shared_ptr<RPCSendNetwork> send_network() const;
  std::shared_ptr<RPCSendRecords> send_records() const;
  // The whole tail of a statement or an answer.
  Awaitable<RPCNetworkResult<>> send_tail(const RenderedOperation& rendered, const Destination& destination,
                                          RPCKind kind, std::optional<MadeBody> made = std::nullopt) const;
  // A Route statement to the next node (a direct destination without a
  // safety route) whose routed operation gets this node's signature over
  // its data in the envelope's sealing job (the statement is encoded here
  // with a stand-in the job writes the signature over): one pool job for
  // the hop's signature and the envelope.
  Awaitable<RPCNetworkResult<>> routed_statement_signed_here(Destination dest, RPCStatement statement,
                                                             uint64_t route_op_id);
  void log_send_event(RPCKind kind, const RPCOperation& operation, const Destination& destination,
                      const std::optional<PublicKey>& signer, std::optional<std::optional<uint64_t>> route_op_id) const;
  Result<void, std::string> enqueue(MessageHeader header, RPCMessageData data, std::string_view what);
  // The Route statement {safety_route, operation} to the next node over
  // the public internet, the send timed under `name`.
  // With `sign_here`, this node's signature over the operation's data is
  // added on the way (routed_statement_signed_here).
  Awaitable<RPCNetworkResult<>> forward_routed_operation(RoutedOperation operation, RouteNode next_hop,
                                                         SafetyRoute safety_route, uint64_t route_op_id,
                                                         std::string_view name, bool sign_here = false);
  Awaitable<RPCNetworkResult<>> accept_safety_routed_operation(RPCMessageHeaderDetailDirect direct,
                                                               CryptoSystemGuard system, RoutedOperation operation,
                                                               PublicKey remote_safety_route, uint64_t route_op_id);
  Awaitable<RPCNetworkResult<>> accept_private_routed_operation(RPCMessageHeaderDetailDirect direct,
                                                                CryptoSystemGuard system, RoutedOperation operation,
                                                                PublicKey remote_safety_route,
                                                                PublicKey private_route_key, uint64_t route_op_id);
  Awaitable<void> rpc_worker(StopToken stop, BoundedReceiver<QueueEntry> receiver);
  Awaitable<RPCResult<DecodedRPCOperation>> watched_decode(const ReceivedRPCMessage& message);
  void record_question_received(const RPCMessage& msg) const;
  void record_kind_latency(std::string_view desc, Timestamp start);

  RPCProcessorDeps deps_;  // lost_answers, send_network and send_records are never null
  mutable std::mutex mutex_;
  Inner inner_;  // under mutex_
  uint64_t timeout_us_;
  uint32_t queue_size_;
  uint32_t concurrency_;
  QuestionWaiter waiting_rpc_table_;
  AppCallWaiter waiting_app_call_table_;
  FutureRaceCompletionPool reply_pool_{"rpc_processor_reply_pool"};
  StartupLock startup_lock_{"RPC processor", "rpc"};
};

}  // namespace lumerk
