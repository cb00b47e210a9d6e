// The group manifest the owner's device publishes and announces in a
// notice, its two readers (record bytes, event body text), and the check
// every received manifest passes before it is applied. The check is a pure
// function: it answers ignored, applied or refused, and lists the effects
// the groups subsystem then carries out in order (stopping at the first that
// fails): directory keys, pinned keys and device pointers learned from the
// member entries, then the group row, the member rows and the group's record
// key in the vault. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/identity_directory.h"

namespace messenger {

namespace group_role {
inline constexpr std::string_view kOwner = "owner";
inline constexpr std::string_view kMember = "member";
}  // namespace group_role

// Longest group name, in Unicode scalar values.
inline constexpr std::size_t kMaxGroupNameChars = 80;
// Most entries a manifest lists, the owner included.
inline constexpr std::size_t kMaxGroupMembers = 21;

struct GroupMemberManifest {
  int64_t user_id = 0;
  std::string username;
  std::string encryption_public_key;
  std::string role;
  std::string identity_record_key;
  std::vector<GroupDevicePointer> devices;
  bool operator==(const GroupMemberManifest&) const = default;
};

struct GroupManifest {
  uint8_t v = 0;
  int64_t group_id = 0;
  std::string name;
  int64_t owner_user_id = 0;
  int64_t revision = 0;
  bool deleted = false;
  std::vector<GroupMemberManifest> members;
  std::string updated_at;
  bool operator==(const GroupManifest&) const = default;
};

struct GroupManifestNotice {
  std::string record_key;
  GroupManifest manifest;
  bool operator==(const GroupManifestNotice&) const = default;
};

// Compact JSON texts, every member always written.
lumerk::Result<std::string, codec::WriteError> serialize_group_manifest(const GroupManifest& manifest);
lumerk::Result<std::string, codec::WriteError> serialize_group_manifest_notice(const GroupManifestNotice& notice);
// The value of the manifest's DHT record.
codec::ReadResult<GroupManifest> parse_group_manifest(std::span<const uint8_t> bytes);
// The body of a "group_manifest" event.
codec::ReadResult<GroupManifestNotice> parse_group_manifest_notice(std::string_view body);

// Who sent a notice: the event's sender and the envelope's key text, and
// whether that sender is an accepted, unblocked buddy whose saved key is
// that key text.
struct DeclaredOwner {
  int64_t user_id = 0;
  std::string public_key;
  bool accepted_buddy = false;
};

// The group as stored for the signed-in account.
struct StoredGroup {
  int64_t owner_user_id = 0;
  int64_t revision = 0;
};

// The signed-in identity: its user id, and its public key or why the
// context holds none.
struct ManifestReader {
  int64_t user_id = 0;
  lumerk::Result<crypto::Key, std::string> public_key;
};

namespace manifest_effect {
// The member's identity directory record key, as written.
struct RememberIdentityRecord {
  int64_t user_id = 0;
  std::string record_key;
  bool operator==(const RememberIdentityRecord&) const = default;
};
// The member's key (canonical Base64) pinned under its trimmed name.
struct PinPeerKey {
  int64_t user_id = 0;
  std::string username;
  std::string public_key;
  bool operator==(const PinPeerKey&) const = default;
};
// The member's device pointers, device id and record key trimmed, those
// without a device id or with no or too long a record key left out.
struct CachePeerPointers {
  int64_t user_id = 0;
  std::vector<RendezvousPointer> pointers;
  bool operator==(const CachePeerPointers&) const = default;
};
// The group row: the trimmed name, the owner, the own role, the record key
// as received, the revision and the flags.
struct StoreGroup {
  int64_t group_id = 0;
  std::string name;
  int64_t owner_user_id = 0;
  std::string role;
  std::string record_key;
  int64_t revision = 0;
  bool deleted = false;
  bool left_locally = false;
  bool operator==(const StoreGroup&) const = default;
};
// Every stored member of the group marked inactive.
struct DeactivateMembers {
  int64_t group_id = 0;
  bool operator==(const DeactivateMembers&) const = default;
};
// One listed member, active: trimmed name, canonical key, role.
struct StoreMember {
  int64_t group_id = 0;
  int64_t user_id = 0;
  std::string username;
  std::string public_key;
  std::string role;
  bool operator==(const StoreMember&) const = default;
};
// The group's record key in its credential-vault entry.
struct StoreGroupRecordKey {
  int64_t group_id = 0;
  std::string record_key;
  bool operator==(const StoreGroupRecordKey&) const = default;
};
}  // namespace manifest_effect

using ManifestEffect =
    std::variant<manifest_effect::RememberIdentityRecord, manifest_effect::PinPeerKey,
                 manifest_effect::CachePeerPointers, manifest_effect::StoreGroup, manifest_effect::DeactivateMembers,
                 manifest_effect::StoreMember, manifest_effect::StoreGroupRecordKey>;

enum class ManifestOutcome : uint8_t { Ignored, Applied, Refused };

struct ManifestCheck {
  ManifestOutcome outcome = ManifestOutcome::Refused;
  // Refused: the rule's text.
  std::string refusal;
  // In the order they are to be carried out; a refusal keeps those the
  // member entries before the refused one gave.
  std::vector<ManifestEffect> effects;
};

// The validity rules in their order. `declared` is the notice's sender, none
// for a manifest read from the DHT record; `stored` the group as stored, if
// it is. A notice for a group not stored yet is taken only from an
// accepted buddy: "Sender is not an accepted buddy." otherwise.
ManifestCheck check_group_manifest(const GroupManifest& manifest, std::string_view record_key,
                                   const std::optional<DeclaredOwner>& declared,
                                   const std::optional<StoredGroup>& stored, const ManifestReader& reader);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<GroupMemberManifest> {
  using R = GroupMemberManifest;
  // identityRecordKey may be absent from the object form only.
  static constexpr auto table =
      codec::table<R>(6, required("userId", &R::user_id), required("username", &R::username),
                      required("encryptionPublicKey", &R::encryption_public_key), required("role", &R::role),
                      optional("identityRecordKey", &R::identity_record_key), required("devices", &R::devices));
};

template <>
struct RecordTable<GroupManifest> {
  using R = GroupManifest;
  static constexpr auto table = codec::table<R>(
      8, required("v", &R::v), required("groupId", &R::group_id), required("name", &R::name),
      required("ownerUserId", &R::owner_user_id), required("revision", &R::revision), required("deleted", &R::deleted),
      required("members", &R::members), required("updatedAt", &R::updated_at));
};

template <>
struct RecordTable<GroupManifestNotice> {
  using R = GroupManifestNotice;
  static constexpr auto table =
      codec::table<R>(2, required("recordKey", &R::record_key), required("manifest", &R::manifest));
};

}  // namespace messenger::codec
