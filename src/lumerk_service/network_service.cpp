#include "src/lumerk_service/network_service.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "lumerk_core/lumerk_api/startup.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/time_text.h"

namespace messenger {

namespace {

// A route's fingerprint: the first 8 bytes of its blob's SHA-256 in hex.
std::string route_fingerprint(const std::vector<uint8_t>& blob) { return crypto::sha256_hex(blob).substr(0, 16); }

template <class T>
std::shared_ptr<const std::function<void(T)>> or_nothing(std::shared_ptr<const std::function<void(T)>> callback) {
  if (callback && *callback) return callback;
  return std::make_shared<const std::function<void(T)>>([](T) {});
}

template <class T>
void put_optional(nlohmann::ordered_json& out, const char* key, const std::optional<T>& value) {
  if (value)
    out[key] = *value;
  else
    out[key] = nullptr;
}

}  // namespace

nlohmann::ordered_json network_status_json(const NetworkMetrics& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = m.status;
  out["publicInternetReady"] = m.public_internet_ready;
  out["privateRouteActive"] = m.private_route_active;
  put_optional(out, "privateRouteFingerprint", m.private_route_fingerprint);
  out["txAppMessages"] = m.tx_app_messages;
  out["rxAppMessages"] = m.rx_app_messages;
  out["txFailures"] = m.tx_failures;
  put_optional(out, "lastTxAt", m.last_tx_at);
  put_optional(out, "lastTxBytes", m.last_tx_bytes);
  put_optional(out, "lastTxPayloadSha256", m.last_tx_payload_sha256);
  put_optional(out, "lastTxRouteSha256", m.last_tx_route_sha256);
  put_optional(out, "lastRxAt", m.last_rx_at);
  put_optional(out, "lastRxBytes", m.last_rx_bytes);
  put_optional(out, "lastRxPayloadSha256", m.last_rx_payload_sha256);
  out["dhtReads"] = m.dht_reads;
  out["dhtWrites"] = m.dht_writes;
  out["dhtFailures"] = m.dht_failures;
  put_optional(out, "lastDhtReadAt", m.last_dht_read_at);
  put_optional(out, "lastDhtWriteAt", m.last_dht_write_at);
  put_optional(out, "lastDhtRecordKey", m.last_dht_record_key);
  put_optional(out, "lastDhtWriter", m.last_dht_writer);
  put_optional(out, "lastDhtValueSha256", m.last_dht_value_sha256);
  put_optional(out, "listenerPort", m.listener_port);
  put_optional(out, "startupError", m.startup_error);
  return out;
}

CoreStartFunction default_core_start() {
  return [](lumerk::UpdateCallback updates, lumerk::LumerkConfig config) {
    return lumerk::api_startup(std::move(updates), std::move(config));
  };
}

void NetworkService::set_status_text(std::string text) const {
  metrics->with([&](NetworkMetrics& m) { m.status = text; });
  (*status_callback)(std::move(text));
}

void NetworkService::store_api_handle(lumerk::LumerkAPI api) const {
  // The handle held before ends outside the lock.
  std::optional<NodeHandle> previous(NodeHandle{std::nullopt, std::move(api), std::nullopt});
  node->with([&](std::optional<NodeHandle>& slot) { slot.swap(previous); });
}

lumerk::Result<lumerk::LumerkAPI, std::string> NetworkService::network_ready_check() const {
  std::optional<lumerk::LumerkAPI> api = node->with([](std::optional<NodeHandle>& slot) {
    return slot ? std::optional<lumerk::LumerkAPI>(slot->api) : std::nullopt;
  });
  if (!api) return lumerk::err(std::string(kNetworkNotReady));
  return std::move(*api);
}

std::optional<std::vector<uint8_t>> NetworkService::current_route_blob() const {
  return node->with([](std::optional<NodeHandle>& slot) { return slot ? slot->route_blob : std::nullopt; });
}

void NetworkService::on_private_route_allocated(lumerk::RouteId route_id, std::vector<uint8_t> blob) const {
  std::string fingerprint = route_fingerprint(blob);
  // What the node held before (or what it could not take) ends outside
  // the locks.
  std::optional<lumerk::RouteId> dropped_id(std::move(route_id));
  std::optional<std::vector<uint8_t>> dropped_blob(std::move(blob));
  node->with([&](std::optional<NodeHandle>& slot) {
    if (slot) {
      slot->route_id.swap(dropped_id);
      slot->route_blob.swap(dropped_blob);
    }
    metrics->with([&](NetworkMetrics& m) {
      m.private_route_active = true;
      m.private_route_fingerprint = std::move(fingerprint);
    });
  });
}

NetworkMetrics NetworkService::network_metrics_snapshot() const { return metrics->get(); }

NetworkState network_state_of(const NetworkMetrics& metrics, bool stopping) {
  NetworkState state{metrics.phase, metrics.status, metrics.startup_error, metrics.private_route_active};
  if (stopping) {
    state.phase = NetworkPhase::stopping;
    state.status = std::string(kNetworkStopping);
  } else if (state.phase == NetworkPhase::ready && !state.private_route_active) {
    state.phase = NetworkPhase::online;
  }
  return state;
}

std::optional<std::string> network_state_line(const NetworkState& state) {
  switch (state.phase) {
    case NetworkPhase::ready: return std::nullopt;
    case NetworkPhase::starting: return std::string(kNetworkStarting);
    case NetworkPhase::blocked: return state.startup_error ? *state.startup_error : state.status;
    case NetworkPhase::connecting: return std::string(kNetworkConnecting);
    case NetworkPhase::unreachable: return std::string(kNetworkUnreachable);
    case NetworkPhase::online: return std::string(kNetworkOnline);
    case NetworkPhase::stopping: return std::string(kNetworkStopping);
  }
  return std::string(kNetworkConnecting);
}

NetworkState NetworkService::network_state() const {
  // The flag after the metrics: a stop that began while they were read
  // shows as stopping.
  const NetworkMetrics read = metrics->get();
  return network_state_of(read, stopping->load());
}

void NetworkService::set_network_state(NetworkPhase phase, std::string text) const {
  metrics->with([&](NetworkMetrics& m) {
    m.phase = phase;
    m.status = text;
  });
  (*status_callback)(std::move(text));
}

NetworkService make_network_service(StatusTextCallback status, IncomingMessageCallback incoming,
                                    RouteRegistrationCallback route) {
  return NetworkService{std::make_shared<Cell<std::optional<NodeHandle>>>(),
                        std::make_shared<std::atomic<bool>>(false),
                        or_nothing(std::move(status)),
                        or_nothing(std::move(incoming)),
                        or_nothing(std::move(route)),
                        std::make_shared<Cell<NetworkMetrics>>(),
                        make_dht_record_locks(),
                        std::make_shared<StartTaskState>()};
}

bool StartTaskState::begin_unless_stopped(const std::atomic<bool>& stopping) {
  std::lock_guard lock(mutex_);
  if (stopping.load()) return false;
  running_ = true;
  return true;
}

void StartTaskState::end() {
  std::lock_guard lock(mutex_);
  running_ = false;
  waiters_.notify_all();
}

lumerk::Awaitable<void> StartTaskState::ended() {
  co_await waiters_.wait([this] { return !running_; });
}

void on_network_update(Cell<std::optional<NodeHandle>>& node, Cell<NetworkMetrics>& metrics,
                       const IncomingMessageCallback& incoming, lumerk::LumerkUpdate update) {
  if (const auto* dead = std::get_if<lumerk::DeadRouteReport>(&update.payload)) {
    on_dead_routes(node, metrics, *dead);
    return;
  }
  auto* app = std::get_if<lumerk::ReceivedAppMessage>(&update.payload);
  if (!app) return;
  std::vector<uint8_t> bytes = app->message;
  std::string at = now_rfc3339_millis();
  std::string digest = crypto::sha256_hex(bytes);
  metrics.with([&](NetworkMetrics& m) {
    ++m.rx_app_messages;
    m.last_rx_at = std::move(at);
    m.last_rx_bytes = bytes.size();
    m.last_rx_payload_sha256 = std::move(digest);
  });
  if (incoming && *incoming) (*incoming)(std::move(bytes));
}

void on_dead_routes(Cell<std::optional<NodeHandle>>& node, Cell<NetworkMetrics>& metrics,
                    const lumerk::DeadRouteReport& report) {
  std::optional<lumerk::RouteId> dropped_id;
  std::optional<std::vector<uint8_t>> dropped_blob;
  node.with([&](std::optional<NodeHandle>& slot) {
    if (!slot || !slot->route_id) return;
    const auto& ids = report.released_route_ids;
    if (std::find(ids.begin(), ids.end(), *slot->route_id) == ids.end()) return;
    dropped_id.swap(slot->route_id);
    dropped_blob.swap(slot->route_blob);
    metrics.with([](NetworkMetrics& m) { m.private_route_active = false; });
  });
}

lumerk::UpdateCallback network_update_callback(const NetworkService& service) {
  return std::make_shared<const lumerk::UpdateCallbackFn>(
      [node = service.node, metrics = service.metrics, incoming = service.incoming_callback](
          lumerk::LumerkUpdate update) { on_network_update(*node, *metrics, incoming, std::move(update)); });
}

}  // namespace messenger
