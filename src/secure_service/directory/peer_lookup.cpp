#include "src/secure_service/directory/peer_lookup.h"

#include <optional>
#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pointer_rows.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {

namespace {

using lumerk::err;
using Bytes = std::vector<uint8_t>;
using State = std::shared_ptr<MessengerServiceState>;

constexpr RowQueryTexts kCacheReadTexts{
    "Could not prepare peer DHT rendezvous cache lookup: ", "Could not read peer DHT rendezvous cache: ",
    "Could not read cached DHT rendezvous pointer: ", "Could not read cached DHT rendezvous pointer: "};

// The cached directory pointer of a peer: the account's user id with the
// record key, the user id alone when none is cached, or why not.
struct DirectoryPointer {
  int64_t account_user_id = 0;
  std::optional<std::string> record_key;
};

lumerk::Result<DirectoryPointer, std::string> read_directory_pointer(MessengerServiceState& state,
                                                                     int64_t peer_user_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  DirectoryPointer out{context->user_id, std::nullopt};
  auto key = peer_pointer_rows::identity_record_key(**connection, context->user_id, peer_user_id);
  if (key)
    out.record_key = std::move(*key);
  else if (!key.error().is_no_rows())
    return err(db_errors::with_prefix("Could not read peer identity-directory pointer: ", key.error()));
  return out;
}

// Steps 8 and 9 of the directory lookup: the usable entries, then the
// refresh mark, all with one time.
lumerk::Result<void, std::string> cache_directory_devices(MessengerServiceState& state, int64_t account_user_id,
                                                          int64_t peer_user_id,
                                                          const std::vector<RendezvousPointer>& pointers) {
  const std::string now = now_rfc3339();
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  for (const RendezvousPointer& p : pointers) {
    auto written = peer_pointer_rows::upsert_rendezvous(**connection, account_user_id, peer_user_id,
                                                        {p.device_id, p.device_name, p.record_key}, now);
    if (!written)
      return err(db_errors::with_prefix("Could not cache peer identity-directory device: ", written.error()));
  }
  auto marked = peer_pointer_rows::mark_identity_record(**connection, account_user_id, peer_user_id, now);
  if (!marked)
    return err(db_errors::with_prefix("Could not update peer identity-directory cache state: ", marked.error()));
  return {};
}

// Stores the directory pointer a peer's record named; every failure is
// dropped, as the lookup goes on without it.
void store_directory_pointer(MessengerServiceState& state, int64_t peer_user_id, const std::string& record_key) {
  auto context = active_secure_context(state);
  if (!context) return;
  auto connection = open_local_database(state.database_path);
  if (!connection) return;
  (void)peer_pointer_rows::upsert_identity_record(**connection, context->user_id, peer_user_id, record_key,
                                                  now_rfc3339());
}

lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> lookup_directory(std::string expected_key,
                                                                          int64_t peer_user_id, State state,
                                                                          NetworkService service) {
  lumerk::Result<uint64_t, std::string> outcome = uint64_t{0};
  auto reading_pointer = lumerk::run_blocking("peer identity-directory pointer", [state, peer_user_id] {
    return read_directory_pointer(*state, peer_user_id);
  });
  lumerk::Result<DirectoryPointer, std::string> pointer = co_await std::move(reading_pointer);
  if (!pointer) {
    outcome = err(std::move(pointer.error()));
  } else if (pointer->record_key) {
    auto reading = service.read_dht_record_value(*pointer->record_key);
    lumerk::Result<DhtRecordValue, std::string> read = co_await std::move(reading);
    lumerk::Result<PeerDirectoryDevices, std::string> devices = err(std::string());
    if (read) devices = check_peer_identity_directory(read->data, PeerIdentity{peer_user_id, expected_key});
    if (!read) {
      outcome = err(std::move(read.error()));
    } else if (!devices) {
      outcome = err(std::move(devices.error()));
    } else {
      const uint64_t entries = devices->entries;
      auto caching = lumerk::run_blocking(
          "peer identity-directory devices",
          [state, account = pointer->account_user_id, peer_user_id, pointers = std::move(devices->pointers)] {
            return cache_directory_devices(*state, account, peer_user_id, pointers);
          });
      lumerk::Result<void, std::string> cached = co_await std::move(caching);
      if (!cached)
        outcome = err(std::move(cached.error()));
      else
        outcome = entries;
    }
  }
  co_return outcome;
}

// The note on a device that gave no route, and what it tells: the read
// found this node off the network; the record was read and is expired or
// holds no value (its device is away); it was read and holds no live route
// (one a fresh pass may find replaced). A not-found answer names the key:
// the note as the log may keep it ends before the key.
struct DeviceNote {
  std::string text;
  bool offline = false;
  bool away = false;
  bool stale = false;
  std::optional<std::string> logged;
};

// One cached device: its route, or the note on it.
lumerk::Awaitable<lumerk::Result<Bytes, DeviceNote>> device_route(State state, NetworkService service,
                                                                  PeerIdentity peer, CachedRendezvousPointer pointer) {
  lumerk::Result<Bytes, DeviceNote> outcome = Bytes{};
  auto reading = service.read_dht_record_value(pointer.record_key);
  lumerk::Result<DhtRecordValue, NetworkError> read = co_await std::move(reading);
  if (!read) {
    const NetworkError& failure = read.error();
    DeviceNote note{pointer.device_name + ": " + failure.text, network_offline(failure), failure == kRecordNoValue,
                    false, std::nullopt};
    if (failure.step == kRecordOpenStep && failure.core == lumerk::LumerkAPIError::Variant::KeyNotFound)
      note.logged = pointer.device_name + ": " + std::string(failure.step) + "Key not found";
    outcome = err(std::move(note));
  } else {
    RouteCheck check = check_rendezvous_route(read->data, peer, pointer, utc_now());
    if (check.directory_record_key) {
      auto storing =
          lumerk::run_blocking("peer identity-directory pointer",
                               [state, user_id = peer.user_id, key = std::move(*check.directory_record_key)] {
                                 store_directory_pointer(*state, user_id, key);
                               });
      co_await std::move(storing);
    }
    if (check.route) {
      outcome = std::move(*check.route);
    } else {
      outcome = err(DeviceNote{std::move(check.route.error()), false, check.dead == RouteCheck::Dead::expired,
                               check.dead != RouteCheck::Dead::no, std::nullopt});
    }
  }
  co_return outcome;
}

// A pass's outcome, and whether a device's record was read and held no
// live route (an offline record, an expired one): one a fresh pass may find
// replaced.
struct RoutesPass {
  lumerk::Result<PeerRendezvousRoutes, RouteFailure> outcome = PeerRendezvousRoutes{};
  bool stale = false;
};

lumerk::Awaitable<RoutesPass> lookup_routes_pass(State state, NetworkService service, int64_t peer_user_id,
                                                 std::string pinned_key) {
  RoutesPass pass;
  {
    auto refreshing = lookup_directory(pinned_key, peer_user_id, state, service);
    lumerk::Result<uint64_t, std::string> refreshed = co_await std::move(refreshing);
    (void)refreshed;
  }
  auto reading_cache = lumerk::run_blocking(
      "peer rendezvous cache", [state, peer_user_id] { return cached_peer_rendezvous(*state, peer_user_id); });
  lumerk::Result<std::vector<CachedRendezvousPointer>, std::string> cached = co_await std::move(reading_cache);
  if (!cached) {
    pass.outcome = err(RouteFailure(std::move(cached.error())));
  } else if (cached->empty()) {
    pass.outcome = err(RouteFailure(std::string(kNoCachedRendezvous), LookupKind::other, true));
  } else {
    const PeerIdentity peer{peer_user_id, std::move(pinned_key)};
    PeerRendezvousRoutes found;
    std::string notes;
    std::optional<std::string> logged;
    bool offline = false;
    bool away = false;
    for (CachedRendezvousPointer& pointer : *cached) {
      auto trying = device_route(state, service, peer, std::move(pointer));
      lumerk::Result<Bytes, DeviceNote> route = co_await std::move(trying);
      if (route) {
        found.routes.push_back(std::move(*route));
        ++found.records_used;
      } else {
        pass.stale = pass.stale || route.error().stale;
        offline = offline || route.error().offline;
        away = away || route.error().away;
        if (!notes.empty()) notes += "; ";
        if (route.error().logged && !logged)
          logged = std::string(kRendezvousLookupFailed) + notes + *route.error().logged;
        notes += route.error().text;
      }
    }
    if (found.routes.empty()) {
      RouteFailure failure(std::string(kRendezvousLookupFailed) + notes,
                           offline ? LookupKind::offline : LookupKind::unreached, away);
      failure.logged = std::move(logged);
      pass.outcome = err(std::move(failure));
    } else {
      set_route_discovery_source(*state, kDhtRouteDiscoverySource);
      pass.outcome = std::move(found);
    }
  }
  co_return pass;
}

// A record read just after its device came back can still be the one it
// wrote before (its offline record), and that record may name a directory
// that lists the device's current record: when no route was found and a
// record held no live route, the whole lookup runs once more, freshly, and
// its outcome stands.
lumerk::Awaitable<lumerk::Result<PeerRendezvousRoutes, RouteFailure>> lookup_routes(State state, NetworkService service,
                                                                                    int64_t peer_user_id,
                                                                                    std::string pinned_key) {
  auto first = lookup_routes_pass(state, service, peer_user_id, pinned_key);
  RoutesPass pass = co_await std::move(first);
  if (!pass.outcome && pass.stale) {
    auto again = lookup_routes_pass(state, service, peer_user_id, pinned_key);
    pass = co_await std::move(again);
  }
  co_return std::move(pass.outcome);
}

}  // namespace

lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> lookup_peer_identity_directory(
    std::string expected_key, int64_t peer_user_id, std::shared_ptr<MessengerServiceState> state,
    NetworkService service) {
  return lookup_directory(std::move(expected_key), peer_user_id, std::move(state), std::move(service));
}

lumerk::Result<std::vector<CachedRendezvousPointer>, std::string> cached_peer_rendezvous(MessengerServiceState& state,
                                                                                         int64_t peer_user_id) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto read = peer_pointer_rows::devices(**connection, context->user_id, peer_user_id, kCacheReadTexts);
  if (!read) return err(std::move(read.error()));
  std::vector<CachedRendezvousPointer> rows;
  for (peer_pointer_rows::DevicePointer& d : *read)
    rows.push_back(CachedRendezvousPointer{std::move(d.device_id), std::move(d.device_name), std::move(d.record_key)});
  return rows;
}

lumerk::Result<void, std::string> cache_peer_rendezvous_pointer(MessengerServiceState& state, int64_t member_user_id,
                                                                std::span<const GroupDevicePointer> devices) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  const std::string now = now_rfc3339();
  for (const GroupDevicePointer& d : devices) {
    const std::string_view device_id = trim_white_space(d.device_id);
    const std::string_view record_key = trim_white_space(d.record_key);
    if (device_id.empty() || record_key.empty() || record_key.size() > kMaxRecordKeyBytes) continue;
    auto written =
        peer_pointer_rows::upsert_group_device(**connection, context->user_id, member_user_id,
                                               {std::string(device_id), d.device_name, std::string(record_key)}, now);
    if (!written)
      return err(db_errors::with_prefix("Could not cache peer Lumerk DHT rendezvous pointer: ", written.error()));
  }
  return {};
}

