#include "lumerk_core/table_store/table_store.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/protected_store/protected_store.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kSealedLength = 32 + 16;
constexpr std::size_t kStoreNonceLength = 24;

ByteBuffer text_bytes(std::string_view text) { return ByteBuffer(text.begin(), text.end()); }

// Wipes a secret buffer when it goes out of scope.
struct Wiped {
  ByteBuffer bytes;
  ~Wiped() { secure_wipe(bytes); }
};

}  // namespace

Result<DeviceKeyBlob, std::string> split_device_key_blob(std::span<const uint8_t> blob, bool password_protected) {
  if (blob.size() < 4) return err(std::string("device encryption key is not valid"));
  const CryptoKind kind({blob[0], blob[1], blob[2], blob[3]});
  if (!is_valid_crypto_kind(kind)) return err("unsupported cryptosystem '" + kind.to_string() + "'");
  DeviceKeyBlob out{kind, {}, {}};
  if (password_protected) {
    if (blob.size() != 4 + kSealedLength + kStoreNonceLength)
      return err(std::string("password protected device encryption key is not valid"));
    out.body.assign(blob.begin() + 4, blob.begin() + 4 + kSealedLength);
    out.nonce.assign(blob.begin() + 4 + kSealedLength, blob.end());
  } else {
    if (blob.size() != 4 + kKeyLength) return err(std::string("unprotected device encryption key is not valid"));
    out.body.assign(blob.begin() + 4, blob.end());
  }
  return out;
}

TableStore::TableStore(TableRegistryHandle registry, TickEvents ticks)
    : registry_(std::move(registry)),
      ticks_(std::move(ticks)),
      flush_tables_task_(Task::new_tick_task("flush_tables_task", kFlushPeriodSec)),
      cleanup_tables_task_(Task::new_tick_task("cleanup_tables_task", kCleanupPeriodSec)) {
  setup_tasks();
}

std::shared_ptr<TableStore> TableStore::create_registered(TableRegistryHandle registry, TickEvents ticks) {
  auto store = std::make_shared<TableStore>(registry, std::move(ticks));
  registry->components->register_component<TableStore>(store);
  return store;
}

void TableStore::log_error(std::string message) const {
  log::error(kLogFacility, std::move(message), registry_->log_fields());
}
void TableStore::log_warn(std::string message) const {
  log::warn(kLogFacility, std::move(message), registry_->log_fields());
}
void TableStore::log_debug(std::string message) const {
  log::debug(kLogFacility, std::move(message), registry_->log_fields());
}
void TableStore::log_trace(std::string message) const {
  log::trace(kLogFacility, std::move(message), registry_->log_fields());
}

std::unordered_map<std::string, std::string> TableStore::all_table_names() const {
  std::lock_guard lock(inner_mutex_);
  return inner_.all_table_names;
}

// --- start-up --------------------------------------------------------------

