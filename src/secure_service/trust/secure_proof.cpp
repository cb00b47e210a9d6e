#include "src/secure_service/trust/secure_proof.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/raw_timestamp.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/event_skeleton.h"
#include "src/secure_service/formats/ids.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

using lumerk::err;
using ProofAnswer = lumerk::Result<std::string, std::string>;
using ProofTable = std::map<std::string, PendingProof>;

// What the steps before any network work made: the entry to wait in, the
// sealed challenge and whom it goes to.
struct PreparedProof {
  std::string proof_id;
  PendingProof entry;
  std::vector<uint8_t> sealed;
  std::string peer_username;
  std::string pinned_key;
  int64_t peer_id = 0;
};

// The refusals, then the challenge built, hashed and sealed. Writes
// nothing. Blocking (the pin and the cached pointers are database reads).
lumerk::Result<PreparedProof, std::string> prepare_proof(MessengerServiceState& state, const NetworkService& network,
                                                         int64_t peer_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto keys = identity_unavailable_error(*context);
  if (!keys) return err(std::move(keys.error()));
  auto pinned = lookup_pinned_peer(state, peer_id);
  if (!pinned) return err(std::move(pinned.error()));
  if (!*pinned) return err(std::string(kProofPeerNotImported));
  auto key_bytes = parse_secure_public_key((*pinned)->public_key);
  if (!key_bytes) return err(std::move(key_bytes.error()));
  auto cached = cached_peer_rendezvous(state, peer_id);
  if (!cached) return err(std::move(cached.error()));
  if (cached->empty()) return err(std::string(kProofNoCachedPointer));
  std::optional<std::vector<uint8_t>> route = network.current_route_blob();
  if (!route) return err(std::string(kProofNoPrivateRoute));

  PreparedProof proof;
  proof.proof_id = new_uuid_v4_text();
  SecureEvent challenge =
      new_event_skeleton(context->user_id, context->username, event_kind::kProofChallenge, kConversationDm, peer_id);
  challenge.wire_id = proof.proof_id;
  challenge.body = new_uuid_v4_text() + ":" + new_uuid_v4_text();
  challenge.reply_route = encode_base64(*route);
  auto plaintext_sha256 = proof_event_sha256(challenge);
  if (!plaintext_sha256) return err(std::move(plaintext_sha256.error()));
  crypto::Key peer_key{};
  std::copy_n(key_bytes->begin(), peer_key.size(), peer_key.begin());
  // Sealed before the routes are looked up: the report names the digest of
  // the very bytes sent.
  auto sealed = seal_for_peer(*context, peer_key, challenge);
  if (!sealed) return err(std::move(sealed.error()));

  proof.sealed = std::move(*sealed);
  proof.entry.challenge = std::move(challenge.body);
  proof.entry.tx_ciphertext_sha256 = crypto::sha256_hex(proof.sealed);
  proof.entry.tx_plaintext_sha256 = std::move(*plaintext_sha256);
  proof.entry.peer_user_id = peer_id;
  proof.peer_username = std::move((*pinned)->username);
  proof.pinned_key = std::move((*pinned)->public_key);
  proof.peer_id = peer_id;
  return proof;
}

std::optional<PendingProof> copy_proof_entry(MessengerServiceState& state, const std::string& proof_id) {
  return state.pending_proofs.with([&](ProofTable& table) -> std::optional<PendingProof> {
    auto found = table.find(proof_id);
    if (found == table.end()) return std::nullopt;
    return found->second;
  });
}

void remove_proof_entry(MessengerServiceState& state, const std::string& proof_id) {
  state.pending_proofs.with([&](ProofTable& table) { table.erase(proof_id); });
}

// The entry as last seen once it holds an answer or the deadline has
// passed; none when it was gone at the last look.
lumerk::Awaitable<std::optional<PendingProof>> wait_for_proof_answer(std::shared_ptr<MessengerServiceState> state,
                                                                     std::string proof_id) {
  const lumerk::Timestamp deadline = lumerk::steady_timestamp() + uint64_t{kProofDeadlineMs} * 1000;
  std::optional<PendingProof> seen = copy_proof_entry(*state, proof_id);
  while (!(seen && seen->response_at) && lumerk::steady_timestamp() < deadline) {
    co_await lumerk::sleep(kProofPollMs);
    seen = copy_proof_entry(*state, proof_id);
  }
  co_return seen;
}

uint64_t counter_growth(uint64_t earlier, uint64_t later) { return later > earlier ? later - earlier : 0; }

nlohmann::json proof_optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

bool digest_matches(const std::optional<std::string>& reported, const std::string& sent) {
  return reported && *reported == sent;
}

struct ProofReport {
  nlohmann::json json;
  bool ok = false;
};

