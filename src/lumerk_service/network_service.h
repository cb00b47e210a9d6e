// The messenger's one handle on this device's node of the Lumerk network.
// A `NetworkService` is a small value copied freely: every copy shares the
// same six members, so what one copy stores (the node, the metrics, the
// stop flag) every other copy sees. Every messenger operation that reaches
// the network goes through it: `network_ready_check` hands out the node's
// API, `current_route_blob` this device's private-route blob, and what was
// done is counted in the shared `NetworkMetrics`.
//
// Lock order: `node`, then `metrics`. Both are blocking mutexes held only
// to copy or replace fields, never across an await or a call into the
// core; the one nested section (`on_private_route_allocated`) takes them
// in that order, and nothing takes `node` while holding `metrics`. The
// callbacks are always called after both locks are released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumerk_core/lumerk_api/lumerk_api.h"
#include "lumerk_core/lumerk_api/update.h"
#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_api/config.h"
#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/wait_queue.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

// The shell's three callbacks: shared, thread-safe, called from any runtime
// thread (also at once), each with an owned argument.
using StatusTextCallback = std::shared_ptr<const std::function<void(std::string)>>;
using IncomingMessageCallback = std::shared_ptr<const std::function<void(std::vector<uint8_t>)>>;
using RouteRegistrationCallback = std::shared_ptr<const std::function<void(std::vector<uint8_t>)>>;

// The running node, held by the service from its attach until its stop.
struct NodeHandle {
  // This device's current private route exactly as the core exported it;
  // absent until a route is allocated.
  std::optional<std::vector<uint8_t>> route_blob;
  lumerk::LumerkAPI api;
  std::optional<lumerk::RouteId> route_id;
};

// The one state of the network that the tray's first line, the buddy
// list's footer, the Security pane and the invite box all show. The
// network task sets it together with the status text.
enum class NetworkPhase : uint8_t {
  // The task is starting the node.
  starting,
  // The node could not start, or waits for a Secret Service: the metrics'
  // startup_error says why.
  blocked,
  // Attaching, or attached and looking for the network.
  connecting,
  // Looked for the network for kNetworkUnreachableAfter without reaching it.
  unreachable,
  // The network is reached; the private route is not (yet) allocated.
  online,
  // The private route is active.
  ready,
  stopping,
};

// What the service reports to the diagnostics view. Counters only grow;
// time texts are now_rfc3339_millis texts, digests sha256_hex texts; the
// optional values are absent until first set. The fields are in the order
// of the keys of network_status_json.
struct NetworkMetrics {
  std::string status;
  // Not in the JSON: the state `status` shows.
  NetworkPhase phase = NetworkPhase::starting;
  bool public_internet_ready = false;
  bool private_route_active = false;
  // The first 16 hex digits of the route blob's SHA-256.
  std::optional<std::string> private_route_fingerprint;
  uint64_t tx_app_messages = 0;
  uint64_t rx_app_messages = 0;
  uint64_t tx_failures = 0;
  std::optional<std::string> last_tx_at;
  std::optional<uint64_t> last_tx_bytes;
  std::optional<std::string> last_tx_payload_sha256;
  std::optional<std::string> last_tx_route_sha256;
  std::optional<std::string> last_rx_at;
  std::optional<uint64_t> last_rx_bytes;
  std::optional<std::string> last_rx_payload_sha256;
  uint64_t dht_reads = 0;
  uint64_t dht_writes = 0;
  uint64_t dht_failures = 0;
  std::optional<std::string> last_dht_read_at;
  std::optional<std::string> last_dht_write_at;
  std::optional<std::string> last_dht_record_key;
  std::optional<std::string> last_dht_writer;
  std::optional<std::string> last_dht_value_sha256;
  std::optional<uint16_t> listener_port;
  std::optional<std::string> startup_error;
  // Not in the JSON: since when the node has been looking for the network
  // (from its attach, or from losing it) without reaching it; absent while
  // it is reached and before it attaches.
  std::optional<lumerk::TimerClock::time_point> unreached_since;

