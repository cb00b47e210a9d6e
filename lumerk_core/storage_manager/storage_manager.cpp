#include "lumerk_core/storage_manager/storage_manager.h"

#include <array>

#include <fmt/format.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_core/storage_manager/local_record_store_interface/local_record_store_interface.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

std::string optional_text(const std::optional<std::string>& text) { return text ? "Some(" + *text + ")" : "None"; }

OpaqueRecordKey opaque_part(const RecordKey& record_key) {
  return OpaqueRecordKey(record_key.kind(), record_key.value().key);
}

// The handlers find the storage manager through the registry when their
// event arrives.
std::shared_ptr<StorageManager> storage_manager_of(const WeakLumerkComponentRegistry& weak) {
  std::optional<LumerkComponentRegistry> registry = weak.upgrade();
  if (!registry) return nullptr;
  return registry_component<StorageManager>(*registry);
}

Awaitable<void> routing_domain_ready_handler(WeakLumerkComponentRegistry weak,
                                             std::shared_ptr<const RoutingDomainReadyEvent> event) {
  if (std::shared_ptr<StorageManager> sm = storage_manager_of(weak)) sm->on_routing_domain_ready(*event);
  co_return;
}

// The tick drives the storage manager's periodic tasks; the network
// statistics raise its byte budgets.
Awaitable<void> tick_handler(WeakLumerkComponentRegistry weak, std::shared_ptr<const TickEvent> event) {
  std::shared_ptr<StorageManager> sm = storage_manager_of(weak);
  if (!sm) co_return;
  std::optional<AsyncRwLockOwnedReadGuard<std::monostate>> pass = sm->try_enter_tick_pass();
  if (!pass) co_return;
  std::optional<TimestampDuration> lag;
  if (event->last_tick_ts)
    lag = event->cur_tick_ts > *event->last_tick_ts ? event->cur_tick_ts - *event->last_tick_ts : 0;
  auto ticking = sm->on_tick(lag);
  co_await std::move(ticking);
  // This reference goes before the pass ends: termination, waiting for
  // the pass, finds the storage manager held by the registry alone.
  sm.reset();
  pass.reset();
}

Awaitable<void> network_stats_handler(WeakLumerkComponentRegistry weak,
                                      std::shared_ptr<const NetworkManagerStatsChangeEvent> event) {
  if (std::shared_ptr<StorageManager> sm = storage_manager_of(weak)) sm->on_network_stats_change(*event);
  co_return;
}

}  // namespace

// --- values -----------------------------------------------------------------

std::string OpenedRecord::debug_text() const {
  return "OpenedRecord { writer: " + optional_text(writer ? std::optional(writer->debug_text()) : std::nullopt) +
         ", safety_selection: " + safety_selection.debug_text() + ", encryption_key: " +
         optional_text(encryption_key ? std::optional(encryption_key->debug_text()) : std::nullopt) + " }";
}

void DescriptorCache::insert(DescriptorCacheKey key) {
  std::lock_guard lock(mutex_);
  (void)cache_.insert_with_limit(std::move(key), std::monostate{});
}

bool DescriptorCache::touch(const DescriptorCacheKey& key) {
  std::lock_guard lock(mutex_);
  return cache_.get_and_touch(key) != nullptr;
}

void DescriptorCache::replace_all(const DescriptorCacheList& keys) {
  std::lock_guard lock(mutex_);
  cache_.clear();
  for (const DescriptorCacheKey& key : keys) (void)cache_.insert_with_limit(key, std::monostate{});
}

DescriptorCacheList DescriptorCache::keys() const {
  std::lock_guard lock(mutex_);
  DescriptorCacheList out;
  out.reserve(cache_.length());
  cache_.for_each([&](const DescriptorCacheKey& key, const std::monostate&) { out.push_back(key); });
  return out;
}

std::size_t DescriptorCache::size() const {
  std::lock_guard lock(mutex_);
  return cache_.length();
}

