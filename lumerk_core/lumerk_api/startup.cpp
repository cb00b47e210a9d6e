#include "lumerk_core/lumerk_api/startup.h"

#include <set>
#include <string>
#include <tuple>

#include "lumerk_core/core_context/core_components.h"
#include "lumerk_core/logging/api_tracing_layer.h"
#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/async_tag_lock.h"

namespace lumerk {

namespace {

constexpr std::string_view kFacility = "corectx";
constexpr std::string_view kStartupLog = "lumerk_core::core_context";

#if defined(__x86_64__) && defined(__linux__)
constexpr std::string_view kBuildTarget = "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__) && defined(__linux__)
constexpr std::string_view kBuildTarget = "aarch64-unknown-linux-gnu";
#else
constexpr std::string_view kBuildTarget = "unknown";
#endif

struct StartupKey {
  std::string program_name;
  std::string namespace_;
  friend auto operator<=>(const StartupKey&, const StartupKey&) = default;
  friend bool operator==(const StartupKey&, const StartupKey&) = default;
};

struct StartupKeyHash {
  std::size_t operator()(const StartupKey& k) const {
    const std::size_t a = std::hash<std::string>()(k.program_name);
    return a ^ (std::hash<std::string>()(k.namespace_) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

AsyncTagLockTable<StartupKey, StartupKeyHash>& startup_locks() {
  static AsyncTagLockTable<StartupKey, StartupKeyHash> table;
  return table;
}

struct StartedSet {
  std::mutex mutex;
  std::set<StartupKey> keys;
};

StartedSet& started_set() {
  static StartedSet s;
  return s;
}

bool is_started(const StartupKey& key) {
  auto& s = started_set();
  std::lock_guard lock(s.mutex);
  return s.keys.contains(key);
}

void set_started(const StartupKey& key, bool started) {
  auto& s = started_set();
  std::lock_guard lock(s.mutex);
  if (started)
    s.keys.insert(key);
  else
    s.keys.erase(key);
}

void log_core(std::string_view log_key, log::Level level, std::string message) {
  core_log(level, kFacility, log_key, std::move(message));
}

// The start-up's callback registration: removed again unless the start-up
// completes, whether it fails or is abandoned. A failed removal is logged;
// the start-up's own error is what the caller gets.
class CallbackRegistration {
 public:
  explicit CallbackRegistration(std::string log_key) : log_key_(std::move(log_key)) {}
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration() {
    if (!kept_) remove();
  }
  void keep() { kept_ = true; }

 private:
  void remove() const {
    if (auto removed = ApiTracingLayer::remove_callback(log_key_); !removed)
      log::error(kStartupLog, "Error removing callback from ApiTracingLayer: " + removed.error().to_string());
  }
  std::string log_key_;
  bool kept_ = false;
};

void log_banner(const LumerkConfig& config, std::string_view log_key) {
  if (config.internal && !(*config.internal == internal_config()))
    log_core(log_key, log::Level::Warn,
             "LumerkConfig.internal tuning was provided but internal tuning is not supported; ignoring it and using "
             "built-in defaults");
  log_core(log_key, log::Level::Info, "Lumerk API starting up");
  log_core(log_key, log::Level::Info, "Build Target: " + std::string(kBuildTarget));
  log_core(log_key, log::Level::Info, "Program Name: " + config.program_name);
  if (!config.namespace_.empty()) log_core(log_key, log::Level::Info, "Namespace:    " + config.namespace_);
  log_core(log_key, log::Level::Info, "Features:     []");
  log_core(log_key, log::Level::Info, "Version:      " + std::string(kLumerkCoreVersion));
}

// The core context with every component initialised and post-initialised.
Awaitable<APIResult<LumerkComponentRegistry>> startup_core(LumerkStartupOptions options,
                                                           RegisterComponents register_components) {
  const LumerkConfig& config = *options.config;
  const std::string log_key = make_log_key(config.program_name, config.namespace_);
  if (auto added = ApiTracingLayer::add_callback(log_key, options.update_callback); !added)
    co_return err(std::move(added.error()));
  CallbackRegistration callback(log_key);

  const LumerkComponentRegistry registry = LumerkComponentRegistry::create(std::move(options));
  log_banner(*registry.config(), log_key);
  register_components(registry);

  auto init = registry.init();
  auto initialized = co_await std::move(init);
  if (!initialized) co_return err(initialized.error().to_api_error());

  auto post_init = registry.post_init();
  auto post_initialized = co_await std::move(post_init);
  if (!post_initialized) {
    auto terminate = registry.terminate();
    co_await std::move(terminate);
    co_return err(post_initialized.error().to_api_error());
  }

  log_core(log_key, log::Level::Info, "Lumerk API startup complete");
  callback.keep();
  co_return registry;
}

}  // namespace

Awaitable<APIResult<LumerkAPI>> api_startup(UpdateCallback update_callback, LumerkConfig config) {
  return api_startup_with_components(std::move(update_callback), std::move(config),
                                     core_components_with(CoreStartupOptions{}));
}

Awaitable<APIResult<LumerkAPI>> api_startup_with_components(UpdateCallback update_callback, LumerkConfig config,
                                                            RegisterComponents register_components) {
  StartupKey key{config.program_name, config.namespace_};
  auto lock_wait = startup_locks().lock_tag(key);
  auto startup_guard = co_await std::move(lock_wait);
  if (is_started(key)) co_return err(LumerkAPIError::already_initialized());

  auto options = LumerkStartupOptions::create(std::move(config), std::move(update_callback));
  if (!options) co_return err(std::move(options.error()));

  auto core = startup_core(std::move(*options), std::move(register_components));
  auto registry = co_await std::move(core);
  if (!registry) co_return err(std::move(registry.error()));

  LumerkAPI api = LumerkAPI::create(std::move(*registry));
  set_started(key, true);
  co_return api;
}

Awaitable<void> api_shutdown(LumerkComponentRegistry context) {
  std::optional<LumerkComponentRegistry> core(std::move(context));
  StartupKey key{core->config()->program_name, core->config()->namespace_};
  auto lock_wait = startup_locks().lock_tag(key);
  auto shutdown_guard = co_await std::move(lock_wait);
  if (!is_started(key)) co_return;

  const std::string_view log_key = core->log_key();
  log_core(log_key, log::Level::Info, "Lumerk API shutting down");
  auto pre_terminate = core->pre_terminate();
  co_await std::move(pre_terminate);
  auto terminate = core->terminate();
  co_await std::move(terminate);
  log_core(log_key, log::Level::Info, "Lumerk API shutdown complete");

  if (auto removed = ApiTracingLayer::remove_callback(make_log_key(key.program_name, key.namespace_)); !removed)
    log::error(kStartupLog, "Error removing callback from ApiTracingLayer: " + removed.error().to_string());
  set_started(key, false);
  // The core is freed here, under the key's lock, unless someone else still
  // holds its context.
  core.reset();
}

bool is_core_started(std::string_view program_name, std::string_view namespace_) {
  return is_started(StartupKey{std::string(program_name), std::string(namespace_)});
}

}  // namespace lumerk
