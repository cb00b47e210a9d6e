#include "credential_store/secure.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "credential_store/escape.h"
#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

constexpr std::string_view kSecureStoreLog = "credential_store";

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.lumerk.CredentialStore",
      SECRET_SCHEMA_NONE,
      {
          {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Cancels the call's GCancellable when the limit passes first.
class CallDeadline {
 public:
  explicit CallDeadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}

  ~CallDeadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    watchdog_.join();
    g_object_unref(cancellable_);
  }

  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watchdog_;  // last: starts once the rest is built
};

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// Errors that mean nobody serves the Secret Service here.
bool is_unavailable(const GError* e) {
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_TIMED_OUT: return true;
      default: return false;
    }
  }
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY: return true;
      default: return false;
    }
  }
  return false;
}

// The service's own words go to the debug log only; the error carries none.
KeyringError map_error(std::string_view what, ErrorPtr e, CallDeadline& deadline) {
  if (deadline.expired()) {
    log::debug(kSecureStoreLog, fmt::format("Secret Service {}: no answer in time", what));
    return KeyringError::no_backend_found();
  }
  log::debug(kSecureStoreLog, fmt::format("Secret Service {}: {}", what, e->message));
  return is_unavailable(e.get()) ? KeyringError::no_backend_found() : KeyringError::secret_service();
}

// The session bus, with the process kept alive should the bus go away
// (GDBus would otherwise end the process when the shared connection closes).
Result<void, KeyringError> connect_session_bus(CallDeadline& deadline) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &raw);
  if (bus == nullptr) {
    // Without a session bus there is no service, whatever the reason.
    (void)map_error("connection", ErrorPtr(raw), deadline);
    return err(KeyringError::no_backend_found());
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);
  return {};
}

struct Attributes {
  std::string application, service, key;
};

Attributes attributes_of(std::string_view application, std::string_view service, std::string_view key) {
  return {escape_text(application), escape_text(service), escape_text(key)};
}

}  // namespace

std::string credential_target_name(std::string_view application, std::string_view service, std::string_view key) {
  return escape_text(application) + '\t' + escape_text(key) + '\t' + escape_text(service);
}

namespace {

// The items of one search, the secrets of the unlocked ones loaded, with the
// service kept for the calls that follow; both let go at the end.
struct Search {
  SecretService* service = nullptr;
  GList* items = nullptr;
  Search() = default;
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    g_list_free_full(items, g_object_unref);
    if (service != nullptr) g_object_unref(service);
  }
};

// A search rather than a plain lookup: an item that stays locked (an
// unlock prompt nobody answers) is an error here, not an absent value. The
// unlock is asked for only of an item found locked: a search that asks for
// it costs the service a second call every time, even when nothing matches.
// `attributes` is consumed.
Result<void, KeyringError> search_items(Search& search, GHashTable* attributes, SecretSearchFlags flags,
                                        CallDeadline& deadline) {
  GError* raw = nullptr;
  search.service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &raw);
  if (search.service == nullptr) {
    g_hash_table_unref(attributes);
    return err(map_error("connection", ErrorPtr(raw), deadline));
  }
  search.items = secret_service_search_sync(search.service, credential_schema(), attributes,
                                            static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_LOAD_SECRETS),
                                            deadline.cancellable(), &raw);
  g_hash_table_unref(attributes);
  if (raw != nullptr) return err(map_error("lookup", ErrorPtr(raw), deadline));
  return {};
}

// The secret of an item a search found, unlocked first when it is locked.
// The outer error: a call failed; the inner: the item stays locked.
Result<Result<std::string, KeyringError>, KeyringError> item_secret(Search& search, SecretItem* item,
                                                                    CallDeadline& deadline) {
  bool unlocked = !secret_item_get_locked(item);
  if (!unlocked) {
    GError* raw = nullptr;
    GList* locked = g_list_append(nullptr, item);
    unlocked = secret_service_unlock_sync(search.service, locked, deadline.cancellable(), nullptr, &raw) == 1;
    g_list_free(locked);
    if (raw == nullptr && unlocked) (void)secret_item_load_secret_sync(item, deadline.cancellable(), &raw);
    if (raw != nullptr) return err(map_error("lookup", ErrorPtr(raw), deadline));
  }
  SecretValue* value = unlocked ? secret_item_get_secret(item) : nullptr;
  if (value == nullptr) {
    log::debug(kSecureStoreLog, "Secret Service lookup: the item is locked");
    return Result<std::string, KeyringError>(err(KeyringError::secret_service()));
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data == nullptr ? "" : std::string_view(data, length));
  secret_value_unref(value);
  return Result<std::string, KeyringError>(std::move(secret));
}

}  // namespace

