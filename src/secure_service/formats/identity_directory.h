// The identity directory: the one record per identity that lists its
// devices and the keys of their rendezvous records, written by every device
// of the identity in turn. Its writer's device list, the peer lookup's
// check with the pointers it stores, and the reading of the record a "tkm:"
// invite code names, which may be a directory or a rendezvous record. The
// DHT reads and writes and the stores are the network service's and the
// contacts'; these are pure functions of their arguments. No locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/secure_context.h"

namespace messenger {

inline constexpr std::string_view kIdentityDirectoryKind = "identity_directory";
// Longest display name of an identity an invite directory may carry.
inline constexpr std::size_t kMaxInviteNameChars = 48;

// One device of an identity; a group manifest's device pointer is the same record.
struct IdentityDirectoryDevice {
  std::string device_id;
  std::string device_name;
  std::string record_key;
  bool operator==(const IdentityDirectoryDevice&) const = default;
};
using GroupDevicePointer = IdentityDirectoryDevice;

struct IdentityDirectory {
  uint8_t v = 0;
  std::string kind;
  int64_t user_id = 0;
  std::string username;
  std::string encryption_public_key;
  std::vector<IdentityDirectoryDevice> devices;
  std::string updated_at;
  bool operator==(const IdentityDirectory&) const = default;
};

// The compact JSON text, every member always written.
lumerk::Result<std::string, codec::WriteError> serialize_identity_directory(const IdentityDirectory& directory);
codec::ReadResult<IdentityDirectory> parse_identity_directory(std::span<const uint8_t> bytes);

// Whether the publication must first read the stored directory: false when
// the context holds neither the directory's record key nor its owner key
// pair, true when it holds both, and "Protected identity-directory
// credentials are incomplete on this device." with only one.
lumerk::Result<bool, std::string> identity_directory_needs_stored(const SecureContext& context);

// The directory this device publishes at `now_seconds`: the stored
// directory's entries (when the context holds both credentials,
// `stored_value` is subkey 0 of the record as read), this device's entry
// replacing its old one, sorted by device id with later repeats dropped.
// Fails with the credentials text above, "Stored Lumerk identity directory
// contains invalid data.", "Stored Lumerk identity directory does not match
// this cryptographic identity." or the context's identity error.
lumerk::Result<IdentityDirectory, std::string> build_identity_directory(const SecureContext& context,
                                                                        std::string device_name,
                                                                        std::string rendezvous_record_key,
                                                                        std::span<const uint8_t> stored_value,
                                                                        int64_t now_seconds);

// The peer lookup's reading of a peer's directory: the rendezvous pointers
// to store in list order, each with its texts as written (a later entry of
// the same device replaces an earlier one's name and key), with the number
// of the directory's entries, those passed over included; or "Peer Lumerk
// identity directory contains invalid data.", "Peer Lumerk identity
// directory failed identity validation." or "Peer Lumerk identity
// directory has no devices.".
struct PeerDirectoryDevices {
  std::vector<RendezvousPointer> pointers;
  std::size_t entries = 0;
  bool operator==(const PeerDirectoryDevices&) const = default;
};
lumerk::Result<PeerDirectoryDevices, std::string> check_peer_identity_directory(std::span<const uint8_t> value,
                                                                                const PeerIdentity& peer);

// The record a "tkm:" invite code names, checked: a directory, or else a
// rendezvous record, with the invited identity's decoded key.
struct InviteRecord {
  std::variant<IdentityDirectory, RendezvousRecord> record;
  crypto::Key public_key{};

  int64_t user_id() const;
  const std::string& username() const;
};
// Fails with the first refusal's text, for a directory "Contact invite
// identity directory is invalid." or "Contact invite display name is
// invalid.", for a rendezvous record "Contact invite Lumerk record is
// invalid.", "Contact invite Lumerk record version is unsupported." or
// "Contact invite identity is invalid.", and for both the key's own texts.
lumerk::Result<InviteRecord, std::string> read_invite_record(std::span<const uint8_t> value, int64_t own_user_id);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<IdentityDirectoryDevice> {
  using R = IdentityDirectoryDevice;
  static constexpr auto table = codec::table<R>(3, required("deviceId", &R::device_id),
                                                required("deviceName", &R::device_name),
                                                required("recordKey", &R::record_key));
};

template <>
struct RecordTable<IdentityDirectory> {
  using R = IdentityDirectory;
  static constexpr auto table =
      codec::table<R>(7, required("v", &R::v), required("kind", &R::kind), required("userId", &R::user_id),
                      required("username", &R::username), required("encryptionPublicKey", &R::encryption_public_key),
                      required("devices", &R::devices), required("updatedAt", &R::updated_at));
};

}  // namespace messenger::codec
