// The eleven row records of the portable identity state: each mirrors one
// row of a history table of the identity, less its account column. Each is
// one codec table: written as a compact object with every key in table
// order (an absent optional text as null), read as an object with its keys
// in any order or as the array of all its values. Integers, flags included,
// are signed 64-bit; nothing beyond the JSON types is checked here. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger {

// A buddy: one row of local_contacts.
struct PortableContact {
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;
  int64_t blocked = 0;
  int64_t muted = 0;
  std::string alias;
  std::string category = "Buddies";
  std::string added_at;
  std::string updated_at;
  bool operator==(const PortableContact&) const = default;
};

// A contact request in one direction: one row of local_contact_requests.
struct PortableContactRequest {
  int64_t peer_user_id = 0;
  std::string direction;
  std::string request_id;
  std::string username;
  std::string public_key;
  std::string identity_record_key;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_sent_at;
  std::optional<std::string> next_attempt_at;
  std::optional<std::string> last_error;
  bool operator==(const PortableContactRequest&) const = default;
};

// A blocked identity: one row of local_blocked_identities.
struct PortableBlockedIdentity {
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;
  std::string created_at;
  std::string updated_at;
  bool operator==(const PortableBlockedIdentity&) const = default;
};

// A pinned peer key: one row of secure_peers.
struct PortablePeer {
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;
  int64_t verified = 0;
  std::string first_seen_at;
  std::string updated_at;
  bool operator==(const PortablePeer&) const = default;
};

// A pointer to one device of a peer: one row of secure_peer_rendezvous.
struct PortablePeerRendezvous {
  int64_t peer_user_id = 0;
  std::string device_id;
  std::string device_name;
  std::string record_key;
  std::string app_version;
  std::optional<std::string> last_seen_at;
  std::string first_seen_at;
  std::string updated_at;
  bool operator==(const PortablePeerRendezvous&) const = default;
};

// A pointer to a peer's identity directory: one row of secure_peer_identity_records.
struct PortablePeerIdentityRecord {
  int64_t peer_user_id = 0;
  std::string record_key;
  std::string updated_at;
  bool operator==(const PortablePeerIdentityRecord&) const = default;
};

// A group of the identity: one row of local_groups.
struct PortableGroup {
  int64_t group_id = 0;
  std::string name;
  int64_t owner_user_id = 0;
  std::string role;
  std::string manifest_record_key;
  int64_t revision = 0;
  int64_t deleted = 0;
  int64_t left_locally = 0;
  int64_t muted = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_synced_at;
  bool operator==(const PortableGroup&) const = default;
};

// A member of one such group: one row of local_group_members.
struct PortableGroupMember {
  int64_t group_id = 0;
  int64_t peer_user_id = 0;
  std::string username;
  std::string public_key;
  std::string role;
  int64_t active = 0;
  std::string updated_at;
  bool operator==(const PortableGroupMember&) const = default;
};

// A stored message, its body still sealed: one row of secure_messages.
struct PortableMessage {
  std::string wire_id;
  std::string conversation_type;
  int64_t target_id = 0;
  int64_t sender_user_id = 0;
  std::string sender_username;
  std::string body_nonce;
  std::string body_cipher;
  std::string created_at;
  int64_t is_self = 0;
  std::optional<std::string> read_at;
  bool operator==(const PortableMessage&) const = default;
};

// Delivery tracking of a sent message to one recipient: one row of
// secure_delivery_receipts (keys in the collector's order).
struct PortableReceipt {
  std::string wire_id;
  int64_t recipient_user_id = 0;
  std::optional<std::string> delivered_at;
  std::optional<std::string> read_at;
  int64_t attempt_count = 0;
  std::optional<std::string> next_attempt_at;
  int64_t failed = 0;
  int64_t last_handoff_ok = 0;
  std::optional<std::string> last_error;
  bool operator==(const PortableReceipt&) const = default;
};

// The record key and owner key pair of a group record the identity owns,
// as the credential vault keeps them.
struct PortableGroupCredential {
  int64_t group_id = 0;
  std::string record_key;
  std::string owner_keypair;
  bool operator==(const PortableGroupCredential&) const = default;
};

}  // namespace messenger

