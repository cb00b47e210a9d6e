// One whole local identity as one JSON object: its profile, its key
// material, the credentials of its own identity-directory record and every
// row the history database keeps for it. The plaintext of an identity
// backup and the `state` member of a pairing transfer. The reader checks
// JSON types only; the restore checks the content. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/portable/portable_rows.h"

namespace messenger {

inline constexpr uint8_t kPortableIdentityStateVersion = 1;

struct PortableIdentityState {
  uint8_t v = 0;
  int64_t user_id = 0;
  std::string username;
  std::string status;
  std::string away_message;
  // The settings object as JSON text, carried as one string.
  std::string settings_json;
  std::string fingerprint;
  // Standard base64 of the identity's 32-byte X25519 private key.
  std::string identity_secret;
  // Standard base64 of the local message storage key; none in a pairing transfer.
  std::optional<std::string> storage_key;
  std::optional<std::string> identity_directory_record_key;
  std::optional<std::string> identity_directory_owner_keypair;
  std::vector<PortableContact> contacts;
  std::vector<PortableContactRequest> contact_requests;
  std::vector<PortableBlockedIdentity> blocked_identities;
  std::vector<PortablePeer> peers;
  std::vector<PortablePeerRendezvous> peer_rendezvous;
  std::vector<PortablePeerIdentityRecord> peer_identity_records;
  std::vector<PortableGroup> groups;
  std::vector<PortableGroupMember> group_members;
  std::vector<PortableMessage> messages;
  std::vector<PortableReceipt> receipts;
  std::vector<PortableGroupCredential> group_credentials;
  bool operator==(const PortableIdentityState&) const = default;
};

// Appends the state's compact JSON object to `out`; fails only for a text
// that is not UTF-8, and then leaves `out` as it was.
lumerk::Result<void, codec::WriteError> write_portable_identity_state(const PortableIdentityState& state,
                                                                      std::string& out);

// Reads one state (object or array form) at the cursor, leaving the cursor
// behind it; `depth` is the level the state nests at. The cursor's input is
// UTF-8 already.
codec::ReadResult<PortableIdentityState> deserialize_portable_identity_state(codec::JsonCursor& in, int depth = 1);

// One document: the state, then only white space.
codec::ReadResult<PortableIdentityState> parse_portable_identity_state(std::span<const uint8_t> bytes);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<PortableIdentityState> {
  using R = PortableIdentityState;
  static constexpr auto table = codec::table<R>(
      22, required("v", &R::v), required("userId", &R::user_id), required("username", &R::username),
      required("status", &R::status), required("awayMessage", &R::away_message),
      required("settingsJson", &R::settings_json), required("fingerprint", &R::fingerprint),
      required("identitySecret", &R::identity_secret), nullable("storageKey", &R::storage_key),
      nullable("identityDirectoryRecordKey", &R::identity_directory_record_key),
      nullable("identityDirectoryOwnerKeypair", &R::identity_directory_owner_keypair),
      required("contacts", &R::contacts), optional("contactRequests", &R::contact_requests),
      optional("blockedIdentities", &R::blocked_identities), required("peers", &R::peers),
      required("peerRendezvous", &R::peer_rendezvous), required("peerIdentityRecords", &R::peer_identity_records),
      required("groups", &R::groups), required("groupMembers", &R::group_members), required("messages", &R::messages),
      required("receipts", &R::receipts), required("groupCredentials", &R::group_credentials));
};

}  // namespace messenger::codec
