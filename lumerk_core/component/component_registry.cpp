#include "lumerk_core/component/component_registry.h"

#include <cstdio>
#include <set>
#include <string>

#include "lumerk_core/logging/core_log.h"
#include "lumerk_tools/tools.h"

namespace lumerk {

namespace {

constexpr std::string_view kFacility = "registry";

using Inner = detail::LumerkComponentRegistryUnlockedInner;
using ComponentList = std::vector<std::shared_ptr<LumerkComponent>>;

void log_registry(const Inner& inner, log::Level level, std::string message) {
  core_log(level, kFacility, inner.log_key, std::move(message));
}

ComponentList snapshot_in_init_order(Inner& inner) {
  std::lock_guard lock(inner.inner_mutex);
  ComponentList list;
  list.reserve(inner.inner.init_order.size());
  for (const auto& type : inner.inner.init_order) {
    auto it = inner.inner.type_map.find(type);
    std::optional<std::shared_ptr<LumerkComponent>> found;
    if (it != inner.inner.type_map.end()) found = it->second;
    list.push_back(unwrap_or_log(std::move(found)));
  }
  return list;
}

// Terminates the components of `list` from the last to the first, warning
// about each one that is still held outside the registry and this list.
Awaitable<void> reverse_terminate(const Inner& inner, ComponentList list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    const long count = (*it)->handle_count();
    if (count > 2) {
      log_registry(inner, log::Level::Warn,
                   "Terminating component '" + std::string((*it)->name()) + "' while still referenced (" +
                       std::to_string(count - 2) + " extra references)");
    }
    co_await (*it)->terminate();
  }
}

Awaitable<Result<void, ErrorReport>> init_impl(std::shared_ptr<Inner> inner) {
  auto guard = inner->init_lock.try_lock();
  if (!guard) co_return err(ErrorReport("init should only happen one at a time"));
  if (**guard) co_return err(ErrorReport("already initialized"));

  ComponentList components = snapshot_in_init_order(*inner);
  std::vector<LogFacilityMap> facilities;
  facilities.reserve(components.size());
  for (const auto& c : components) facilities.push_back(c->log_facilities());
  if (auto added = add_log_facilities(inner->log_key, facilities); !added)
    co_return err(ErrorReport::from_api_error(std::move(added.error())));

  if (auto started = inner->event_bus.startup(); !started)
    co_return err(ErrorReport::wrap("failed to start the event bus", started.error()));

  ComponentList initialized;
  for (const auto& c : components) {
    auto result = co_await c->init();
    if (!result) {
      log_registry(*inner, log::Level::Error,
                   "Error initializing component '" + std::string(c->name()) + "': " + result.error().to_string());
      auto rollback = reverse_terminate(*inner, std::move(initialized));
      co_await std::move(rollback);
      co_await inner->event_bus.shutdown();
      co_return err(std::move(result.error()));
    }
    initialized.push_back(c);
  }
  **guard = true;
  co_return Result<void, ErrorReport>{};
}

Awaitable<Result<void, ErrorReport>> post_init_impl(std::shared_ptr<Inner> inner) {
  auto guard = inner->init_lock.try_lock();
  if (!guard) co_return err(ErrorReport("init should only happen one at a time"));
  if (!**guard) co_return err(ErrorReport("not initialized"));

  ComponentList components = snapshot_in_init_order(*inner);
  ComponentList done;
  for (const auto& c : components) {
    auto result = co_await c->post_init();
    if (!result) {
      for (auto it = done.rbegin(); it != done.rend(); ++it) co_await (*it)->pre_terminate();
      co_return err(std::move(result.error()));
    }
    done.push_back(c);
  }
  co_return Result<void, ErrorReport>{};
}

Awaitable<void> pre_terminate_impl(std::shared_ptr<Inner> inner) {
  auto guard = inner->init_lock.try_lock();
  if (!guard) {
    log_registry(*inner, log::Level::Error, "terminate should only happen one at a time");
    co_return;
  }
  if (!**guard) {
    log_registry(*inner, log::Level::Error, "not initialized");
    co_return;
  }
  ComponentList components = snapshot_in_init_order(*inner);
  for (auto it = components.rbegin(); it != components.rend(); ++it) co_await (*it)->pre_terminate();
}

Awaitable<void> terminate_impl(std::shared_ptr<Inner> inner) {
  auto guard = inner->init_lock.try_lock();
  if (!guard) {
    log_registry(*inner, log::Level::Error, "terminate should only happen one at a time");
    co_return;
  }
  if (!**guard) {
    log_registry(*inner, log::Level::Error, "not initialized");
    co_return;
  }
  auto terminating = reverse_terminate(*inner, snapshot_in_init_order(*inner));
  co_await std::move(terminating);
  co_await inner->event_bus.shutdown();
  if (auto removed = remove_log_facilities(inner->log_key); !removed)
    std::fprintf(stderr, "Error terminating log facilities: %s\n", removed.error().to_string().c_str());
  **guard = false;
}

}  // namespace

