#include "lumerk_core/network_manager/envelopes/send.h"

#include <algorithm>
#include <utility>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/text_checks.h"

namespace lumerk {

namespace {

constexpr std::string_view kEnvelopeSendLog = "net";

void log_if_slow(std::string_view what, Timestamp start, TimestampDuration limit) {
  const Timestamp now = monotonic_timestamp();
  const TimestampDuration elapsed = now > start ? now - start : 0;
  if (elapsed > limit) log::debug(kEnvelopeSendLog, std::string(what) + " slow: " + format_duration_us(elapsed));
}

}  // namespace

SendDataResult send_not_started() {
  return SendDataResult{NetworkResult<UniqueFlow>::no_connection(io_error(IoErrorKind::Other)),
                        NodeContactMethodResult::no_contact_method()};
}

Result<Awaitable<APIResult<std::vector<uint8_t>>>, ErrorReport> EnvelopeSender::start_build(NodeId destination,
                                                                                            EnvelopeVersion version,
                                                                                            Timestamp timestamp,
                                                                                            EnvelopeBody body) const {
  const Crypto& crypto = *deps_.crypto;
  auto cs_opt = crypto.get(destination.kind());
  if (!cs_opt) return err(ErrorReport("should not have a destination with incompatible crypto here"));
  const CryptoSystemGuard cs = *std::move(cs_opt);
  const auto own_id = deps_.routing_table->find_node_id(cs->kind());
  const auto own_secret = deps_.routing_table->find_secret_key(cs->kind());
  if (!own_id || !own_secret) raise_fatal("the routing table should hold this node's own keys");

  // A nonce is a draw of 24 random bytes: it takes no turn of its own.
  const Nonce nonce = cs->random_nonce();
  if (version != kEnvelopeVersionENV0) return err(ErrorReport("unsupported envelope version: " + utf8_lossy(version)));
  auto envelope = EnvelopeENV0::create(crypto, own_id->kind(), timestamp, nonce, *own_id, destination);
  if (!envelope) return err(ErrorReport(envelope.error().to_string()));
  if (std::holds_alternative<EnvelopeBodyMaker>(body))
    return envelope->to_encrypted_data_made(crypto, std::get<EnvelopeBodyMaker>(std::move(body)), *own_secret,
                                            deps_.network_key);
  return envelope->to_encrypted_data(crypto, std::get<std::vector<uint8_t>>(body), *own_secret, deps_.network_key);
}

Result<std::vector<uint8_t>, ErrorReport> EnvelopeSender::built(APIResult<std::vector<uint8_t>> bytes,
                                                                Timestamp start) {
  log_if_slow("NetworkManager::build_envelope to_encrypted_data", start, kToEncryptedDataSlow);
  if (!bytes) return err(ErrorReport::wrap("envelope failed to encode", bytes.error()));
  return *std::move(bytes);
}

Awaitable<Result<std::vector<uint8_t>, ErrorReport>> EnvelopeSender::build_envelope(NodeId destination,
                                                                                    EnvelopeVersion version,
                                                                                    Timestamp timestamp,
                                                                                    EnvelopeBody body) const {
  auto started = start_build(std::move(destination), version, timestamp, std::move(body));
  if (!started) co_return err(std::move(started).error());
  const Timestamp start = monotonic_timestamp();
  APIResult<std::vector<uint8_t>> bytes = co_await std::move(*started);
  co_return built(std::move(bytes), start);
}

Awaitable<Result<SendDataResult, ErrorReport>> EnvelopeSender::send_envelope(FilteredNetworkNodeRef node,
                                                                             std::optional<DialInfo> dial_info,
                                                                             EnvelopeBody body) const {
  auto entered = deps_.network_lock->enter();
  if (!entered) co_return send_not_started();
  auto stop = deps_.network_lock->stop_token();
  if (!stop) co_return send_not_started();

  const NodeId recipient = node.node->best_node_id();
  const auto support = node.node->envelope_support();
  if (std::find(support.begin(), support.end(), kEnvelopeVersionENV0) == support.end()) {
    log::trace(kEnvelopeSendLog,
               "can't talk to this node " + node.to_string() + " because we dont support its envelope versions");
    co_return send_not_started();
  }
  const Timestamp timestamp = unique_timestamp();

  // The build is one pool job of bounded work, awaited as it is rather
  // than raced against the stop (a race costs the send several turns of
  // the runtime): a stop that came meanwhile ends the send before anything
  // goes out. Awaited here, as build_envelope awaits it, with no coroutine
  // of its own.
  const Timestamp start = monotonic_timestamp();
  Result<std::vector<uint8_t>, ErrorReport> sealed;
  auto started = start_build(recipient, kEnvelopeVersionENV0, timestamp, std::move(body));
  if (started) {
    const Timestamp sealing_start = monotonic_timestamp();
    APIResult<std::vector<uint8_t>> bytes = co_await std::move(*started);
    sealed = built(std::move(bytes), sealing_start);
  } else {
    sealed = err(std::move(started).error());
  }
  if (stop->is_stopped()) co_return err(ErrorReport("timed out"));
  log_if_slow("NetworkManager::build_envelope", start, kBuildEnvelopeSlow);
  if (!sealed) {
    log::debug(kEnvelopeSendLog, "couldn't build envelope: " + sealed.error().to_string());
    co_return err(std::move(sealed).error());
  }
  auto bytes = std::make_shared<const std::vector<uint8_t>>(*std::move(sealed));

  // Written only when trace lines are on: every send passes here.
  log::trace(kEnvelopeSendLog, [&] {
    return "sending envelope to " + node.to_string() + (dial_info ? " via " + dial_info->to_string() : std::string()) +
           ", len=" + std::to_string(bytes->size()) + ", timestamp=" + std::to_string(timestamp);
  });

  // Ended by the network's stop: the transport cuts short what may wait
  // (a dial, a signalled connection), so a send on a flow the node already
  // has takes no race of its own.
  auto send = deps_.transport->send_data_until_stopped(std::move(node), std::move(dial_info), std::move(bytes),
                                                       *std::move(stop));
  auto sent = co_await std::move(send);
  if (!sent) co_return send_not_started();
  co_return *std::move(sent);
}

}  // namespace lumerk
