#include "src/secure_service/contacts/roster.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lumerk_tools/async_keyed_cache.h"
#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/spawn.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/buddy_management.h"
#include "src/secure_service/directory/peer_lookup.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/contact_rows.h"
#include "src/secure_service/store/error_texts.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/peer_pointer_rows.h"
#include "src/secure_service/store/queries.h"
#include "src/secure_service/store/row_query.h"

namespace messenger {
namespace {

// One finished read and when it ended (the process's steady clock, ns).
template <class T>
struct TimedRead {
  int64_t ended_ns = 0;
  T outcome;
};

using DirectoryRead = lumerk::Result<uint64_t, std::string>;
using RecordRead = lumerk::Result<DhtRecordValue, std::string>;

// Sized well past any buddy list: a buddy costs one directory entry and
// one record entry per device.
constexpr std::size_t kRosterReadEntries = 1024;

struct RosterReads {
  // By account, peer and the key the peer is trusted under.
  lumerk::AsyncKeyedCache<std::string, TimedRead<DirectoryRead>> directories{kRosterReadEntries};
  // By record key text.
  lumerk::AsyncKeyedCache<std::string, TimedRead<RecordRead>> records{kRosterReadEntries};
};

using lumerk::err;
using State = std::shared_ptr<MessengerServiceState>;
using Json = nlohmann::json;

constexpr RowQueryTexts kBuddyReadTexts{kPrepareContactListFailed, kReadContactsFailed, kReadContactFailed,
                                        kReadContactFailed};

using RosterBuddy = contact_rows::RosterBuddy;

struct BuddyRows {
  int64_t account_user_id = 0;
  std::vector<RosterBuddy> buddies;
};

// The clock and the line writer of one call. A line carries what peers
// published (device names, statuses, errors about their records), so its
// control characters are escaped: one write is always one whole line.
struct Diagnostics {
  std::function<UtcInstant()> clock;
  std::function<void(std::string_view)> writer;
  // How old a finished shared read the call takes.
  std::chrono::milliseconds shared_reads_for;

