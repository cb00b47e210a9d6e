// The statements an identity backup moves the identity's rows with, one
// pair a table: the read of the account's rows, in a fixed order, and the
// write that restores one row. The backup binds and reads them through its
// own row types (formats/portable); their columns are in the order of
// those types' fields.
#pragma once

#include <string_view>

#include "src/secure_service/store/contact_request_rows.h"

namespace messenger::portable_statements {

inline constexpr std::string_view kReadContacts =
    "SELECT peer_user_id,username,public_key,blocked,muted,alias,category,added_at,updated_at FROM local_contacts "
    "WHERE account_user_id=? ORDER BY peer_user_id";
inline constexpr std::string_view kReadContactRequests =
    "SELECT peer_user_id,direction,request_id,username,public_key,identity_record_key,status,created_at,updated_at,"
    "last_sent_at,next_attempt_at,last_error FROM local_contact_requests WHERE account_user_id=? ORDER BY "
    "peer_user_id,direction";
inline constexpr std::string_view kReadBlockedIdentities =
    "SELECT peer_user_id,username,public_key,created_at,updated_at FROM local_blocked_identities WHERE "
    "account_user_id=? ORDER BY peer_user_id";
inline constexpr std::string_view kReadPeers =
    "SELECT peer_user_id,username,public_key,verified,first_seen_at,updated_at FROM secure_peers WHERE "
    "account_user_id=? ORDER BY peer_user_id";
inline constexpr std::string_view kReadPeerRendezvous =
    "SELECT peer_user_id,device_id,device_name,record_key,app_version,last_seen_at,first_seen_at,updated_at FROM "
    "secure_peer_rendezvous WHERE account_user_id=? ORDER BY peer_user_id,device_id";
inline constexpr std::string_view kReadPeerIdentityRecords =
    "SELECT peer_user_id,record_key,updated_at FROM secure_peer_identity_records WHERE account_user_id=? ORDER BY "
    "peer_user_id";
inline constexpr std::string_view kReadGroups =
    "SELECT group_id,name,owner_user_id,role,manifest_record_key,revision,deleted,left_locally,muted,created_at,"
    "updated_at,last_synced_at FROM local_groups WHERE account_user_id=? ORDER BY group_id";
inline constexpr std::string_view kReadGroupMembers =
    "SELECT group_id,peer_user_id,username,public_key,role,active,updated_at FROM local_group_members WHERE "
    "account_user_id=? ORDER BY group_id,peer_user_id";
inline constexpr std::string_view kReadMessages =
    "SELECT wire_id,conversation_type,target_id,sender_user_id,sender_username,body_nonce,body_cipher,created_at,"
    "is_self,read_at FROM secure_messages WHERE account_user_id=? ORDER BY seq";
inline constexpr std::string_view kReadReceipts =
    "SELECT wire_id,recipient_user_id,delivered_at,read_at,attempt_count,next_attempt_at,failed,last_handoff_ok,"
    "last_error FROM secure_delivery_receipts WHERE account_user_id=? ORDER BY wire_id,recipient_user_id";

// A restored row replaces a row of the same key; only a message whose wire
// id is stored already (under any identity) is skipped.
inline constexpr std::string_view kRestoreContacts =
    "INSERT OR REPLACE INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,"
    "muted,alias,category,added_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kRestoreContactRequests =
    "INSERT OR REPLACE INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,"
    "username,public_key,identity_record_key,status,created_at,updated_at,last_sent_at,"
    "next_attempt_at,last_error,last_error_kind) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13," MESSENGER_STORED_ERROR_KIND(
        "?13") ")";
inline constexpr std::string_view kRestoreBlockedIdentities =
    "INSERT OR REPLACE INTO local_blocked_identities(account_user_id,peer_user_id,username,"
    "public_key,created_at,updated_at) VALUES(?,?,?,?,?,?)";
inline constexpr std::string_view kRestorePeers =
    "INSERT OR REPLACE INTO secure_peers(account_user_id,peer_user_id,username,public_key,verified,"
    "first_seen_at,updated_at) VALUES(?,?,?,?,?,?,?)";
inline constexpr std::string_view kRestorePeerRendezvous =
    "INSERT OR REPLACE INTO secure_peer_rendezvous(account_user_id,peer_user_id,device_id,"
    "device_name,record_key,app_version,last_seen_at,first_seen_at,updated_at) "
    "VALUES(?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kRestorePeerIdentityRecords =
    "INSERT OR REPLACE INTO secure_peer_identity_records(account_user_id,peer_user_id,record_key,"
    "updated_at) VALUES(?,?,?,?)";
inline constexpr std::string_view kRestoreGroups =
    "INSERT OR REPLACE INTO local_groups(account_user_id,group_id,name,owner_user_id,role,"
    "manifest_record_key,revision,deleted,left_locally,muted,created_at,updated_at,last_synced_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kRestoreGroupMembers =
    "INSERT OR REPLACE INTO local_group_members(account_user_id,group_id,peer_user_id,username,"
    "public_key,role,active,updated_at) VALUES(?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kRestoreMessages =
    "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,"
    "sender_user_id,sender_username,body_nonce,body_cipher,created_at,is_self,read_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(wire_id) DO NOTHING";
inline constexpr std::string_view kRestoreReceipts =
    "INSERT OR REPLACE INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,"
    "delivered_at,read_at,attempt_count,next_attempt_at,failed,last_handoff_ok,last_error) "
    "VALUES(?,?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view kRestoreIdentity =
    "INSERT INTO local_identities(user_id,username,status,away_message,settings_json,created_at,updated_at) "
    "VALUES(?,?,?,?,?,?,?)";

}  // namespace messenger::portable_statements