Awaitable<Result<void, ErrorReport>> TableStore::init() {
  auto guard = startup_lock_.startup();
  if (!guard) co_return err(ErrorReport(guard.error().to_string()));
  auto phase = co_await init_key_and_names();
  if (!phase) co_return err(std::move(phase.error()));  // the guard goes unconfirmed: not started
  std::move(*guard).success();

  if (config()->table_store.delete_) {
    log_debug("TableStore config 'delete' enabled: deleting all tables");
    co_await purge_all_tables();
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> TableStore::init_key_and_names() {
  using R = Result<void, ErrorReport>;
  auto serial = co_await async_lock_.lock();

  auto stored = co_await read_device_key();
  if (!stored) co_return err(std::move(stored.error()));
  std::optional<SharedSecret> key = std::move(*stored);
  bool changed = false;
  if (!key) {
    const CryptoSystemGuard system = registry_->crypto_system(kCryptoKindLMK0);
    key = co_await system.random_shared_secret_async();
    changed = true;
  }
  if (changed || config()->protected_store.new_device_encryption_key_password) {
    auto written = co_await write_device_key(*key);
    if (!written) co_return err(std::move(written.error()));
  }

  std::string names_table(kAllTablesName);
  auto opened = co_await open_database(std::move(names_table), 1);
  if (!opened) {
    log_error("failed to create all tables table: " + opened.error().to_string());
    co_return err(ErrorReport(opened.error().to_string()));
  }
  // The map is the only record of which file holds which table: one that
  // cannot be read ends start-up instead of being replaced by an empty one.
  const ByteBuffer names_key = text_bytes(kAllTableNamesKey);
  auto value = co_await opened->get(0, names_key);
  std::unordered_map<std::string, std::string> names;
  if (!value) {
    const std::string message = "could not get __lumerk_all_tables: " + value.error().to_string();
    log_error(message);
    co_return err(ErrorReport(message));
  }
  if (!*value) {
    log_trace("__lumerk_all_tables is empty");
  } else {
    auto parsed = parse_name_map(**value);
    if (!parsed) {
      const std::string message = "could not deserialize __lumerk_all_tables: " + parsed.error();
      log_error(message);
      co_return err(ErrorReport(message));
    }
    names = std::move(*parsed);
  }

  std::optional<KeyValueDatabase> previous;
  {
    std::lock_guard lock(inner_mutex_);
    inner_.all_table_names = std::move(names);
    inner_.encryption_key = std::move(key);
    previous = std::exchange(inner_.all_tables_db, std::move(*opened));
  }
  co_return R{};
}

Awaitable<Result<std::optional<SharedSecret>, ErrorReport>> TableStore::read_device_key() {
  using R = Result<std::optional<SharedSecret>, ErrorReport>;
  auto pstore = registry_->lookup<ProtectedStore>();
  std::string entry(kDeviceKeyName);
  auto loaded = co_await pstore->load_user_secret(std::move(entry));
  if (!loaded) co_return err(ErrorReport(loaded.error().to_string()));
  if (!*loaded) {
    log_debug("no device encryption key");
    co_return R(std::nullopt);
  }
  Wiped blob{std::move(**loaded)};
  std::string password = config()->protected_store.device_encryption_key_password;
  ByteBuffer stored_blob = blob.bytes;
  auto key = co_await open_device_key_blob(std::move(stored_blob), std::move(password));
  if (!key) co_return err(std::move(key.error()));
  co_return R(std::move(*key));
}

Awaitable<Result<SharedSecret, ErrorReport>> TableStore::open_device_key_blob(std::vector<uint8_t> blob,
                                                                              std::string password) {
  Wiped password_bytes{text_bytes(password)};
  secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(password.data()), password.size()));
  auto parts = split_device_key_blob(blob, !password_bytes.bytes.empty());
  secure_wipe(blob);
  if (!parts) co_return err(ErrorReport(parts.error()));
  Wiped body{std::move(parts->body)};
  if (password_bytes.bytes.empty()) co_return SharedSecret(parts->kind, BareSharedSecret(body.bytes));

  const CryptoSystemGuard system = registry_->crypto_system(parts->kind);
  auto protecting = co_await system.derive_shared_secret_async(password_bytes.bytes, parts->nonce);
  if (!protecting) co_return err(ErrorReport::wrap("failed to derive shared secret", protecting.error()));
  Nonce nonce(parts->nonce);
  ByteBuffer sealed = body.bytes;
  auto opened = co_await system.decrypt_aead_async(std::move(sealed), std::move(nonce), *protecting, std::nullopt);
  if (!opened) co_return err(ErrorReport::wrap("failed to decrypt device encryption key", opened.error()));
  Wiped plain{std::move(*opened)};
  co_return SharedSecret(parts->kind, BareSharedSecret(plain.bytes));
}

Awaitable<Result<std::vector<uint8_t>, ErrorReport>> TableStore::seal_device_key_blob(SharedSecret key,
                                                                                      std::string password) {
  Wiped password_bytes{text_bytes(password)};
  secure_wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(password.data()), password.size()));
  const CryptoKind kind = key.kind();
  std::vector<uint8_t> blob(kind.bytes().begin(), kind.bytes().end());
  if (password_bytes.bytes.empty()) {
    log_debug("no dek password");
    blob.insert(blob.end(), key.bytes().begin(), key.bytes().end());
    co_return blob;
  }
  const CryptoSystemGuard system = registry_->crypto_system(key.kind());
  const Nonce nonce = co_await system.random_nonce_async();
  ByteBuffer salt = nonce.to_vec();
  auto protecting = co_await system.derive_shared_secret_async(password_bytes.bytes, std::move(salt));
  if (!protecting) co_return err(ErrorReport::wrap("failed to derive shared secret", protecting.error()));
  Wiped plain{key.value().to_vec()};
  ByteBuffer body = plain.bytes;
  auto sealed = co_await system.encrypt_aead_async(std::move(body), nonce, *protecting, std::nullopt);
  if (!sealed) co_return err(ErrorReport(sealed.error().to_string()));
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  blob.insert(blob.end(), nonce.bytes().begin(), nonce.bytes().end());
  co_return blob;
}

