#include "src/secure_service/pairing/device_pairing.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/pairing/pairing.h"

namespace messenger {
namespace {

using lumerk::err;
using Bytes = std::vector<uint8_t>;

Bytes pairing_bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

void wipe_pairing_text(std::string& text) { sodium_memzero(text.data(), text.size()); }

// --- Start ---

// What a start has made before it publishes: the one-time secret key, the
// request and its JSON, and the token.
struct StartDraft {
  crypto::SecretKey secret_key;
  PairingRequest request;
  std::string request_json;
  std::string token;
};

lumerk::Result<StartDraft, std::string> draft_start(MessengerServiceState& state, const NetworkService& network) {
  const bool signed_in = state.context.with([](const std::optional<SecureContext>& c) { return c.has_value(); });
  if (signed_in) return err(std::string(kPairingSignOutFirst));
  std::optional<Bytes> route = network.current_route_blob();
  if (!route || route->empty()) return err(std::string(kPairingNetworkNotReady));
  // Repeated calls of sodium_init() are cheap and safe.
  if (sodium_init() < 0) std::abort();
  StartDraft draft;
  randombytes_buf(draft.secret_key.bytes.data(), draft.secret_key.bytes.size());
  draft.token = new_pairing_token();
  draft.request =
      build_pairing_request(crypto::x25519_public_key(draft.secret_key.bytes), *route, state.wall_clock().seconds);
  auto json = serialize_pairing_request(draft.request);
  if (!json) return err(std::string(kPairingRequestEncodeFailed) + json.error().text);
  draft.request_json = std::move(*json);
  return draft;
}

// The request is published under `record_key`: the code, then both cells.
PairingAnswer finish_start(MessengerServiceState& state, StartDraft& draft, const std::string& record_key) {
  auto code = encode_pairing_code(PairingCodePayload{record_key, draft.token});
  if (!code) return err(std::move(code.error()));
  PendingPairing pending;
  pending.pairing_id = draft.request.pairing_id;
  pending.token = draft.token;
  pending.pairing_code = *code;
  pending.expires_at = draft.request.expires_at;
  pending.secret_key = draft.secret_key;
  state.pending_pairing.set(std::move(pending));
  PairingStatus status;
  status.pairing_code = *code;
  status.message = std::string(kPairingWaiting);
  status.active = true;
  status.completed = false;
  state.pairing_status.set(std::move(status));
  wipe_pairing_text(draft.token);
  nlohmann::json answer = nlohmann::json::object();
  answer["ok"] = true;
  answer["pairingCode"] = std::move(*code);
  answer["expiresInSeconds"] = kPairingLifetimeSeconds;
  return answer;
}

// --- Status ---

// The status after an expired pairing (an unreadable expiry counts as
// expired) was cleared. Both cells are held, status first, so a start
// between the test and the clearing cannot lose its new pairing.
PairingStatus expire_and_copy(MessengerServiceState& state) {
  const UtcInstant now = state.wall_clock();
  return state.pairing_status.with([&](PairingStatus& status) {
    const bool expired = state.pending_pairing.with([&](std::optional<PendingPairing>& pending) {
      if (!pending) return false;
      auto expires = parse_rfc3339(pending->expires_at);
      if (expires && now < *expires) return false;
      pending.reset();
      return true;
    });
    if (expired) {
      status.active = false;
      status.pairing_code.clear();
      status.message = std::string(kPairingCodeExpired);
    }
    return status;
  });
}

nlohmann::json status_answer(const PairingStatus& status, nlohmann::json session) {
  nlohmann::json answer = nlohmann::json::object();
  answer["ok"] = true;
  answer["active"] = status.active;
  answer["completed"] = status.completed;
  answer["pairingCode"] = status.pairing_code;
  answer["message"] = status.message;
  answer["username"] = status.username;
  answer["fingerprint"] = status.fingerprint;
  answer["session"] = std::move(session);
  return answer;
}

// --- Send ---

// The request read from the record, checked: its id, the receiver's key and
// route.
struct ReadRequest {
  std::string pairing_id;
  CheckedPairingRequest checked;
};

lumerk::Result<ReadRequest, std::string> check_request_value(const Bytes& value, const UtcInstant& now) {
  auto request = parse_pairing_request(value);
  if (!request) return err(std::string(kPairingRecordInvalid));
  auto checked = check_pairing_request(*request, now);
  if (!checked) return err(std::move(checked.error()));
  return ReadRequest{std::move(request->pairing_id), std::move(*checked)};
}

// The identity collected without history or storage key, sealed from
// `sender` to the request's one-time key: the envelope's JSON. Blocking.
lumerk::Result<std::string, std::string> collect_and_seal(MessengerServiceState& state, const IdentityKeyPair& sender,
                                                          const ReadRequest& request, const std::string& token) {
  auto collected = collect_backup_rows(state, false, false);
  if (!collected) return err(std::move(collected.error()));
  PairingTransferPlaintext plaintext{request.pairing_id, token, std::move(*collected)};
  auto sealed = seal_pairing_transfer(plaintext, sender, request.checked.receiver_public_key);
  wipe_pairing_text(plaintext.state.identity_secret);
  if (plaintext.state.storage_key) wipe_pairing_text(*plaintext.state.storage_key);
  if (!sealed) return err(std::move(sealed.error()));
  auto json = serialize_pairing_transfer_envelope(*sealed);
  if (!json) return err(std::string(kPairingEnvelopeEncodeFailed) + json.error().text);
  return std::move(*json);
}

}  // namespace

lumerk::Awaitable<PairingAnswer> pair_start(std::shared_ptr<MessengerServiceState> state, NetworkService network) {
  PairingAnswer outcome;
  lumerk::Result<StartDraft, std::string> draft = draft_start(*state, network);
  if (!draft) {
    outcome = err(std::move(draft.error()));
  } else {
    auto publishing = network.publish_own_dht_record(pairing_bytes_of(draft->request_json), std::nullopt, std::nullopt);
    lumerk::Result<OwnedRecordTexts, std::string> published = co_await std::move(publishing);
    if (!published) {
      outcome = err(std::move(published.error()));
    } else {
      // The request record is never written again: its owner goes.
      wipe_pairing_text(published->owner_keypair);
      outcome = finish_start(*state, *draft, published->record_key);
    }
  }
  co_return outcome;
}

lumerk::Awaitable<PairingAnswer> pair_status(std::shared_ptr<MessengerServiceState> state) {
  const PairingStatus status = expire_and_copy(*state);
  PairingAnswer outcome;
  if (!status.completed) {
    outcome = status_answer(status, nullptr);
  } else {
    auto activating = lumerk::run_blocking("pairing activation", [state] { return activate_local_identity(*state); });
    lumerk::Result<nlohmann::json, std::string> session = co_await std::move(activating);
    if (!session)
      outcome = err(std::move(session.error()));
    else
      outcome = status_answer(status, std::move(*session));
  }
  co_return outcome;
}

lumerk::Awaitable<lumerk::Result<nlohmann::json, NetworkError>> pair_send(std::shared_ptr<MessengerServiceState> state,
                                                                          NetworkService network,
                                                                          std::string pairing_code) {
  std::optional<NetworkError> failure;
  SecureContext context;
  IdentityKeyPair keys;
  PairingCodePayload payload;
  ReadRequest request;
  std::string envelope_json;

  if (auto signed_in = active_secure_context(*state); !signed_in) {
    failure = std::move(signed_in.error());
  } else {
    context = std::move(*signed_in);
    auto loaded = identity_unavailable_error(context);
    if (!loaded)
      failure = std::move(loaded.error());
    else
      keys = std::move(*loaded);
  }
  if (!failure) {
    auto publishing = publish_identity_directory(network.current_route_blob(), state, network);
    lumerk::Result<void, NetworkError> published = co_await std::move(publishing);
    if (!published) failure = std::move(published.error());
  }
  if (!failure) {
    auto decoded = decode_pairing_code(pairing_code);
    if (!decoded)
      failure = std::move(decoded.error());
    else
      payload = std::move(*decoded);
  }
  if (!failure) {
    auto reading = network.read_dht_record_value(payload.r);
    lumerk::Result<DhtRecordValue, NetworkError> read = co_await std::move(reading);
    if (!read) {
      failure = std::move(read.error());
    } else {
      auto checked = check_request_value(read->data, state->wall_clock());
      if (!checked)
        failure = std::move(checked.error());
      else
        request = std::move(*checked);
    }
  }
  if (!failure) {
    auto sealing = lumerk::run_blocking("pairing transfer", [state, keys, request, token = payload.t]() mutable {
      auto sealed = collect_and_seal(*state, keys, request, token);
      wipe_pairing_text(token);
      return sealed;
    });
    lumerk::Result<std::string, std::string> sealed = co_await std::move(sealing);
    if (!sealed)
      failure = std::move(sealed.error());
    else
      envelope_json = std::move(*sealed);
  }
  if (!failure) {
    auto sending = network.send_app_message(std::move(request.checked.route_blob), pairing_bytes_of(envelope_json));
    lumerk::Result<void, NetworkError> sent = co_await std::move(sending);
    if (!sent) failure = std::move(sent.error());
  }
  wipe_pairing_text(payload.t);

  lumerk::Result<nlohmann::json, NetworkError> outcome;
  if (failure) {
    outcome = err(std::move(*failure));
  } else {
    nlohmann::json answer = nlohmann::json::object();
    answer["ok"] = true;
    answer["username"] = context.username;
    answer["fingerprint"] = format_key_fingerprint(keys.public_key);
    answer["message"] = std::string(kPairingTransferSent);
    outcome = std::move(answer);
  }
  co_return outcome;
}

}  // namespace messenger