namespace messenger::codec {

// Every array form holds all of its record's values, so each min_array is
// the table's size.

template <>
struct RecordTable<PortableContact> {
  using R = PortableContact;
  static constexpr auto table =
      codec::table<R>(9, required("peerUserId", &R::peer_user_id), required("username", &R::username),
                      required("publicKey", &R::public_key), required("blocked", &R::blocked),
                      required("muted", &R::muted), optional("alias", &R::alias), optional("category", &R::category),
                      required("addedAt", &R::added_at), required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<PortableContactRequest> {
  using R = PortableContactRequest;
  static constexpr auto table =
      codec::table<R>(12, required("peerUserId", &R::peer_user_id), required("direction", &R::direction),
                      required("requestId", &R::request_id), required("username", &R::username),
                      required("publicKey", &R::public_key), required("identityRecordKey", &R::identity_record_key),
                      required("status", &R::status), required("createdAt", &R::created_at),
                      required("updatedAt", &R::updated_at), nullable("lastSentAt", &R::last_sent_at),
                      nullable("nextAttemptAt", &R::next_attempt_at), nullable("lastError", &R::last_error));
};

template <>
struct RecordTable<PortableBlockedIdentity> {
  using R = PortableBlockedIdentity;
  static constexpr auto table =
      codec::table<R>(5, required("peerUserId", &R::peer_user_id), required("username", &R::username),
                      required("publicKey", &R::public_key), required("createdAt", &R::created_at),
                      required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<PortablePeer> {
  using R = PortablePeer;
  static constexpr auto table =
      codec::table<R>(6, required("peerUserId", &R::peer_user_id), required("username", &R::username),
                      required("publicKey", &R::public_key), required("verified", &R::verified),
                      required("firstSeenAt", &R::first_seen_at), required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<PortablePeerRendezvous> {
  using R = PortablePeerRendezvous;
  static constexpr auto table =
      codec::table<R>(8, required("peerUserId", &R::peer_user_id), required("deviceId", &R::device_id),
                      required("deviceName", &R::device_name), required("recordKey", &R::record_key),
                      required("appVersion", &R::app_version), nullable("lastSeenAt", &R::last_seen_at),
                      required("firstSeenAt", &R::first_seen_at), required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<PortablePeerIdentityRecord> {
  using R = PortablePeerIdentityRecord;
  static constexpr auto table = codec::table<R>(3, required("peerUserId", &R::peer_user_id),
                                                required("recordKey", &R::record_key),
                                                required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<PortableGroup> {
  using R = PortableGroup;
  static constexpr auto table = codec::table<R>(
      12, required("groupId", &R::group_id), required("name", &R::name), required("ownerUserId", &R::owner_user_id),
      required("role", &R::role), required("manifestRecordKey", &R::manifest_record_key),
      required("revision", &R::revision), required("deleted", &R::deleted), required("leftLocally", &R::left_locally),
      required("muted", &R::muted), required("createdAt", &R::created_at), required("updatedAt", &R::updated_at),
      nullable("lastSyncedAt", &R::last_synced_at));
};

template <>
struct RecordTable<PortableGroupMember> {
  using R = PortableGroupMember;
  static constexpr auto table = codec::table<R>(
      7, required("groupId", &R::group_id), required("peerUserId", &R::peer_user_id),
      required("username", &R::username), required("publicKey", &R::public_key), required("role", &R::role),
      required("active", &R::active), required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<PortableMessage> {
  using R = PortableMessage;
  static constexpr auto table =
      codec::table<R>(10, required("wireId", &R::wire_id), required("conversationType", &R::conversation_type),
                      required("targetId", &R::target_id), required("senderUserId", &R::sender_user_id),
                      required("senderUsername", &R::sender_username), required("bodyNonce", &R::body_nonce),
                      required("bodyCipher", &R::body_cipher), required("createdAt", &R::created_at),
                      required("isSelf", &R::is_self), nullable("readAt", &R::read_at));
};

template <>
struct RecordTable<PortableReceipt> {
  using R = PortableReceipt;
  static constexpr auto table =
      codec::table<R>(9, required("wireId", &R::wire_id), required("recipientUserId", &R::recipient_user_id),
                      nullable("deliveredAt", &R::delivered_at), nullable("readAt", &R::read_at),
                      required("attemptCount", &R::attempt_count), nullable("nextAttemptAt", &R::next_attempt_at),
                      required("failed", &R::failed), required("lastHandoffOk", &R::last_handoff_ok),
                      nullable("lastError", &R::last_error));
};

template <>
struct RecordTable<PortableGroupCredential> {
  using R = PortableGroupCredential;
  static constexpr auto table = codec::table<R>(3, required("groupId", &R::group_id),
                                                required("recordKey", &R::record_key),
                                                required("ownerKeypair", &R::owner_keypair));
};

}  // namespace messenger::codec
