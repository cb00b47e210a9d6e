#include "src/secure_service/formats/rendezvous_record.h"

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

// The members every writer fills alike.
lumerk::Result<RendezvousRecord, std::string> identity_part(const SecureContext& context, std::string device_name,
                                                            std::string directory_record_key,
                                                            const RendezvousClock& clock) {
  auto keys = identity_unavailable_error(context);
  if (!keys) return lumerk::err(std::move(keys.error()));
  RendezvousRecord r;
  r.v = 1;
  r.user_id = context.user_id;
  r.username = context.username;
  r.device_id = context.device_id;
  r.device_name = std::move(device_name);
  r.encryption_public_key = encode_base64(keys->public_key);
  r.identity_directory_record_key = std::move(directory_record_key);
  r.app_version = std::string(kAppVersion);
  r.updated_at = format_rfc3339_utc(clock.updated_at);
  r.expires_at = format_rfc3339_utc(clock.read_after + kRendezvousLifetimeSeconds);
  return r;
}

// Version, user, device and key as the reader knows them, byte for byte.
bool identity_matches(const RendezvousRecord& r, const PeerIdentity& peer, const RendezvousPointer& pointer) {
  return r.v == 1 && r.user_id == peer.user_id && r.device_id == pointer.device_id &&
         r.encryption_public_key == peer.public_key;
}

}  // namespace

lumerk::Result<std::string, codec::WriteError> serialize_rendezvous_record(const RendezvousRecord& record) {
  return codec::write_record(record);
}

codec::ReadResult<RendezvousRecord> parse_rendezvous_record(std::span<const uint8_t> bytes) {
  return codec::read_record<RendezvousRecord>(bytes);
}

bool is_keepable_record_key(std::string_view key) {
  return key.size() <= kMaxRecordKeyBytes && !trim_white_space(key).empty();
}

lumerk::Result<RendezvousRecord, std::string> build_rendezvous_record(
    const SecureContext& context, std::string device_name, std::string directory_record_key,
    std::span<const uint8_t> route_blob, const StoredPresence& stored, const std::optional<std::string>& idle_since,
    const RendezvousClock& clock) {
  auto r = identity_part(context, std::move(device_name), std::move(directory_record_key), clock);
  if (!r) return r;
  r->route_blob = encode_base64(route_blob);
  r->status = stored.status;
  r->away_message = stored.away_message;
  r->idle_since = idle_since.value_or("");
  return r;
}

lumerk::Result<RendezvousRecord, std::string> build_offline_rendezvous_record(const SecureContext& context,
                                                                              std::string device_name,
                                                                              std::string directory_record_key,
                                                                              const RendezvousClock& clock) {
  auto r = identity_part(context, std::move(device_name), std::move(directory_record_key), clock);
  if (!r) return r;
  r->status = std::string(presence::kOffline);
  return r;
}

RouteCheck check_rendezvous_route(std::span<const uint8_t> value, const PeerIdentity& peer,
                                  const RendezvousPointer& pointer, const UtcInstant& now) {
  const auto refuse = [&](std::string_view why) {
    return RouteCheck{lumerk::err(pointer.device_name + ": " + std::string(why)), std::nullopt};
  };
  auto record = parse_rendezvous_record(value);
  if (!record) return refuse("invalid DHT rendezvous JSON");
  if (!identity_matches(*record, peer, pointer)) return refuse("DHT rendezvous identity validation failed");

  RouteCheck out{lumerk::err(std::string()), std::nullopt};
  if (is_keepable_record_key(record->identity_directory_record_key))
    out.directory_record_key = record->identity_directory_record_key;
  const auto note = [&](std::string_view why) {
    out.route = lumerk::err(pointer.device_name + ": " + std::string(why));
    return std::move(out);
  };
  auto expires = parse_rfc3339(record->expires_at);
  if (!expires) return note("DHT rendezvous expiry is invalid");
  if (!(now < *expires)) return note("DHT rendezvous record is expired");
  auto route = decode_base64(trim_white_space(record->route_blob));
  if (!route || route->empty()) return note("DHT rendezvous route is invalid");
  out.route = std::move(*route);
  return out;
}

std::optional<AcceptedRendezvous> check_rendezvous_presence(std::span<const uint8_t> value, const PeerIdentity& peer,
                                                            const RendezvousPointer& pointer, const UtcInstant& now) {
  auto record = parse_rendezvous_record(value);
  if (!record) return std::nullopt;
  auto expires = parse_rfc3339(record->expires_at);
  auto updated = parse_rfc3339(record->updated_at);
  if (!expires || !updated || !identity_matches(*record, peer, pointer) || !(now < *expires)) return std::nullopt;
  return AcceptedRendezvous{std::move(*record), *updated};
}

BuddyPresence choose_buddy_presence(std::span<const AcceptedRendezvous> accepted) {
  const AcceptedRendezvous* latest = nullptr;
  for (const auto& a : accepted)
    if (latest == nullptr || latest->updated_at < a.updated_at) latest = &a;
  BuddyPresence out;
  if (latest == nullptr || latest->record.status == presence::kInvisible) return out;
  out.status = latest->record.status;
  out.away_message = latest->record.away_message;
  out.idle_since = latest->record.idle_since;
  return out;
}

}  // namespace messenger