  bool operator==(const NetworkMetrics&) const = default;
};

// What the windows say of the network while this device cannot yet reach
// its contacts privately; none once its private route is active.
inline constexpr std::string_view kNetworkStarting = "Lumerk: starting\u2026";
inline constexpr std::string_view kNetworkConnecting = "Connecting to Lumerk\u2026";
inline constexpr std::string_view kNetworkUnreachable = "Lumerk unreachable: no bootstrap node answered";
inline constexpr std::string_view kNetworkOnline = "Lumerk: online \u2022 allocating private route\u2026";
inline constexpr std::string_view kNetworkStopping = "Lumerk: stopping\u2026";
// How long the node may look for the network before it counts as unreachable.
inline constexpr std::chrono::seconds kNetworkUnreachableAfter{60};

// One reading of the network's state, taken at once: the phase, the status
// text shown with it (the tray's first line and the Security pane's
// "Lumerk state"), why the node cannot start, and whether the private
// route is active.
struct NetworkState {
  NetworkPhase phase = NetworkPhase::starting;
  std::string status;
  std::optional<std::string> startup_error;
  bool private_route_active = false;
};

// The state `metrics` hold; stopping once the stop has begun, online while
// the route the ready state had is gone.
NetworkState network_state_of(const NetworkMetrics& metrics, bool stopping);

// The buddy list's footer line for `state`: none with the private route
// active (the page then shows its secure label), else the state's words.
std::optional<std::string> network_state_line(const NetworkState& state);

// The JSON object of a snapshot: the 24 keys in field order ("status",
// "publicInternetReady", ... "startupError"), absent values as null.
nlohmann::ordered_json network_status_json(const NetworkMetrics& metrics);

// The network core's start-up entry: the update callback and the
// configuration in, the started API out.
using CoreStartFunction = std::function<lumerk::Awaitable<lumerk::APIResult<lumerk::LumerkAPI>>(lumerk::UpdateCallback,
                                                                                                lumerk::LumerkConfig)>;

// The core's own start-up (api_startup).
CoreStartFunction default_core_start();

// How the service starts its node: the core's start function and the range
// of listener ports searched, lowest first.
struct NetworkServiceOptions {
  CoreStartFunction start_core = default_core_start();
  // The node keeps its secrets in the session's Secret Service: while this
  // probe (blocking) gives a text, the start waits, shows the text as the
  // status and probes again, first after a second, then twice as long each
  // time up to kSecretServiceWaitMaxMs. Empty: the node starts at once.
  std::function<std::optional<std::string>()> secret_service_missing;
  uint16_t first_port = 5151;
  uint16_t last_port = 5250;
  // How long the node may look for the network before it counts as
  // unreachable (tests shorten it).
  std::chrono::milliseconds unreachable_after = kNetworkUnreachableAfter;
};

inline constexpr uint32_t kSecretServiceWaitFirstMs = 1'000;
inline constexpr uint32_t kSecretServiceWaitMaxMs = 16'000;

inline constexpr std::string_view kNetworkNotReady = "Lumerk is not ready.";

// The prefixes of the steps whose refusals a person is told of in their
// own words: the text of such a failure is the prefix, then the core's.
inline constexpr std::string_view kRecordKeyInvalidStep = "Peer Lumerk DHT record key is invalid: ";
inline constexpr std::string_view kRecordOpenStep = "Could not open peer Lumerk DHT rendezvous record: ";
inline constexpr std::string_view kRecordReadStep = "Could not read peer Lumerk DHT rendezvous value: ";
inline constexpr std::string_view kOwnRecordOpenStep = "Could not open this device's Lumerk DHT rendezvous record: ";
inline constexpr std::string_view kDeliveryStep = "Lumerk delivery failed: ";
// A peer record read whole that holds no value: the service's own failure.
inline constexpr std::string_view kRecordNoValue = "Peer Lumerk DHT rendezvous record has no published value.";

