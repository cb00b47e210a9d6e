#include "src/secure_service/accounts/session/session.h"

#include <cstdlib>

#include "lumerk_core/lumerk_api/types/json_writer.h"
#include "lumerk_tools/text_checks.h"
#include "src/secure_service/formats/text.h"

namespace messenger {

using lumerk::err;

lumerk::Result<SecureContext, std::string> active_secure_context(MessengerServiceState& state) {
  auto copy = state.context.get();
  if (!copy) return err(std::string(kNotInitialized));
  return std::move(*copy);
}

void clear_session_state(MessengerServiceState& state) {
  // One lock at a time, in this order. The dropped context is destroyed
  // outside the lock.
  std::optional<SecureContext> dropped;
  state.context.with([&](auto& slot) { dropped.swap(slot); });
  dropped.reset();
  state.typing.set({});
  state.away_replied.set({});
  state.idle_since.set(std::nullopt);
  state.last_retention_run.set(std::nullopt);
  state.pending_proofs.set({});
  state.last_route_registered_at.set(std::nullopt);
  state.last_rendezvous_published_at.set(std::nullopt);
  state.last_route_discovery_source.set(std::nullopt);
  state.last_peer_route_error.set(std::nullopt);
  state.publication_marker.set(std::nullopt);
}

void cache_rendezvous_credentials(MessengerServiceState& state, int64_t user_id, std::string_view device_id,
                                  std::string record_key, std::string owner_keypair) {
  // The texts replaced end outside the lock.
  std::optional<std::string> old_key(std::move(record_key));
  std::optional<std::string> old_owner(std::move(owner_keypair));
  state.context.with([&](std::optional<SecureContext>& slot) {
    if (!slot || slot->user_id != user_id || slot->device_id != device_id) return;
    slot->rendezvous_record_key.swap(old_key);
    slot->rendezvous_owner_keypair.swap(old_owner);
  });
}

void cache_identity_directory_credentials(MessengerServiceState& state, int64_t user_id, std::string record_key,
                                          std::string owner_keypair) {
  std::optional<std::string> old_key(std::move(record_key));
  std::optional<std::string> old_owner(std::move(owner_keypair));
  state.context.with([&](std::optional<SecureContext>& slot) {
    if (!slot || slot->user_id != user_id) return;
    slot->identity_record_key.swap(old_key);
    slot->identity_owner_keypair.swap(old_owner);
  });
}

std::string format_key_fingerprint(const crypto::Key& key) {
  const std::string hex = crypto::sha256_hex(key);
  std::string out;
  for (std::size_t group = 0; group < 5; ++group) {
    if (group > 0) out += '-';
    for (std::size_t i = 0; i < 4; ++i) {
      char c = hex[group * 4 + i];
      out += (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

std::string device_name() {
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || lumerk::utf8_check(std::string_view(value))) continue;
    return std::string(first_scalars(value, 80));
  }
  return "Desktop";
}

std::string serialize_secure_status(const SecureStatus& status) {
  lumerk::JsonWriter w;
  auto optional_text = [&w](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value) {
      w.string_value(*value);
    } else {
      w.null_value();
    }
  };
  w.begin_object();
  w.key("ready");
  w.bool_value(status.ready);
  optional_text("fingerprint", status.fingerprint);
  optional_text("deviceId", status.device_id);
  optional_text("reason", status.reason);
  w.key("transport");
  w.string_value(status.transport);
  w.key("encryption");
  w.string_value(status.encryption);
  w.end_object();
  return std::move(w).text();
}

SecureStatus secure_status(MessengerServiceState& state) {
  SecureStatus status;
  status.transport = "Lumerk private routes";
  status.encryption = "X25519 + ChaCha20-Poly1305";
  // The slot is locked only to read it; the digest is taken afterwards.
  std::optional<crypto::Key> public_key;
  const bool signed_in = state.context.with([&](const std::optional<SecureContext>& slot) {
    if (!slot) return false;
    status.ready = slot->identity_keypair.has_value();
    if (slot->identity_keypair) public_key = slot->identity_keypair->public_key;
    status.device_id = slot->device_id;
    status.reason = slot->key_unavailable_reason;
    return true;
  });
  if (!signed_in) status.reason = "Create or open the local identity to initialize secure messaging.";
  if (public_key) status.fingerprint = format_key_fingerprint(*public_key);
  return status;
}

}  // namespace messenger
