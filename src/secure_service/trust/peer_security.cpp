#include "src/secure_service/trust/peer_security.h"

#include <algorithm>

#include "lumerk_tools/json_writer.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pin_rows.h"
#include "src/secure_service/trust/safety_code.h"

namespace messenger {
namespace {

using lumerk::err;

constexpr std::string_view kReadPeerStateFailed = "Could not read peer security state: ";

}  // namespace

std::string security_alert_text(std::string_view username) {
  return "SECURITY ALERT: " + std::string(username) +
         "'s encryption identity changed. Sending is blocked. Compare safety codes in person or through another "
         "trusted channel before changing any trusted identity.";
}

lumerk::Result<PeerSecurity, std::string> pin_peer_key(MessengerServiceState& state, int64_t peer_user_id,
                                                       std::string_view username, std::string_view public_key_text) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto keys = identity_unavailable_error(*context);
  if (!keys) return err(std::move(keys.error()));
  auto decoded = parse_secure_public_key(public_key_text);
  if (!decoded) return err(std::move(decoded.error()));
  crypto::Key peer_key{};
  std::copy(decoded->begin(), decoded->end(), peer_key.begin());
  const std::string canonical = encode_base64(peer_key);

  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  Connection& db = **connection;
  const int64_t account = context->user_id;
  auto pinned = peer_pin_rows::key_and_verified(db, account, peer_user_id);
  if (!pinned && !pinned.error().is_no_rows()) return err(db_errors::with_prefix(kReadPeerStateFailed, pinned.error()));

  bool verified = false;
  if (!pinned) {
    const std::string now = now_rfc3339();
    auto inserted = peer_pin_rows::insert(db, account, peer_user_id, std::string(username), canonical, now);
    if (!inserted) return err(db_errors::pin_peer_identity(inserted.error()));
  } else if (pinned->first == canonical) {
    const std::string now = now_rfc3339();
    auto updated = peer_pin_rows::refresh_name(db, account, peer_user_id, std::string(username), now);
    if (!updated) return err(db_errors::update_peer_security_state(updated.error()));
    verified = pinned->second != 0;
  } else {
    return err(security_alert_text(username));
  }

  PeerSecurity security;
  security.username = std::string(username);
  security.safety_code = compute_safety_code(keys->public_key, peer_key);
  security.fingerprint = format_key_fingerprint(peer_key);
  security.peer_user_id = peer_user_id;
  security.verified = verified;
  return security;
}

std::string peer_security_json(const PeerSecurity& security) {
  lumerk::JsonWriter w;
  w.begin_object();
  w.key("peerId");
  w.i64_value(security.peer_user_id);
  w.key("username");
  w.string_value(security.username);
  w.key("verified");
  w.bool_value(security.verified);
  w.key("safetyCode");
  w.string_value(security.safety_code);
  w.key("fingerprint");
  w.string_value(security.fingerprint);
  w.end_object();
  return std::move(w).text();
}

}  // namespace messenger
