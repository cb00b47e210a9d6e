// How this device finds a peer's devices: the peer identity's directory,
// copied into the device-pointer cache, and the lookup that reads every
// cached device record of the peer and keeps the private routes of those
// that are live now; beside them the cache's reader and the group manifest's
// writer of device pointers.
//
// Nothing is kept in memory between calls: every lookup pays one forced
// directory read and one forced read per cached device again (twice where
// no device had a live route). Each database
// statement stands alone on its own connection (busy time-out 5000 ms), so
// overlapping lookups and cache writes serialise in SQLite and the last
// writer of a row wins. Cache rows are never deleted. No lock is held across
// a network read; the database is reached on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The discovery source the lookup records after it found a route.
inline constexpr std::string_view kDhtRouteDiscoverySource = "LUMERK DHT";
inline constexpr std::string_view kNoCachedRendezvous =
    "No cached Lumerk DHT rendezvous pointer is available for this peer yet.";
inline constexpr std::string_view kRendezvousLookupFailed = "Peer DHT rendezvous lookup failed: ";
// What a person is told while the node is off the network, before what to
// do, and when to do it.
inline constexpr std::string_view kNotConnected = "Lumerk is not connected to the network. ";
inline constexpr std::string_view kOnceOnline =
    " once the buddy list's footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\".";

// What a failed look-up of a peer's devices told: nothing (it did not come
// to the devices: the cache's or the session's failure, or some later
// step's), that the devices were read and none gave a route, or that their
// reads found this node off the network (no node, or the core offline).
enum class LookupKind : uint8_t { other, unreached, offline };

// A failure on the way to a peer's devices: its text, as it is logged and
// stored, and what the look-up told beside it. With the devices read, the
// text is "Peer DHT rendezvous lookup failed: " and their notes, after
// `lead` characters of the caller's own prefix (behind()). `peer_away`: the
// peer is known to be off the network (no device of it cached, or a device's
// record read whole and expired or holding no value). A failure of any
// other step has neither. `logged`, when set, is the text as the log may
// keep it: cut after the first device's not-found answer, which names the
// key it did not find. The text alone converts to a std::string, for the
// callers that only pass it on.
struct RouteFailure {
  std::string text;
  LookupKind kind = LookupKind::other;
  bool peer_away = false;
  std::size_t lead = 0;
  std::optional<std::string> logged;

  RouteFailure() = default;
  RouteFailure(std::string failure) : text(std::move(failure)) {}  // NOLINT: a failure of another step
  RouteFailure(const char* failure) : text(failure) {}             // NOLINT
  RouteFailure(std::string failure, LookupKind k, bool away) : text(std::move(failure)), kind(k), peer_away(away) {}

  operator std::string() const& { return text; }         // NOLINT: the text, for the callers that only pass it on
  operator std::string() && { return std::move(text); }  // NOLINT
  friend bool operator==(const RouteFailure& f, std::string_view text) { return f.text == text; }
  friend std::ostream& operator<<(std::ostream& out, const RouteFailure& f) { return out << f.text; }
};

// The kind as a row keeps it beside the failure's text ("", "unreached",
// "offline"), and back; a text it does not know reads as other.
std::string_view stored_lookup_kind(LookupKind kind);
LookupKind lookup_kind_from_stored(std::string_view stored);
// The kind's name ("other" for none), for messages.
inline std::ostream& operator<<(std::ostream& out, LookupKind kind) {
  const std::string_view name = stored_lookup_kind(kind);
  return out << (name.empty() ? std::string_view("other") : name);
}

// `failure` with `step` before its text, kept before the sentence.
RouteFailure behind(std::string_view step, RouteFailure failure);

// What a person is told of `failure`: with the devices read, the text
// before the look-up's kept, then "Peer DHT rendezvous lookup failed: " and
// one plain sentence in place of the devices' notes (that this node is not
// connected, or that none of the devices can be reached); any other
// failure's text as it is. Writes nothing to the log.
std::string lookup_failure_sentence(const RouteFailure& failure);

// One cached device of a peer as the lookup reads it.
using CachedRendezvousPointer = RendezvousPointer;

// The live routes of a peer's devices, in cache order; never empty.
struct PeerRendezvousRoutes {
  std::vector<std::vector<uint8_t>> routes;
  uint64_t records_used = 0;
};

// Reads the peer's identity directory from the record its cached pointer
// names, checks it against `expected_key` (the key text the caller trusts
// for the peer) and caches its usable device entries. The number of the
// directory's entries, those passed over included; 0 without reading
// anything when no pointer is cached for the peer. Fails with the session's,
// the database's, the DHT read's or the directory check's text, or with
// "Could not read peer identity-directory pointer: ", "Could not cache peer
// identity-directory device: " or "Could not update peer identity-directory
// cache state: " and the cause; rows written before a failure stay.
lumerk::Awaitable<lumerk::Result<uint64_t, std::string>> lookup_peer_identity_directory(
    std::string expected_key, int64_t peer_user_id, std::shared_ptr<MessengerServiceState> state,
    NetworkService service);

// Every cached device pointer of the peer for the signed-in account, the
// latest written first. Blocking.
lumerk::Result<std::vector<CachedRendezvousPointer>, std::string> cached_peer_rendezvous(MessengerServiceState& state,
                                                                                         int64_t peer_user_id);

// Writes the device pointers of a validated group manifest's member into
// the cache, all with one time: ids and keys trimmed, blank ids and keys
// of 0 or more than 512 bytes passed over; a rewrite keeps `first_seen_at`,
// empties `app_version` and clears `last_seen_at`. Stops at the first
// failed write with "Could not cache peer Lumerk DHT rendezvous pointer: "
// and the cause, the rows before it written. Blocking.
lumerk::Result<void, std::string> cache_peer_rendezvous_pointer(MessengerServiceState& state, int64_t member_user_id,
                                                                std::span<const GroupDevicePointer> devices);

// The private routes of the peer's live devices: refreshes the cache from
// the peer's directory (its outcome dropped), then reads each cached
// device's record in turn and keeps its route when the record is the
// peer's, carries `pinned_key`, and is live with a usable route, storing the
// directory pointer each record names. When no device gave a route and a
// record read held none live (an offline or expired record), all of that
// runs once more, freshly, and the second outcome stands. Records "LUMERK
// DHT" as the route discovery source on success; fails with the cache's
// texts, "No cached Lumerk DHT rendezvous pointer is available for this peer
// yet." (the peer away) or "Peer DHT rendezvous lookup failed: " and every
// device's note joined by "; " (the devices unreached, or this node
// offline when a read said so; the peer away when a record expired or held
// no value).
lumerk::Awaitable<lumerk::Result<PeerRendezvousRoutes, RouteFailure>> lookup_peer_rendezvous(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, int64_t peer_user_id, std::string pinned_key);

}  // namespace messenger