lumerk::Awaitable<lumerk::Result<PeerRendezvousRoutes, RouteFailure>> lookup_peer_rendezvous(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t peer_user_id,
    std::string pinned_key) {
  return lookup_routes(std::move(state), std::move(service), peer_user_id, std::move(pinned_key));
}

std::string_view stored_lookup_kind(LookupKind kind) {
  switch (kind) {
    case LookupKind::unreached: return "unreached";
    case LookupKind::offline: return "offline";
    case LookupKind::other: break;
  }
  return "";
}

LookupKind lookup_kind_from_stored(std::string_view stored) {
  if (stored == "unreached") return LookupKind::unreached;
  if (stored == "offline") return LookupKind::offline;
  return LookupKind::other;
}

RouteFailure behind(std::string_view step, RouteFailure failure) {
  failure.text.insert(0, step);
  if (failure.logged) failure.logged->insert(0, step);
  failure.lead += step.size();
  return failure;
}

std::string lookup_failure_sentence(const RouteFailure& failure) {
  const std::string before = failure.text.substr(0, failure.lead) + std::string(kRendezvousLookupFailed);
  switch (failure.kind) {
    case LookupKind::offline: return before + std::string(kNotConnected) + "Try again" + std::string(kOnceOnline);
    case LookupKind::unreached:
      return before + "none of this person's devices can be reached on the network now. Try again in a minute.";
    case LookupKind::other: break;
  }
  return failure.text;
}

}  // namespace messenger