Awaitable<Result<void, ErrorReport>> TableStore::write_device_key(SharedSecret key) {
  const auto cfg = config();
  std::string password;
  if (cfg->protected_store.new_device_encryption_key_password) {
    log_debug("changing dek password");
    password = *cfg->protected_store.new_device_encryption_key_password;
  } else {
    log_debug("saving with existing dek password");
    password = cfg->protected_store.device_encryption_key_password;
  }
  auto blob = co_await seal_device_key_blob(std::move(key), std::move(password));
  if (!blob) co_return err(std::move(blob.error()));
  auto pstore = registry_->lookup<ProtectedStore>();
  std::string entry(kDeviceKeyName);
  auto existed = co_await pstore->save_user_secret(std::move(entry), std::move(*blob));
  if (!existed) co_return err(ErrorReport(existed.error().to_string()));
  log_debug(fmt::format("saving device encryption key. existed: {}", *existed));
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> TableStore::purge_all_tables() {
  auto entered = startup_lock_.enter();
  if (!entered) co_return;
  std::vector<std::pair<std::string, std::string>> tables;
  {
    std::lock_guard lock(inner_mutex_);
    tables.assign(inner_.all_table_names.begin(), inner_.all_table_names.end());
    inner_.all_table_names.clear();
  }
  for (const auto& [table, storage] : tables) {
    log_debug(fmt::format("deleting table: {} ({})", storage, table));
    auto deleted = co_await delete_database(storage);
    if (!deleted) log_error("error deleting table: " + deleted.error().to_string());
  }
  co_await save_name_table();
}

// --- component steps -------------------------------------------------------

Awaitable<void> TableStore::post_init() {
  if (!ticks_.subscribe) co_return;
  auto handler = [registry = registry_] { return tick_handler(registry); };
  EventBusSubscription sub = ticks_.subscribe(std::move(handler));
  std::lock_guard lock(inner_mutex_);
  inner_.tick_subscription = sub;
}

Awaitable<void> TableStore::pre_terminate() {
  std::optional<EventBusSubscription> sub;
  {
    std::lock_guard lock(inner_mutex_);
    sub.swap(inner_.tick_subscription);
  }
  if (sub && ticks_.unsubscribe) ticks_.unsubscribe(*sub);
  // A run in flight holds the store: it ends here, before the registry
  // counts who still holds the store (terminate still takes its result).
  auto flush = flush_tables_task_.halt();
  co_await std::move(flush);
  auto cleanup = cleanup_tables_task_.halt();
  co_await std::move(cleanup);
}

Awaitable<void> TableStore::terminate() {
  auto guard = co_await startup_lock_.shutdown();
  if (!guard) {
    log_error("table store is already shut down");
    co_return;
  }
  co_await cancel_tasks();
  co_await save_name_table();

  std::optional<KeyValueDatabase> names_db;
  std::optional<SharedSecret> key;
  {
    std::lock_guard lock(inner_mutex_);
    std::vector<std::string> still_open;
    for (const auto& [storage, weak] : inner_.opened)
      if (auto live = weak.lock()) still_open.push_back(live->debug_text());
    if (!still_open.empty())
      log_warn("all open databases should have been closed: " + fmt::format("[{}]", fmt::join(still_open, ", ")));
    inner_.opened.clear();
    names_db = std::exchange(inner_.all_tables_db, std::nullopt);
    inner_.all_table_names.clear();
    key = std::exchange(inner_.encryption_key, std::nullopt);
  }
  names_db.reset();  // closes the name-map table outside the lock
  std::move(*guard).success();
}

// --- tick ------------------------------------------------------------------

Awaitable<void> TableStore::tick_handler(TableRegistryHandle registry) {
  auto store = registry->lookup<TableStore>();
  co_await store->tick();
}

Awaitable<void> TableStore::tick() {
  auto entered = startup_lock_.enter();
  if (!entered) co_return;
  auto ticked = co_await flush_tables_task_.tick();
  if (ticked) ticked = co_await cleanup_tables_task_.tick();
  if (!ticked) log::error("lumerk_core::table_store", "Error in table store tick: " + ticked.error().to_string());
}

}  // namespace lumerk
