// The rendezvous record each signed-in device publishes in the DHT: whose
// device it is, how to reach it (its private-route blob), the user's
// presence and until when the record counts. Its two writers (publication
// and the offline record at sign-out or quit), and the readers' checks: the
// route lookup's, the buddy list's presence with the choice among a buddy's
// devices. The network service and the buddy list do the DHT reads and the
// stores; everything here is a pure function of its arguments, the current
// time included. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/secure_context.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger {

// How long after its writing a record counts.
inline constexpr int64_t kRendezvousLifetimeSeconds = 180;
// Longest DHT record key text a reader keeps.
inline constexpr std::size_t kMaxRecordKeyBytes = 512;

namespace presence {
inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kAway = "away";
inline constexpr std::string_view kInvisible = "invisible";
inline constexpr std::string_view kOffline = "offline";
}  // namespace presence

struct RendezvousRecord {
  uint8_t v = 0;
  int64_t user_id = 0;
  std::string username;
  std::string device_id;
  std::string device_name;
  std::string encryption_public_key;
  std::string identity_directory_record_key;
  std::string route_blob;
  std::string app_version;
  std::string status = std::string(presence::kOnline);
  std::string away_message;
  std::string idle_since;
  std::string updated_at;
  std::string expires_at;
  bool operator==(const RendezvousRecord&) const = default;
};

// The compact JSON text, all fourteen members, empty texts written as "".
lumerk::Result<std::string, codec::WriteError> serialize_rendezvous_record(const RendezvousRecord& record);
codec::ReadResult<RendezvousRecord> parse_rendezvous_record(std::span<const uint8_t> bytes);

// Whether a record key read from a peer is kept: not empty after trimming
// and at most 512 bytes as written.
bool is_keepable_record_key(std::string_view key);

// The two clock readings of a writing, in Unix seconds: `updatedAt`, then
// the clock read again just after it, from which `expiresAt` counts.
struct RendezvousClock {
  int64_t updated_at = 0;
  int64_t read_after = 0;
};

// The identity's stored status and away message, written unchanged.
struct StoredPresence {
  std::string status;
  std::string away_message;
};

// The record this device publishes, written by the program of version
// `app_version`. `directory_record_key` is the key of the identity's
// directory record when the device knows it, else empty; `idle_since` the
// idle-since time of the service state. Fails only with the context's
// identity error when it holds no key pair.
lumerk::Result<RendezvousRecord, std::string> build_rendezvous_record(
    const SecureContext& context, std::string device_name, std::string_view app_version,
    std::string directory_record_key, std::span<const uint8_t> route_blob, const StoredPresence& stored,
    const std::optional<std::string>& idle_since, const RendezvousClock& clock);

// The last record of a device at sign-out or quit: no route, "offline", no
// away message or idle time.
lumerk::Result<RendezvousRecord, std::string> build_offline_rendezvous_record(const SecureContext& context,
                                                                              std::string device_name,
                                                                              std::string_view app_version,
                                                                              std::string directory_record_key,
                                                                              const RendezvousClock& clock);

// What a reader knows of a peer: the user id and the public key text as saved.
struct PeerIdentity {
  int64_t user_id = 0;
  std::string public_key;
};

// One cached pointer to a peer's device record.
struct RendezvousPointer {
  std::string device_id;
  std::string device_name;
  std::string record_key;
  bool operator==(const RendezvousPointer&) const = default;
};

// The route lookup's reading of one device's record: the device's route
// blob, or the note on the device ("<name>: DHT rendezvous record is
// expired"), and the directory pointer to store, which is kept once the
// identity matched, even when the expiry or the route then refuse. A
// record that is the peer's but holds no live route says which: its expiry
// has passed, or its route does not read (an offline record has none).
struct RouteCheck {
  lumerk::Result<std::vector<uint8_t>, std::string> route;
  std::optional<std::string> directory_record_key;
  enum class Dead { no, expired, no_route };
  Dead dead = Dead::no;
};
RouteCheck check_rendezvous_route(std::span<const uint8_t> value, const PeerIdentity& peer,
                                  const RendezvousPointer& pointer, const UtcInstant& now);

// A record the buddy list accepted, with its `updatedAt` read and the whole
// seconds left until its `expiresAt`.
struct AcceptedRendezvous {
  RendezvousRecord record;
  UtcInstant updated_at;
  int64_t expires_in = 0;
};

// The four identity checks of a readable record, with the whole seconds from
// now until its `expiresAt` (toward zero; negative once passed).
struct PresenceChecks {
  bool version_ok = false;
  bool user_ok = false;
  bool device_ok = false;
  bool identity_ok = false;
  int64_t expires_in = 0;
  bool operator==(const PresenceChecks&) const = default;
};

// Why the buddy list left a device's record out: its JSON, its `expiresAt`
// or its `updatedAt` did not read (`error` holds the reader's text), or it
// read and failed a check or had expired (`checks`).
struct PresenceRefusal {
  enum class Reason : uint8_t { Json, Expiry, UpdatedAt, Invalid };
  Reason reason = Reason::Invalid;
  std::string error;
  PresenceChecks checks;
};

// A refusal as the buddy list's diagnostic line ends: " rendezvous-json=
// invalid error=" and the cause, " expiry=invalid error=" and the cause,
// " updated-at=invalid error=" and the cause, or " rendezvous=invalid
// version_ok=" b " user_ok=" b " device_ok=" b " identity_ok=" b
// " expires_in=" n "s".
std::string presence_refusal_text(const PresenceRefusal& refusal);

// The buddy list's reading of one device's record at `now`: accepted when
// it is version 1, the peer's user id, the pointer's device id, the peer's
// key text byte for byte, and `expiresAt` is strictly later than now;
// otherwise why not, the JSON, `expiresAt` and `updatedAt` read in that
// order. An accepted record's directory pointer, when kept, is
// `record.identity_directory_record_key` under is_keepable_record_key.
lumerk::Result<AcceptedRendezvous, PresenceRefusal> check_rendezvous_presence(std::span<const uint8_t> value,
                                                                              const PeerIdentity& peer,
                                                                              const RendezvousPointer& pointer,
                                                                              const UtcInstant& now);

// What the buddy list shows of a buddy, and which of the accepted records
// (its index among them) was chosen.
struct BuddyPresence {
  std::string status = std::string(presence::kOffline);
  std::string away_message;
  std::string idle_since;
  std::optional<std::size_t> chosen;
  bool operator==(const BuddyPresence&) const = default;
};
// The presence of a buddy from the accepted records of its devices in the
// order they were read: the latest `updatedAt` wins, of equal times the
// first; "invisible" shows as "offline" without away message or idle time
// (the record is still the chosen one); none at all is "offline" with none
// chosen.
BuddyPresence choose_buddy_presence(std::span<const AcceptedRendezvous> accepted);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<RendezvousRecord> {
  using R = RendezvousRecord;
  static constexpr auto table = codec::table<R>(
      14, required("v", &R::v), required("userId", &R::user_id), required("username", &R::username),
      required("deviceId", &R::device_id), required("deviceName", &R::device_name),
      required("encryptionPublicKey", &R::encryption_public_key),
      optional("identityDirectoryRecordKey", &R::identity_directory_record_key), required("routeBlob", &R::route_blob),
      required("appVersion", &R::app_version), optional("status", &R::status),
      optional("awayMessage", &R::away_message), optional("idleSince", &R::idle_since),
      required("updatedAt", &R::updated_at), required("expiresAt", &R::expires_at));
};

}  // namespace messenger::codec