namespace detail {

LumerkComponentRegistryUnlockedInner::LumerkComponentRegistryUnlockedInner(LumerkStartupOptions options)
    : startup_options(std::move(options)),
      namespace_(intern_text(startup_options.config->namespace_)),
      program_name(intern_text(startup_options.config->program_name)),
      log_key(intern_text(make_log_key(program_name, namespace_))),
      directory(std::make_shared<ComponentDirectory>()) {}

LumerkComponentRegistryUnlockedInner::~LumerkComponentRegistryUnlockedInner() {
  // The components go first, then what the crypto layer keeps of them.
  LumerkComponentRegistryInner released;
  {
    std::lock_guard lock(inner_mutex);
    std::swap(released, inner);
  }
  released.type_map.clear();
  directory->release_all();
}

}  // namespace detail

std::optional<LumerkComponentRegistry> WeakLumerkComponentRegistry::upgrade() const {
  auto inner = inner_.lock();
  if (!inner) return std::nullopt;
  return LumerkComponentRegistry(std::move(inner));
}

LumerkComponentRegistry LumerkComponentRegistry::create(LumerkStartupOptions options) {
  return LumerkComponentRegistry(std::make_shared<detail::LumerkComponentRegistryUnlockedInner>(std::move(options)));
}

void LumerkComponentRegistry::add(std::shared_ptr<LumerkComponent> component) const {
  const ComponentTypeId type = component->as_any().type;
  std::shared_ptr<LumerkComponent> replaced;  // released after the lock
  {
    std::lock_guard lock(inner_->inner_mutex);
    auto [it, inserted] = inner_->inner.type_map.try_emplace(type, component);
    if (inserted) {
      inner_->inner.init_order.push_back(type);
    } else {
      replaced = std::exchange(it->second, std::move(component));
    }
  }
  if (replaced) log_registry(*inner_, log::Level::Error, "should not register same component twice");
}

std::vector<std::shared_ptr<LumerkComponent>> LumerkComponentRegistry::components_in_init_order() const {
  return snapshot_in_init_order(*inner_);
}

Awaitable<Result<void, ErrorReport>> LumerkComponentRegistry::init() const { return init_impl(inner_); }
Awaitable<Result<void, ErrorReport>> LumerkComponentRegistry::post_init() const { return post_init_impl(inner_); }
Awaitable<void> LumerkComponentRegistry::pre_terminate() const { return pre_terminate_impl(inner_); }
Awaitable<void> LumerkComponentRegistry::terminate() const { return terminate_impl(inner_); }

// Accessors of a component.

LumerkComponentRegistryAccessor::LumerkComponentRegistryAccessor(const LumerkComponentRegistry& registry)
    : registry_(registry.downgrade()) {}

LumerkComponentRegistry LumerkComponentRegistryAccessor::registry() const { return unwrap_or_log(registry_.upgrade()); }

std::shared_ptr<const LumerkConfig> LumerkComponentRegistryAccessor::config() const { return registry().config(); }

UpdateCallback LumerkComponentRegistryAccessor::update_callback() const { return registry().update_callback(); }

EventBus LumerkComponentRegistryAccessor::event_bus() const { return registry().event_bus(); }

std::string_view LumerkComponentRegistryAccessor::log_key() const {
  auto registry = registry_.upgrade();
  if (!registry) return {};
  return registry->log_key();
}

}  // namespace lumerk
