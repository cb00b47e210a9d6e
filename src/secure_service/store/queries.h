// The shared query routines of the services: constant statement texts, the
// values bound in order, and the first row read with the listed kinds.
#pragma once

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/secure_service/store/statements.h"

namespace messenger::queries {

// Statements the routines below carry themselves.
inline constexpr std::string_view kActiveUserId = "SELECT value FROM local_meta WHERE key='active_user_id'";
inline constexpr std::string_view kSignedOut = "SELECT value FROM local_meta WHERE key='signed_out'";
inline constexpr std::string_view kFirstIdentity = "SELECT user_id FROM local_identities ORDER BY created_at LIMIT 1";
inline constexpr std::string_view kLastSelfSender =
    "SELECT account_user_id,sender_username FROM secure_messages WHERE is_self=1 ORDER BY seq DESC LIMIT 1";
inline constexpr std::string_view kPendingOutgoingKey =
    "SELECT public_key FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND "
    "direction='outgoing' AND status='pending' AND request_id=?";
inline constexpr std::string_view kPendingOutgoingNameKey =
    "SELECT username,public_key FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND "
    "direction='outgoing' AND status='pending' AND request_id=?";
inline constexpr std::string_view kOutgoingRequest =
    "SELECT request_id,public_key FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND "
    "direction='outgoing'";
inline constexpr std::string_view kContactKeyBlocked =
    "SELECT public_key,blocked FROM local_contacts WHERE account_user_id=? AND peer_user_id=?";
inline constexpr std::string_view kGroupOwnerRevision =
    "SELECT owner_user_id,revision FROM local_groups WHERE account_user_id=? AND group_id=?";

// Statements the calling services pass.
inline constexpr std::string_view kPeerLastSeen =
    "SELECT MAX(last_seen_at) FROM secure_peer_rendezvous WHERE account_user_id=? AND peer_user_id=?";
inline constexpr std::string_view kOwnMessageWireId =
    "SELECT wire_id FROM secure_messages WHERE account_user_id=? AND seq=? AND conversation_type=? AND "
    "target_id=? AND is_self=1";
inline constexpr std::string_view kPeerIdentityRecordKey =
    "SELECT record_key FROM secure_peer_identity_records WHERE account_user_id=? AND peer_user_id=?";
inline constexpr std::string_view kSetGroupRevision =
    "UPDATE local_groups SET revision=?,updated_at=? WHERE account_user_id=? AND group_id=?";
inline constexpr std::string_view kUpsertPeerIdentityRecord =
    "INSERT INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,updated_at) VALUES(?,?,?,?) "
    "ON CONFLICT(account_user_id,peer_user_id) DO UPDATE SET record_key=excluded.record_key,"
    "updated_at=excluded.updated_at";
// A device pointer found in a peer's directory or invite: a new row has no
// version and was never seen; a rewrite keeps both and `first_seen_at`.
inline constexpr std::string_view kUpsertPeerRendezvous =
    "INSERT INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,device_name,record_key,app_version,"
    "last_seen_at,first_seen_at,updated_at) VALUES(?,?,?,?,?,'',NULL,?,?) ON "
    "CONFLICT(account_user_id,peer_user_id,device_id) DO UPDATE SET device_name=excluded.device_name,"
    "record_key=excluded.record_key,updated_at=excluded.updated_at";
// An existing buddy row keeps its alias, category, mute and first addition.
inline constexpr std::string_view kUpsertAcceptedBuddy =
    "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,muted,added_at,updated_at) "
    "VALUES(?,?,?,?,0,0,?,?) ON CONFLICT(account_user_id,peer_user_id) DO UPDATE SET username=excluded.username,"
    "public_key=excluded.public_key,blocked=0,updated_at=excluded.updated_at";
inline constexpr std::string_view kDeleteOutgoingRequest =
    "DELETE FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND direction='outgoing'";
inline constexpr std::string_view kPendingOutgoingRequest =
    "SELECT request_id,username,public_key,identity_record_key FROM local_contact_requests WHERE "
    "account_user_id=? AND peer_user_id=? AND direction='outgoing' AND status='pending'";
inline constexpr std::string_view kAnsweredIncomingRequest =
    "SELECT request_id,public_key,status FROM local_contact_requests WHERE account_user_id=? AND "
    "peer_user_id=? AND direction='incoming' AND status IN ('accepted','declined')";
inline constexpr std::string_view kActiveGroupMember =
    "SELECT username,public_key FROM local_group_members WHERE account_user_id=? AND group_id=? AND "
    "peer_user_id=? AND active=1";
inline constexpr std::string_view kMemberActive =
    "SELECT active FROM local_group_members WHERE account_user_id=? AND group_id=? AND peer_user_id=?";

// Statements of row loops.
inline constexpr std::string_view kPendingReadReceipts =
    "SELECT wire_id,sender_user_id,receipt_wire_id,handed_at FROM secure_pending_read_receipts WHERE "
    "account_user_id=? AND conversation_type=? AND target_id=? ORDER BY created_at LIMIT 300";
inline constexpr std::string_view kContactRequestResendQueue =
    "SELECT peer_user_id,direction,status FROM local_contact_requests WHERE account_user_id=? AND "
    "((direction='outgoing' AND status='pending') OR (direction='incoming' AND status IN "
    "('accepted','declined'))) AND (next_attempt_at IS NULL OR next_attempt_at<=?) ORDER BY updated_at LIMIT 20";
inline constexpr std::string_view kGroupBootstrapQueue =
    "SELECT group_id,peer_user_id FROM local_group_bootstrap_delivery WHERE account_user_id=? AND delivered_at IS "
    "NULL AND (next_attempt_at IS NULL OR next_attempt_at<=?) ORDER BY updated_at LIMIT 20";

// --- Row readers by the kinds of a row ---

inline DbResult<std::string> text_row(CachedStatement& s) { return read_text(s, 0); }
inline DbResult<int64_t> integer_row(CachedStatement& s) { return read_integer(s, 0); }
inline DbResult<std::optional<std::string>> optional_text_row(CachedStatement& s) { return read_optional_text(s, 0); }
DbResult<std::pair<int64_t, std::string>> integer_text_row(CachedStatement& s);
DbResult<std::pair<int64_t, int64_t>> integer_integer_row(CachedStatement& s);
DbResult<std::pair<std::string, std::string>> text_text_row(CachedStatement& s);
DbResult<std::pair<std::string, int64_t>> text_integer_row(CachedStatement& s);

struct TextTextInteger {
  std::string first, second;
  int64_t third = 0;
};
DbResult<TextTextInteger> text_text_integer_row(CachedStatement& s);
DbResult<std::array<std::string, 3>> three_texts_row(CachedStatement& s);
DbResult<std::array<int64_t, 3>> three_integers_row(CachedStatement& s);
DbResult<std::array<std::string, 4>> four_texts_row(CachedStatement& s);

// --- Routines that carry their own statement ---

DbResult<std::string> active_user_id(Connection& c);
DbResult<std::string> signed_out_flag(Connection& c);
DbResult<int64_t> first_identity_user_id(Connection& c);
// (account_user_id, sender_username) of the newest own message.
DbResult<std::pair<int64_t, std::string>> last_self_sender(Connection& c);
DbResult<std::string> pending_outgoing_request_key(Connection& c, int64_t account, int64_t peer,
                                                   const std::string& request_id);
DbResult<std::pair<std::string, std::string>> pending_outgoing_request_name_key(Connection& c, int64_t account,
                                                                                int64_t peer,
                                                                                const std::string& request_id);
DbResult<std::pair<std::string, std::string>> outgoing_request(Connection& c, int64_t account, int64_t peer);
DbResult<std::pair<std::string, int64_t>> contact_key_blocked(Connection& c, int64_t account, int64_t peer);
DbResult<std::pair<int64_t, int64_t>> group_owner_revision(Connection& c, int64_t account, int64_t group);

// --- Routines whose statement the caller passes ---

DbResult<std::optional<std::string>> query_optional_text(Connection& c, std::string_view sql, const SqlValues& v);
DbResult<std::string> query_text(Connection& c, std::string_view sql, const SqlValues& v);
DbResult<int64_t> query_integer(Connection& c, std::string_view sql, const SqlValues& v);
DbResult<std::pair<std::string, std::string>> query_text_text(Connection& c, std::string_view sql, const SqlValues& v);
DbResult<std::array<std::string, 3>> query_three_texts(Connection& c, std::string_view sql, const SqlValues& v);
DbResult<std::array<std::string, 4>> query_four_texts(Connection& c, std::string_view sql, const SqlValues& v);
DbResult<TextTextInteger> query_text_text_integer(Connection& c, std::string_view sql, const SqlValues& v);

}  // namespace messenger::queries