// The report of a proof that got as far as the wait. The members are
// written in ascending byte order of their keys (the object's own order).
ProofReport build_proof_report(const PreparedProof& proof, const PendingProof& entry, std::size_t route_count,
                               uint64_t records_used, const NetworkMetrics& before, const NetworkMetrics& after) {
  const uint64_t dht_reads = counter_growth(before.dht_reads, after.dht_reads);
  const uint64_t tx = counter_growth(before.tx_app_messages, after.tx_app_messages);
  const uint64_t rx = counter_growth(before.rx_app_messages, after.rx_app_messages);
  const bool dht_lookup_observed = dht_reads > 0 && records_used != 0;
  const bool response_received = entry.response_at.has_value();
  const bool ciphertext_match = digest_matches(entry.peer_ciphertext_sha256, entry.tx_ciphertext_sha256);
  const bool plaintext_match = digest_matches(entry.peer_plaintext_sha256, entry.tx_plaintext_sha256);
  const bool ok = dht_lookup_observed && plaintext_match && ciphertext_match && response_received && rx > 0 && tx > 0;

  nlohmann::json report = nlohmann::json::object();
  report["ok"] = ok;
  report["peerId"] = proof.peer_id;
  report["peerUsername"] = proof.peer_username;
  report["proofId"] = proof.proof_id;
  report["routeCount"] = route_count;
  report["routeDiscoverySource"] = std::string(kDhtRouteDiscoverySource);
  report["dhtRendezvousRecordsUsed"] = records_used;
  report["centralServerDependency"] = false;
  report["dhtReadsDuringProof"] = dht_reads;
  report["dhtLookupObserved"] = dht_lookup_observed;
  report["responseReceived"] = response_received;
  report["responseReceivedAt"] = proof_optional_text(entry.response_at);
  report["txCiphertextSha256"] = entry.tx_ciphertext_sha256;
  report["peerReceivedCiphertextSha256"] = proof_optional_text(entry.peer_ciphertext_sha256);
  report["ciphertextMatch"] = ciphertext_match;
  report["txPlaintextSha256"] = entry.tx_plaintext_sha256;
  report["peerDecryptedPlaintextSha256"] = proof_optional_text(entry.peer_plaintext_sha256);
  report["plaintextMatch"] = plaintext_match;
  report["serverNetworkCallsDuringTransport"] = 0;
  report["serverCallsBlockedDuringTransport"] = 0;
  report["lumerkTxAppMessagesDuringProof"] = tx;
  report["lumerkRxAppMessagesDuringProof"] = rx;
  report["lumerkTxObserved"] = tx > 0;
  report["lumerkRxObserved"] = rx > 0;
  report["authenticatedRoundTrip"] = response_received;
  report["result"] = std::string(ok ? kProofVerified : kProofFailed);
  return ProofReport{std::move(report), ok};
}

// From the entry's insertion on: the lookup, the send, the wait and the
// report. Every ending removes the entry.
lumerk::Awaitable<ProofAnswer> run_prepared_proof(std::shared_ptr<MessengerServiceState> state, NetworkService network,
                                                  PreparedProof proof) {
  state->pending_proofs.with([&](ProofTable& table) { table.insert_or_assign(proof.proof_id, proof.entry); });
  const NetworkMetrics before = network.network_metrics_snapshot();
  auto looking = lookup_peer_rendezvous(state, network, proof.peer_id, proof.pinned_key);
  lumerk::Result<PeerRendezvousRoutes, RouteFailure> found = co_await std::move(looking);
  lumerk::OutcomeSlot<ProofAnswer> outcome;
  if (!found) {
    remove_proof_entry(*state, proof.proof_id);
    // The report names no device and no reason of the network core's: those
    // go to the log.
    const RouteFailure failure = behind(kProofDiscoveryFailed, std::move(found.error()));
    std::string sentence = lookup_failure_sentence(failure);
    if (failure.kind != LookupKind::other) write_error_line("[Secure] secure proof failed: " + failure.text);
    outcome = err(std::move(sentence));
  } else {
    const std::size_t route_count = found->routes.size();
    auto sending = deliver_to_peer(std::move(found->routes), proof.sealed, network);
    lumerk::Result<uint64_t, std::string> sent = co_await std::move(sending);
    if (!sent) {
      remove_proof_entry(*state, proof.proof_id);
      outcome = err(std::string(kProofSendFailed) + sent.error());
    } else {
      auto waiting = wait_for_proof_answer(state, proof.proof_id);
      std::optional<PendingProof> last = co_await std::move(waiting);
      const NetworkMetrics after = network.network_metrics_snapshot();
      if (!last) {
        outcome = err(std::string(kProofStateDisappeared));
      } else {
        remove_proof_entry(*state, proof.proof_id);
        ProofReport report = build_proof_report(proof, *last, route_count, found->records_used, before, after);
        if (report.ok) state->proofs_passed.fetch_add(1);
        outcome = report.json.dump();
      }
    }
  }
  co_return std::move(outcome).take();
}

}  // namespace

lumerk::Result<std::string, std::string> proof_event_sha256(const SecureEvent& event) {
  auto text = serialize_secure_event(event);
  if (!text) return err(std::string(kProofEventEncodeFailed) + text.error().text);
  return crypto::sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

lumerk::Awaitable<lumerk::Result<std::string, std::string>> desktop_run_secure_proof(
    std::shared_ptr<MessengerServiceState> state, NetworkService network, int64_t peer_id) {
  auto preparing = lumerk::run_blocking("secure proof",
                                        [state, network, peer_id] { return prepare_proof(*state, network, peer_id); });
  lumerk::Result<PreparedProof, std::string> prepared = co_await std::move(preparing);
  lumerk::OutcomeSlot<ProofAnswer> outcome;
  if (!prepared) {
    outcome = err(std::move(prepared.error()));
  } else {
    auto running = run_prepared_proof(std::move(state), std::move(network), std::move(*prepared));
    outcome = co_await std::move(running);
  }
  co_return std::move(outcome).take();
}

bool accept_proof_response(MessengerServiceState& state, int64_t sender_user_id, const SecureEvent& event) {
  if (event.kind != event_kind::kProofResponse || event.conversation_type != kConversationDm || event.proof_for.empty())
    return false;
  std::string now = now_rfc3339();
  return state.pending_proofs.with([&](ProofTable& table) {
    auto found = table.find(event.proof_for);
    if (found == table.end()) return false;
    PendingProof& entry = found->second;
    if (entry.peer_user_id != sender_user_id || event.body != entry.challenge) return false;
    entry.response_at = std::move(now);
    entry.peer_ciphertext_sha256 = event.proof_payload_hash;
    entry.peer_plaintext_sha256 = event.proof_plaintext_hash;
    return true;
  });
}

}  // namespace messenger