// A failed network operation: the text it is shown and logged with and,
// where the network core refused one of its steps, the core's kind and the
// prefix of that step (its text is the prefix, then the core's). Without a
// node the kind is NotInitialized and there is no step; a failure of the
// service's own has neither. The text alone converts to a std::string, for
// the callers that only pass it on.
struct NetworkError {
  std::string text;
  std::optional<lumerk::LumerkAPIError::Variant> core;
  std::string_view step;

  NetworkError() = default;
  NetworkError(std::string failure) : text(std::move(failure)) {}  // NOLINT: a failure of the service's own
  NetworkError(const char* failure) : text(failure) {}             // NOLINT
  NetworkError(std::string_view at, const lumerk::LumerkAPIError& refusal)
      : text(std::string(at) + refusal.to_string()), core(refusal.variant()), step(at) {}

  operator std::string() const& { return text; }         // NOLINT: the text, for the callers that only show it
  operator std::string() && { return std::move(text); }  // NOLINT
  friend bool operator==(const NetworkError& e, std::string_view text) { return e.text == text; }
  friend std::ostream& operator<<(std::ostream& out, const NetworkError& e) { return out << e.text; }
};

// The service has no node, or the core refused a record's open or read
// because this node is off the network (its TryAgain there: an open or read
// of a record not held here, while offline).
bool network_offline(const NetworkError& error);

// The largest app message and DHT value the messenger hands the core.
inline constexpr std::size_t kMaxNetworkPayload = 32768;

// What read_dht_record_value gives: the value's bytes and its writer's
// `PublicKey` text.
struct DhtRecordValue {
  std::vector<uint8_t> data;
  std::string writer;
};

// What publish_own_dht_record gives: the `RecordKey` text and the owner
// `KeyPair` text (it holds the owner's secret key).
struct OwnedRecordTexts {
  std::string record_key;
  std::string owner_keypair;
};

// Step one of every record read: `text` trimmed of white space and read as
// a `RecordKey`, or "Peer Lumerk DHT record key is invalid: " and the
// reader's text. Reads outside input; touches nothing else.
lumerk::Result<lumerk::RecordKey, NetworkError> peer_record_key_from_text(std::string_view text);

// One asynchronous lock per DHT record key, shared by every copy of a
// service (network_operations.cpp).
struct DhtRecordLocks;
std::shared_ptr<DhtRecordLocks> make_dht_record_locks();

// Whether the network task is starting the node (from the core's start on,
// until the task ends). A stop that finds no node to take waits until it
// has ended: the task shuts down a node it made after the stop itself, and
// the program must not end before.
class StartTaskState {
 public:
  // Before the core's start: false when the stop has come (checked under
  // the state's lock, which the stop's wait takes after setting the flag).
  bool begin_unless_stopped(const std::atomic<bool>& stopping);
  void end();
  // Returns once no start is under way (at once when none began).
  lumerk::Awaitable<void> ended();

 private:
  std::mutex mutex_;  // a leaf
  lumerk::WaitQueue<> waiters_{mutex_};
  bool running_ = false;
};

struct NetworkService {
  std::shared_ptr<Cell<std::optional<NodeHandle>>> node;
  // Set once, by the stop; never cleared.
  std::shared_ptr<std::atomic<bool>> stopping;
  StatusTextCallback status_callback;
  IncomingMessageCallback incoming_callback;
  RouteRegistrationCallback route_callback;
  std::shared_ptr<Cell<NetworkMetrics>> metrics;
  // The node keeps one open state per record: a second open replaces the
  // first's and a close ends it for both. So the record operations below
  // take the record's lock from before the open until after the close, and
  // two of them on one record run one after the other.
  std::shared_ptr<DhtRecordLocks> record_locks;
  std::shared_ptr<StartTaskState> start_task;

