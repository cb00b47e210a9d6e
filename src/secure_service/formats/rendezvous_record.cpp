#include "src/secure_service/formats/rendezvous_record.h"

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

// The members every writer fills alike.
lumerk::Result<RendezvousRecord, std::string> identity_part(const SecureContext& context, std::string device_name,
                                                            std::string_view app_version,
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
  r.app_version = std::string(app_version);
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
    const SecureContext& context, std::string device_name, std::string_view app_version,
    std::string directory_record_key, std::span<const uint8_t> route_blob, const StoredPresence& stored,
    const std::optional<std::string>& idle_since, const RendezvousClock& clock) {
  auto r = identity_part(context, std::move(device_name), app_version, std::move(directory_record_key), clock);
  if (!r) return r;
  r->route_blob = encode_base64(route_blob);
  r->status = stored.status;
  r->away_message = stored.away_message;
  r->idle_since = idle_since.value_or("");
  return r;
}

lumerk::Result<RendezvousRecord, std::string> build_offline_rendezvous_record(const SecureContext& context,
                                                                              std::string device_name,
                                                                              std::string_view app_version,
                                                                              std::string directory_record_key,
                                                                              const RendezvousClock& clock) {
  auto r = identity_part(context, std::move(device_name), app_version, std::move(directory_record_key), clock);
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
  const auto note = [&](std::string_view why, RouteCheck::Dead dead) {
    out.route = lumerk::err(pointer.device_name + ": " + std::string(why));
    out.dead = dead;
    return std::move(out);
  };
  auto expires = parse_rfc3339(record->expires_at);
  if (!expires) return note("DHT rendezvous expiry is invalid", RouteCheck::Dead::no);
  if (!(now < *expires)) return note("DHT rendezvous record is expired", RouteCheck::Dead::expired);
  auto route = decode_base64(trim_white_space(record->route_blob));
  if (!route || route->empty()) return note("DHT rendezvous route is invalid", RouteCheck::Dead::no_route);
  out.route = std::move(*route);
  return out;
}

std::string presence_refusal_text(const PresenceRefusal& refusal) {
  const auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  switch (refusal.reason) {
    case PresenceRefusal::Reason::Json: return " rendezvous-json=invalid error=" + refusal.error;
    case PresenceRefusal::Reason::Expiry: return " expiry=invalid error=" + refusal.error;
    case PresenceRefusal::Reason::UpdatedAt: return " updated-at=invalid error=" + refusal.error;
    case PresenceRefusal::Reason::Invalid: break;
  }
  const PresenceChecks& c = refusal.checks;
  return " rendezvous=invalid version_ok=" + b(c.version_ok) + " user_ok=" + b(c.user_ok) +
         " device_ok=" + b(c.device_ok) + " identity_ok=" + b(c.identity_ok) +
         " expires_in=" + std::to_string(c.expires_in) + "s";
}

lumerk::Result<AcceptedRendezvous, PresenceRefusal> check_rendezvous_presence(std::span<const uint8_t> value,
                                                                              const PeerIdentity& peer,
                                                                              const RendezvousPointer& pointer,
                                                                              const UtcInstant& now) {
  using Reason = PresenceRefusal::Reason;
  auto record = parse_rendezvous_record(value);
  if (!record) return lumerk::err(PresenceRefusal{Reason::Json, record.error().to_string(), {}});
  auto expires = parse_rfc3339(record->expires_at);
  if (!expires) return lumerk::err(PresenceRefusal{Reason::Expiry, std::move(expires.error()), {}});
  auto updated = parse_rfc3339(record->updated_at);
  if (!updated) return lumerk::err(PresenceRefusal{Reason::UpdatedAt, std::move(updated.error()), {}});
  const PresenceChecks checks{record->v == 1, record->user_id == peer.user_id, record->device_id == pointer.device_id,
                              record->encryption_public_key == peer.public_key, whole_seconds_between(now, *expires)};
  if (!(checks.version_ok && checks.user_ok && checks.device_ok && checks.identity_ok) || !(now < *expires))
    return lumerk::err(PresenceRefusal{Reason::Invalid, std::string(), checks});
  return AcceptedRendezvous{std::move(*record), *updated, checks.expires_in};
}

BuddyPresence choose_buddy_presence(std::span<const AcceptedRendezvous> accepted) {
  std::optional<std::size_t> latest;
  for (std::size_t i = 0; i < accepted.size(); ++i)
    if (!latest || accepted[*latest].updated_at < accepted[i].updated_at) latest = i;
  BuddyPresence out;
  out.chosen = latest;
  if (!latest) return out;
  const RendezvousRecord& record = accepted[*latest].record;
  if (record.status == presence::kInvisible) return out;
  out.status = record.status;
  out.away_message = record.away_message;
  out.idle_since = record.idle_since;
  return out;
}

}  // namespace messenger