std::string StorageManagerInner::debug_text() const {
  std::string opened;
  for (const auto& [key, record] : opened_records) {
    if (!opened.empty()) opened += ", ";
    opened += key.to_string() + ": " + record.debug_text();
  }
  std::string rehydration;
  for (const auto* entry : sorted_rehydration_requests(rehydration_requests)) {
    if (!rehydration.empty()) rehydration += ", ";
    rehydration += entry->first.to_string() + ": " + entry->second.debug_text();
  }
  auto store_text = [](const auto& store) { return store ? "Some(RecordStore(" + store->name() + "))" : "None"; };
  return "StorageManagerInner { opened_records: {" + opened +
         "}, local_record_store: " + store_text(local_record_store) +
         ", remote_record_store: " + store_text(remote_record_store) +
         ", offline_subkey_writes: " + offline_subkey_writes.debug_text() + ", rehydration_requests: {" + rehydration +
         "}, outbound_watch_manager: " + outbound_watch_manager.debug_text() +
         ", outbound_transaction_manager: " + outbound_transaction_manager.debug_text() +
         ", routing_domain_ready_subscription: " + (routing_domain_ready_subscription ? "Some(..)" : "None") + " }";
}

// --- the component ----------------------------------------------------------

StorageManager::StorageManager(const LumerkComponentRegistry& registry, StorageManagerTaskRoutines routines)
    : LumerkComponentBase(registry), record_lock_table_(registry) {
  std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry);
  CryptoSystemGuard system = unwrap_or_log(crypto->get(kCryptoKindLMK0));
  anonymous_signing_keys_ = KeyPairGroup::typed_group_from_value(system->generate_keypair());
  inner_.outbound_transaction_manager = OutboundTransactionManager::create(registry);
  install_task_routines(std::move(routines));
}

LogFacilityMap StorageManager::log_facilities() const {
  return log_facility_map({{std::string(kLogFacility), {"#common"}},
                           {"stor::record_index", {}},
                           {"dht", {"#dht"}},
                           {"watch", {"#dht"}},
                           {"network_result", {"#verbose"}}});
}

void StorageManager::log(log::Level level, std::string message) const {
  core_log(level, kLogFacility, log_key(), std::move(message));
}

Awaitable<Result<void, ErrorReport>> StorageManager::init() {
  auto starting = startup();
  co_return co_await std::move(starting);
}