  // Stores `text` as the status, then hands it to the status callback.
  void set_status_text(std::string text) const;
  // Replaces whatever node was held by `api`, with no route yet.
  void store_api_handle(lumerk::LumerkAPI api) const;
  // The node's API while one is held (attached and not stopped), else
  // "Lumerk is not ready.". Says nothing of routes or readiness.
  lumerk::Result<lumerk::LumerkAPI, std::string> network_ready_check() const;
  // A copy of this device's route blob; absent without a node or a route.
  std::optional<std::vector<uint8_t>> current_route_blob() const;
  // Records the newly allocated route: in the node when one is held (the
  // previous id and blob are dropped, nothing is released in the core),
  // and in the metrics (active, fingerprint) either way. Calls no callback.
  void on_private_route_allocated(lumerk::RouteId route_id, std::vector<uint8_t> blob) const;
  // A full copy of the metrics.
  NetworkMetrics network_metrics_snapshot() const;
  // The network's state now, read in one step.
  NetworkState network_state() const;
  // Stores `phase` and its status `text` together, then hands the text to
  // the status callback.
  void set_network_state(NetworkPhase phase, std::string text) const;

  // --- The messenger's three network operations ---
  // Each holds a copy of the service for its whole run, makes its own
  // routing context and closes or releases whatever it opened before it
  // ends; no lock is held across an await.

  // Imports `route_blob`, sends `message` (1 to 32768 bytes) to it as one
  // app message and releases the imported route again, whatever the send
  // did. Counted once the route was imported.
  lumerk::Awaitable<lumerk::Result<void, NetworkError>> send_app_message(std::vector<uint8_t> route_blob,
                                                                         std::vector<uint8_t> message) const;
  // Subkey 0 of the record named by `record_key_text`, read from the
  // network (never the local copy), accepted only when the record's owner
  // wrote it: its bytes and the writer's key text.
  lumerk::Awaitable<lumerk::Result<DhtRecordValue, NetworkError>> read_dht_record_value(
      std::string record_key_text) const;
  // Writes `payload` (1 to 32768 bytes) into subkey 0 of this device's own
  // record: a new LMK0 record with one owner subkey and a core-made owner
  // when neither stored text is given, else the record the two stored texts
  // name. The record key and owner key pair texts, in canonical form.
  lumerk::Awaitable<lumerk::Result<OwnedRecordTexts, NetworkError>> publish_own_dht_record(
      std::vector<uint8_t> payload, std::optional<std::string> stored_record_key,
      std::optional<std::string> stored_owner_keypair) const;
};

// A service with its members as at creation: no node, not stopping, the
// metrics empty, the three callbacks given (none: a callback that does
// nothing).
NetworkService make_network_service(StatusTextCallback status, IncomingMessageCallback incoming,
                                    RouteRegistrationCallback route);

// One update of the core: an app message is counted (rxAppMessages, its
// time, length and digest) and its bytes handed to `incoming` after the
// lock is released; a report of dead routes goes to on_dead_routes; every
// other update is dropped.
void on_network_update(Cell<std::optional<NodeHandle>>& node, Cell<NetworkMetrics>& metrics,
                       const IncomingMessageCallback& incoming, lumerk::LumerkUpdate update);

// The core found routes of this node dead: when the report names the held
// route, the node drops its id and blob and privateRouteActive turns false
// (the network task then allocates a new route); otherwise nothing changes.
void on_dead_routes(Cell<std::optional<NodeHandle>>& node, Cell<NetworkMetrics>& metrics,
                    const lumerk::DeadRouteReport& report);

// The update callback given to the core: on_network_update over the
// service's node, metrics and incoming callback, and nothing else of it.
lumerk::UpdateCallback network_update_callback(const NetworkService& service);

}  // namespace messenger