Result<std::string, KeyringError> SecureKeyring::lookup_secret(std::string_view service, std::string_view key) const {
  const Attributes a = attributes_of(application_, service, key);
  CallDeadline deadline(call_limit_);
  if (auto bus = connect_session_bus(deadline); !bus) return err(bus.error());
  Search search;
  if (auto found = search_items(search,
                                secret_attributes_build(credential_schema(), "application", a.application.c_str(),
                                                        "service", a.service.c_str(), "key", a.key.c_str(), nullptr),
                                SECRET_SEARCH_NONE, deadline);
      !found) {
    return err(found.error());
  }
  if (search.items == nullptr) return err(KeyringError::no_password_found());
  auto secret = item_secret(search, static_cast<SecretItem*>(search.items->data), deadline);
  if (!secret) return err(secret.error());
  return std::move(*secret);
}

Result<std::vector<Result<std::string, KeyringError>>, KeyringError> SecureKeyring::get_entries(
    std::span<const std::string_view> services, std::string_view key) const {
  const std::string application = escape_text(application_);
  const std::string escaped_key = escape_text(key);
  std::vector<std::string> wanted;
  wanted.reserve(services.size());
  for (std::string_view service : services) wanted.push_back(escape_text(service));
  CallDeadline deadline(call_limit_);
  if (auto bus = connect_session_bus(deadline); !bus) return err(bus.error());
  Search search;
  if (auto found = search_items(search,
                                secret_attributes_build(credential_schema(), "application", application.c_str(), "key",
                                                        escaped_key.c_str(), nullptr),
                                SECRET_SEARCH_ALL, deadline);
      !found) {
    return err(found.error());
  }
  // Each service's first item, as a look-up of it alone takes the first.
  std::vector<SecretItem*> first(services.size(), nullptr);
  for (GList* at = search.items; at != nullptr; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    GHashTable* held = secret_item_get_attributes(item);
    const auto* service = static_cast<const char*>(g_hash_table_lookup(held, "service"));
    for (std::size_t i = 0; service != nullptr && i < wanted.size(); ++i) {
      if (first[i] == nullptr && wanted[i] == service) first[i] = item;
    }
    g_hash_table_unref(held);
  }
  std::vector<Result<std::string, KeyringError>> out;
  out.reserve(services.size());
  for (SecretItem* item : first) {
    if (item == nullptr) {
      out.emplace_back(err(KeyringError::no_password_found()));
      continue;
    }
    auto secret = item_secret(search, item, deadline);
    if (!secret) return err(secret.error());
    out.push_back(std::move(*secret));
  }
  return out;
}

Result<void, KeyringError> SecureKeyring::store_secret(std::string_view service, std::string_view key,
                                                       std::string_view value, const char* content_type) const {
  const Attributes a = attributes_of(application_, service, key);
  const std::string label = credential_target_name(application_, service, key);
  CallDeadline deadline(call_limit_);
  if (auto bus = connect_session_bus(deadline); !bus) return err(bus.error());

  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), content_type);
  GError* raw = nullptr;
  const gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, deadline.cancellable(), &raw,
      "application", a.application.c_str(), "service", a.service.c_str(), "key", a.key.c_str(), nullptr);
  secret_value_unref(secret);
  if (!stored) {
    if (raw == nullptr) return err(KeyringError::secret_service());
    return err(map_error("store", ErrorPtr(raw), deadline));
  }
  return {};
}

Result<std::string, KeyringError> SecureKeyring::get_value(std::string_view service, std::string_view key) const {
  auto text = lookup_secret(service, key);
  if (!text) return text;
  // Another program may have stored bytes that are no text under our
  // attributes.
  if (auto bad = check_utf8(*text)) return err(KeyringError::parse(std::move(*bad)));
  return text;
}