  UtcInstant now() const { return clock(); }
  void write(std::string_view line) const { writer(escape_control_characters(line)); }
};

// The context, then every unblocked buddy in list order; the
// connection is closed when this returns.
lumerk::Result<BuddyRows, std::string> read_buddy_rows(MessengerServiceState& state) {
  auto context = active_secure_context(state);
  if (!context) return err(std::move(context.error()));
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto read = contact_rows::unblocked_buddies(**connection, context->user_id, kBuddyReadTexts);
  if (!read) return err(std::move(read.error()));
  return BuddyRows{context->user_id, std::move(*read)};
}

// A valid record's writes on one connection: the device's sighting and,
// when the record names a keepable one, its directory key, committed
// together so that a valid device costs one durable commit. Either
// statement may fail alone without undoing the other. The words of the
// sighting's failure line (its own or the commit's), or none; the key's
// failures are dropped, and nothing is written when the database does not
// open.
std::optional<std::string> record_valid_sighting(MessengerServiceState& state, int64_t account_user_id,
                                                 int64_t peer_user_id, const std::string& device_id,
                                                 const std::string& now_text, const std::string& directory_key) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return std::nullopt;
  Connection& c = **connection;
  const bool keep_key = is_keepable_record_key(directory_key);
  std::optional<Transaction> both;
  if (keep_key) {
    auto begun = begin_deferred_transaction(c);
    if (begun) both.emplace(std::move(*begun));
  }
  auto marked = peer_pointer_rows::mark_device_seen(c, account_user_id, peer_user_id, device_id, now_text);
  if (keep_key)
    (void)peer_pointer_rows::upsert_identity_record(c, account_user_id, peer_user_id, directory_key, now_text);
  DbResult<void> committed;
  if (both) committed = commit_transaction(std::move(*both));
  std::optional<std::string> failure;
  if (!marked)
    failure = " last-seen-update=failed error=" + marked.error().to_string();
  else if (!committed)
    failure = " last-seen-update=failed error=" + committed.error().to_string();
  return failure;
}

// The newest sighting of any of the buddy's devices, for the grace rule.
lumerk::Result<std::optional<std::string>, std::string> read_last_seen(MessengerServiceState& state,
                                                                       int64_t account_user_id, int64_t peer_user_id) {
  auto connection = open_local_database(state.database_path);
  if (!connection) return err(std::move(connection.error()));
  auto seen = peer_pointer_rows::last_seen(**connection, account_user_id, peer_user_id);
  if (!seen) return err(db_errors::with_prefix(kReadPresenceObservationFailed, seen.error()));
  return std::move(*seen);
}

// The reads of one service state, made by its first call and dropped once
// the state is gone. The table is made once and never destroyed: a call
// may still run while the program's static objects go.
std::shared_ptr<RosterReads> roster_reads(const State& state) {
  struct Slot {
    std::weak_ptr<MessengerServiceState> state;
    std::shared_ptr<RosterReads> reads;
  };
  static std::mutex mutex;
  static auto* const table = new std::map<const MessengerServiceState*, Slot>();
  std::lock_guard lock(mutex);
  std::erase_if(*table, [](const auto& entry) { return entry.second.state.expired(); });
  Slot& slot = (*table)[state.get()];
  if (!slot.reads) slot = Slot{state, std::make_shared<RosterReads>()};
  return slot.reads;
}

// A caller arriving while another reads the same key waits for that read
// under the key's lock and takes its outcome, whatever it is. Later, a
// success answers until `share` after its end; a failure answers
// nobody who asked after it ended (a buddy whose records were not there
// yet is asked again at the next poll). Otherwise `read()`'s outcome, kept
// for the next callers.
template <class T, class Read>
lumerk::Awaitable<T> shared_read(std::shared_ptr<RosterReads> reads,
                                 lumerk::AsyncKeyedCache<std::string, TimedRead<T>> RosterReads::*cache,
                                 std::string key, std::chrono::milliseconds share, Read read) {
  const int64_t asked_ns = lumerk::clock_source().steady_ns();
  auto locking = ((*reads).*cache).lock_key(std::move(key));
  auto entry = co_await std::move(locking);
  const int64_t share_ns = std::chrono::nanoseconds(share).count();
  if (std::optional<TimedRead<T>> kept = entry.get();
      kept &&
      (kept->ended_ns > asked_ns || (kept->outcome && lumerk::clock_source().steady_ns() - kept->ended_ns < share_ns)))
    co_return std::move(kept->outcome);
  auto reading = read();
  T outcome = co_await std::move(reading);
  entry.insert(TimedRead<T>{lumerk::clock_source().steady_ns(), outcome});
  co_return outcome;
}

std::string millis_text(const UtcInstant& at) {
  return format_rfc3339_utc_millis(at.seconds * 1'000'000 + static_cast<int64_t>(at.micros));
}

// The entry of one buddy, or the text that ends the whole call.
lumerk::Awaitable<lumerk::Result<Json, std::string>> buddy_entry(State state, NetworkService service, Diagnostics log,
                                                                 int64_t account_user_id, RosterBuddy buddy) {
  const std::string peer = "[Presence] peer=" + std::to_string(buddy.peer_user_id);
  lumerk::Result<Json, std::string> outcome = Json::object();

  const std::shared_ptr<RosterReads> reads = roster_reads(state);
  {
    auto refreshing =
        shared_read(reads, &RosterReads::directories,
                    std::to_string(account_user_id) + " " + std::to_string(buddy.peer_user_id) + " " + buddy.public_key,
                    log.shared_reads_for, [key = buddy.public_key, id = buddy.peer_user_id, state, service] {
                      return lookup_peer_identity_directory(key, id, state, service);
                    });
    DirectoryRead refreshed = co_await std::move(refreshing);
    if (refreshed)
      log.write(peer + " identity-directory=ok devices=" + std::to_string(*refreshed));
    else
      log.write(peer + " identity-directory=failed error=" + refreshed.error());
  }

  auto reading_cache = lumerk::run_blocking(
      "roster rendezvous cache", [state, id = buddy.peer_user_id] { return cached_peer_rendezvous(*state, id); });
  lumerk::Result<std::vector<RendezvousPointer>, std::string> cached = co_await std::move(reading_cache);
  std::vector<RendezvousPointer> pointers;
  if (cached) {
    pointers = std::move(*cached);
    log.write(peer + " rendezvous-pointers=" + std::to_string(pointers.size()));
  } else {
    log.write(peer + " rendezvous-cache=failed error=" + cached.error());
  }

  const PeerIdentity identity{buddy.peer_user_id, buddy.public_key};
  std::vector<AcceptedRendezvous> accepted;
  std::vector<const RendezvousPointer*> accepted_pointers;
  for (const RendezvousPointer& pointer : pointers) {
    const std::string device = peer + " device=" + pointer.device_name;
    auto reading = shared_read(reads, &RosterReads::records, pointer.record_key, log.shared_reads_for,
                               [service, key = pointer.record_key] { return service.read_dht_record_value(key); });
    RecordRead read = co_await std::move(reading);
    if (!read) {
      log.write(device + " rendezvous-read=failed error=" + read.error());
      continue;
    }
    const UtcInstant now = log.now();
    lumerk::Result<AcceptedRendezvous, PresenceRefusal> checked =
        check_rendezvous_presence(read->data, identity, pointer, now);
    if (!checked) {
      log.write(device + presence_refusal_text(checked.error()));
      continue;
    }
    auto sighting = lumerk::run_blocking(
        "roster device sighting",
        [state, account_user_id, id = buddy.peer_user_id, device_id = pointer.device_id,
         now_text = format_rfc3339_utc(now.seconds), key = checked->record.identity_directory_record_key] {
          return record_valid_sighting(*state, account_user_id, id, device_id, now_text, key);
        });
    std::optional<std::string> sighting_failure = co_await std::move(sighting);
    if (sighting_failure) log.write(device + *sighting_failure);
    accepted.push_back(std::move(*checked));
    accepted_pointers.push_back(&pointer);
  }

  const BuddyPresence presence = choose_buddy_presence(accepted);
  std::string status = presence.status;
  std::string device_id;
  std::string updated_at;
  bool stale = false;
  if (presence.chosen) {
    const AcceptedRendezvous& chosen = accepted[*presence.chosen];
    const RendezvousPointer& pointer = *accepted_pointers[*presence.chosen];
    device_id = pointer.device_id;
    updated_at = millis_text(chosen.updated_at);
    log.write(peer + " device=" + pointer.device_name + " rendezvous=selected status=" + status +
              " expires_in=" + std::to_string(chosen.expires_in) + "s");
  } else {
    auto reading_seen = lumerk::run_blocking("roster last sighting", [state, account_user_id, id = buddy.peer_user_id] {
      return read_last_seen(*state, account_user_id, id);
    });
    lumerk::Result<std::optional<std::string>, std::string> seen = co_await std::move(reading_seen);
    if (!seen) {
      outcome = err(std::move(seen.error()));
    } else {
      std::optional<int64_t> age;
      if (*seen) {
        auto at = parse_rfc3339(**seen);
        if (at) age = whole_seconds_between(*at, log.now());
      }
      if (age && *age <= kLastSeenGraceSeconds) {
        stale = true;
        log.write(peer + " result=stale reason=last-seen-grace age=" + std::to_string(*age < 0 ? 0 : *age) +
                  "s grace=" + std::to_string(kLastSeenGraceSeconds) + "s");
      } else {
        log.write(peer + " result=offline reason=no-valid-rendezvous last-seen-age=" +
                  (age ? "Some(" + std::to_string(*age) + ")" : std::string("None")));
      }
    }
  }

  if (outcome) {
    std::optional<int64_t> idle;
    if (status != presence::kOffline) idle = idle_minutes(presence.idle_since, log.now());
    auto counting = lumerk::run_blocking("roster unread count",
                                         [state, id = buddy.peer_user_id] { return unread_count(*state, "dm", id); });
    const int64_t unread = co_await std::move(counting);
    Json entry = Json::object();
    entry["id"] = buddy.peer_user_id;
    entry["username"] = buddy.username;
    entry["alias"] = buddy.alias;
    entry["category"] = trim_white_space(buddy.category).empty() ? std::string(kDefaultCategory) : buddy.category;
    entry["status"] = status;
    entry["presenceDeviceId"] = device_id;
    entry["presenceUpdatedAt"] = updated_at;
    entry["presenceStale"] = stale;
    entry["awayMessage"] = presence.away_message;
    entry["idleMinutes"] = idle ? Json(*idle) : Json(nullptr);
    entry["unread"] = unread;
    entry["muted"] = buddy.muted;
    outcome = std::move(entry);
  }
  co_return outcome;
}

lumerk::Awaitable<lumerk::Result<Json, std::string>> roster_run(State state, NetworkService service, Diagnostics log) {
  lumerk::Result<Json, std::string> outcome = Json::object();
  auto reading = lumerk::run_blocking("roster buddies", [state] { return read_buddy_rows(*state); });
  lumerk::Result<BuddyRows, std::string> rows = co_await std::move(reading);
  if (!rows) {
    outcome = err(std::move(rows.error()));
  } else {
    Json users = Json::array();
    for (RosterBuddy& buddy : rows->buddies) {
      auto building = buddy_entry(state, service, log, rows->account_user_id, std::move(buddy));
      lumerk::Result<Json, std::string> entry = co_await std::move(building);
      if (!entry) {
        outcome = err(std::move(entry.error()));
        break;
      }
      users.push_back(std::move(*entry));
    }
    if (outcome) outcome = Json{{"ok", true}, {"users", std::move(users)}};
  }
  co_return outcome;
}

}  // namespace

lumerk::Awaitable<lumerk::Result<nlohmann::json, std::string>> roster_with_presence(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, RosterOptions options) {
  Diagnostics log{
      options.clock ? std::move(options.clock) : std::function<UtcInstant()>(utc_now),
      options.diagnostic ? std::move(options.diagnostic) : std::function<void(std::string_view)>(write_error_line),
      options.shared_reads_for};
  return roster_run(std::move(state), std::move(service), std::move(log));
}

std::optional<int64_t> idle_minutes(std::string_view idle_since, const UtcInstant& now) {
  if (idle_since.empty()) return std::nullopt;
  auto since = parse_rfc3339(idle_since);
  if (!since) return std::nullopt;
  const int64_t minutes = whole_seconds_between(*since, now) / 60;
  return minutes < 0 ? 0 : minutes;
}

}  // namespace messenger