Awaitable<Result<void, ErrorReport>> StorageManager::post_init() {
  const WeakLumerkComponentRegistry weak = registry().downgrade();
  EventBus bus = event_bus();
  EventBusSubscription ready =
      bus.subscribe<RoutingDomainReadyEvent>([weak](std::shared_ptr<const RoutingDomainReadyEvent> e) {
        return routing_domain_ready_handler(weak, std::move(e));
      });
  EventBusSubscription tick =
      bus.subscribe<TickEvent>([weak](std::shared_ptr<const TickEvent> e) { return tick_handler(weak, std::move(e)); });
  EventBusSubscription stats =
      bus.subscribe<NetworkManagerStatsChangeEvent>([weak](std::shared_ptr<const NetworkManagerStatsChangeEvent> e) {
        return network_stats_handler(weak, std::move(e));
      });
  {
    std::lock_guard lock(inner_mutex_);
    std::shared_ptr<RoutingTable> routing_table = registry_component<RoutingTable>(registry());
    inner_.outbound_watch_manager.node_ref_for(registry(), *routing_table);
    inner_.routing_domain_ready_subscription = ready;
    inner_.tick_subscription = tick;
    inner_.network_stats_subscription = stats;
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> StorageManager::pre_terminate() {
  std::optional<EventBusSubscription> ready, tick, stats;
  {
    std::lock_guard lock(inner_mutex_);
    ready = std::exchange(inner_.routing_domain_ready_subscription, std::nullopt);
    tick = std::exchange(inner_.tick_subscription, std::nullopt);
    stats = std::exchange(inner_.network_stats_subscription, std::nullopt);
  }
  EventBus bus = event_bus();
  for (auto* sub : {&ready, &tick, &stats})
    if (*sub) bus.unsubscribe(**sub);
  // No new pass starts now; the one in flight, if any, ends first.
  auto waiting = tick_passes_.write();
  tick_passes_closed_.emplace(co_await std::move(waiting));
  // A pass leaves the runs it started going on their own, each holding this
  // component: they are stopped here and end, uncollected, so that the
  // shut-down still takes their results in its order.
  for (StorageManagerTask* task :
       std::array{&check_inbound_transactions_task_, &check_outbound_transactions_task_, &check_inbound_watches_task_,
                  &check_outbound_watches_task_, &send_value_changes_task_, &flush_record_stores_task_,
                  &offline_subkey_writes_task_, &save_metadata_task_, &rehydrate_records_task_}) {
    auto halting = task->halt();
    co_await std::move(halting);
  }
}

Awaitable<void> StorageManager::terminate() {
  auto stopping = shutdown();
  co_await std::move(stopping);
  tick_passes_closed_.reset();
}

std::string StorageManager::debug_text() const {
  const std::string inner = with_inner([](const StorageManagerInner& i) { return i.debug_text(); });
  std::string signing;
  for (const KeyPair& pair : anonymous_signing_keys_.items) {
    if (!signing.empty()) signing += ", ";
    signing += pair.debug_text();
  }
  return "StorageManager { registry: LumerkComponentRegistry { .. }, inner: " + inner +
         ", record_lock_table: .., background_operation_processor: " + background_operation_processor_.debug_text() +
         ", anonymous_signing_keys: KeyPairGroup { items: [" + signing +
         "] }, is_online: " + (is_online() ? "true" : "false") + ", descriptor_cache: (" +
         std::to_string(descriptor_cache_->size()) + " keys) }";
}

// --- handlers ---------------------------------------------------------------

void StorageManager::on_routing_domain_ready(const RoutingDomainReadyEvent& event) {
  if (event.routing_domain != RoutingDomain::PublicInternet) return;
  if (!event.inbound_ready) {
    is_online_.store(false);
    return;
  }
  const bool was_online = is_online_.exchange(event.outbound_ready);
  if (!was_online && event.outbound_ready) change_inspect_all_watches();
}

// --- record keys ------------------------------------------------------------

APIResult<void> StorageManager::check_record_key(const RecordKey& record_key) const {
  std::shared_ptr<Crypto> crypto = registry_component<Crypto>(registry());
  if (record_key.kind() != kCryptoKindLMK0) return err(LumerkAPIError::generic("unsupported record key kind"));
  const std::size_t length = record_key.value().key.size();
  if (length != kRecordKeyLength)
    return err(LumerkAPIError::generic(fmt::format("invalid record key length: {} != {}", length, kRecordKeyLength)));
  if (const auto& encryption_key = record_key.value().encryption_key) {
    const CryptoSystemGuard system = unwrap_or_log(crypto->get(kCryptoKindLMK0));
    const std::size_t required = system->shared_secret_length();
    if (encryption_key->size() != required)
      return err(LumerkAPIError::generic(
          fmt::format("invalid encryption key length: {} != {}", encryption_key->size(), required)));
  }
  return {};
}

void StorageManager::check_record_lock_key(StorageManagerRecordLock record_lock, RecordKey record_key,
                                           ValueSubkeyRangeSet subkeys, uint32_t count,
                                           std::optional<ValueData> value) const {
  const OpaqueRecordKey opaque = opaque_part(record_key);
  if (record_lock.record() != opaque) {
    log(log::Level::Error,
        "record lock record key mismatch: " + record_lock.record().to_string() + " != " + opaque.to_string());
    return;  // the arguments go, the lock last
  }
  {
    // Released before the application hears of the change, so that it may
    // read or write the record at once.
    StorageManagerRecordLock released = std::move(record_lock);
  }
  const UpdateCallback callback = update_callback();
  if (!callback) return;
  (*callback)(LumerkUpdate{ValueChangeReport{std::move(record_key), std::move(subkeys), count, std::move(value)}});
}

// --- accessors --------------------------------------------------------------

std::optional<LocalRecordStore> StorageManager::local_record_store() const {
  return with_inner([](const StorageManagerInner& inner) { return inner.local_record_store; });
}

std::optional<RemoteRecordStore> StorageManager::remote_record_store() const {
  return with_inner([](const StorageManagerInner& inner) { return inner.remote_record_store; });
}

Awaitable<APIResult<GetResult>> StorageManager::get_local_subkey(OpaqueRecordKey key, uint32_t subkey,
                                                                 bool want_descriptor) const {
  std::optional<LocalRecordStore> store = local_record_store();
  APIResult<LocalRecordStore> found = store ? APIResult<LocalRecordStore>(std::move(*store))
                                            : err(LumerkAPIError::not_initialized());
  auto reading = lumerk::get_local_subkey(std::move(found), std::move(key), subkey, want_descriptor);
  co_return co_await std::move(reading);
}

bool StorageManager::has_offline_subkey_writes() const {
  return with_inner([](const StorageManagerInner& inner) { return !inner.offline_subkey_writes.empty(); });
}

bool StorageManager::has_rehydration_requests() const {
  return with_inner([](const StorageManagerInner& inner) { return !inner.rehydration_requests.empty(); });
}

}  // namespace lumerk