Result<bool, KeyringError> SecureKeyring::set_value(std::string_view service, std::string_view key,
                                                    std::string_view value) const {
  const bool existed = get_value(service, key).has_value();
  if (auto stored = store_secret(service, key, value, "text/plain"); !stored) return err(stored.error());
  return existed;
}

Result<void, KeyringError> SecureKeyring::store_value(std::string_view service, std::string_view key,
                                                      std::string_view value) const {
  return store_secret(service, key, value, "text/plain");
}

Result<std::vector<uint8_t>, KeyringError> SecureKeyring::get_bytes(std::string_view service,
                                                                    std::string_view key) const {
  auto secret = lookup_secret(service, key);
  if (!secret) return err(secret.error());
  return std::vector<uint8_t>(secret->begin(), secret->end());
}

Result<void, KeyringError> SecureKeyring::set_bytes(std::string_view service, std::string_view key,
                                                    std::span<const uint8_t> value) const {
  const std::string_view bytes(reinterpret_cast<const char*>(value.data()), value.size());
  return store_secret(service, key, bytes, "application/octet-stream");
}

Result<void, KeyringError> SecureKeyring::delete_value(std::string_view service, std::string_view key) const {
  const Attributes a = attributes_of(application_, service, key);
  CallDeadline deadline(call_limit_);
  if (auto bus = connect_session_bus(deadline); !bus) return err(bus.error());

  GError* raw = nullptr;
  const gboolean removed = secret_password_clear_sync(credential_schema(), deadline.cancellable(), &raw, "application",
                                                      a.application.c_str(), "service", a.service.c_str(), "key",
                                                      a.key.c_str(), nullptr);
  if (raw != nullptr) return err(map_error("delete", ErrorPtr(raw), deadline));
  if (!removed) return err(KeyringError::no_password_found());
  return {};
}

namespace {

// The service's own text of a failed probe step, or what took too long.
std::string probe_failure(GError* raw, CallDeadline& deadline, std::chrono::milliseconds limit) {
  ErrorPtr e(raw);
  if (deadline.expired() || (e && g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)))
    return fmt::format("the Secret Service gave no answer within {} ms", limit.count());
  if (!e) return "the Secret Service refused the call";
  // The bus's words for a name nobody owns and nothing can start.
  if (g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return "no program provides one. Start a keyring, and the program finds it without a restart";
  std::string text = e->message != nullptr ? e->message : "";
  // GDBus puts the remote error's name before its message.
  if (gchar* remote = g_dbus_error_get_remote_error(e.get())) {
    g_dbus_error_strip_remote_error(e.get());
    text = e->message != nullptr ? e->message : "";
    g_free(remote);
  }
  return text.empty() ? std::string("the Secret Service failed the call") : text;
}

}  // namespace

Result<void, std::string> probe_secret_service(std::string_view application, std::chrono::milliseconds limit) {
  CallDeadline deadline(limit);
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &raw);
  if (bus == nullptr) return err("no session bus: " + probe_failure(raw, deadline, limit));
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_object_unref(bus);

  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, deadline.cancellable(), &raw);
  if (service == nullptr) return err(probe_failure(raw, deadline, limit));
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, deadline.cancellable(), &raw);
  g_object_unref(service);
  if (raw != nullptr) return err(probe_failure(raw, deadline, limit));
  if (collection == nullptr) return err(std::string("the Secret Service has no default keyring to keep secrets in"));
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return {};

  const Attributes a = attributes_of(application, "secret-service-probe", "probe");
  SecretValue* secret = secret_value_new("probe", 5, "text/plain");
  const gboolean stored = secret_password_store_binary_sync(
      credential_schema(), SECRET_COLLECTION_DEFAULT, "secret service probe", secret, deadline.cancellable(), &raw,
      "application", a.application.c_str(), "service", a.service.c_str(), "key", a.key.c_str(), nullptr);
  secret_value_unref(secret);
  if (!stored) return err(probe_failure(raw, deadline, limit));
  (void)secret_password_clear_sync(credential_schema(), deadline.cancellable(), &raw, "application",
                                   a.application.c_str(), "service", a.service.c_str(), "key", a.key.c_str(), nullptr);
  if (raw != nullptr) return err(probe_failure(raw, deadline, limit));
  return {};
}

}  // namespace lumerk
