// The registry of one network core's components, which is also the core
// context: it owns the components, keeps the order of their first
// registration, finds a component by its type, and drives all of them
// through init and post_init at start-up and pre_terminate and terminate at
// shut-down. It carries the start-up options, the interned program name,
// namespace and log key, the core's event bus, and the directory of shared
// objects that the crypto layer looks its siblings up in.
//
// A handle is cheap to copy; the core lives as long as any strong handle.
// Components hold weak handles, so the registry's ownership of them is the
// only cycle, and it ends when the last outside handle goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lumerk_core/component/component.h"
#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/lumerk_config/startup_options.h"
#include "lumerk_tools/async_mutex.h"
#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/source_location.h"
#include "lumerk_tools/tools.h"  // intern_text

namespace lumerk {

namespace detail {

struct ComponentTypeIdHash {
  std::size_t operator()(const ComponentTypeId& t) const { return std::hash<const void*>()(t.key); }
};

struct LumerkComponentRegistryInner {
  std::unordered_map<ComponentTypeId, std::shared_ptr<LumerkComponent>, ComponentTypeIdHash> type_map;
  std::vector<ComponentTypeId> init_order;
};

struct LumerkComponentRegistryUnlockedInner {
  explicit LumerkComponentRegistryUnlockedInner(LumerkStartupOptions options);
  ~LumerkComponentRegistryUnlockedInner();

  std::mutex inner_mutex;
  LumerkComponentRegistryInner inner;  // under inner_mutex
  const LumerkStartupOptions startup_options;
  const std::string_view namespace_;
  const std::string_view program_name;
  const std::string_view log_key;
  EventBus event_bus;
  AsyncMutex<bool> init_lock{false};  // "initialized"
  const ComponentDirectoryHandle directory;
};

}  // namespace detail

class LumerkComponentRegistry {
 public:
  // A registry with no components and a stopped event bus.
  static LumerkComponentRegistry create(LumerkStartupOptions options);

  // `make` receives a registry handle and returns the new component as a
  // shared handle of a LumerkComponent type.
  template <class F>
  void register_component(F&& make) const {
    std::shared_ptr<LumerkComponent> component = std::forward<F>(make)(*this);
    add(std::move(component));
  }
  template <class F, class Context>
  void register_with_context(F&& make, Context context) const {
    std::shared_ptr<LumerkComponent> component = std::forward<F>(make)(*this, std::move(context));
    add(std::move(component));
  }

  // The registered component of type T, or nullptr.
  template <class T>
  std::shared_ptr<T> lookup() const {
    std::shared_ptr<LumerkComponent> found;
    {
      std::lock_guard lock(inner_->inner_mutex);
      auto it = inner_->inner.type_map.find(component_type_id<T>());
      if (it == inner_->inner.type_map.end()) return nullptr;
      found = it->second;
    }
    AnyComponent any = found->as_any();
    Result<void, std::string> same_type;
    if (any.type != component_type_id<T>()) same_type = err(std::string(found->name()));
    unwrap_or_log(std::move(same_type));
    return std::static_pointer_cast<T>(std::move(any.object));
  }

  // A snapshot of the components in registration order.
  std::vector<std::shared_ptr<LumerkComponent>> components_in_init_order() const;

  Awaitable<Result<void, ErrorReport>> init() const;
  Awaitable<Result<void, ErrorReport>> post_init() const;
  Awaitable<void> pre_terminate() const;
  Awaitable<void> terminate() const;

  const LumerkStartupOptions& startup_options() const { return inner_->startup_options; }
  const std::shared_ptr<const LumerkConfig>& config() const { return inner_->startup_options.config; }
  const UpdateCallback& update_callback() const { return inner_->startup_options.update_callback; }
  EventBus event_bus() const { return inner_->event_bus; }
  std::string_view program_name() const { return inner_->program_name; }
  std::string_view namespace_() const { return inner_->namespace_; }
  std::string_view log_key() const { return inner_->log_key; }
  // Where the crypto layer finds the Crypto component and its cache.
  const ComponentDirectoryHandle& component_directory() const { return inner_->directory; }

  WeakLumerkComponentRegistry downgrade() const { return WeakLumerkComponentRegistry(inner_); }

  friend bool operator==(const LumerkComponentRegistry& a, const LumerkComponentRegistry& b) {
    return a.inner_ == b.inner_;
  }

 private:
  friend class WeakLumerkComponentRegistry;
  explicit LumerkComponentRegistry(std::shared_ptr<detail::LumerkComponentRegistryUnlockedInner> inner)
      : inner_(std::move(inner)) {}
  void add(std::shared_ptr<LumerkComponent> component) const;

  std::shared_ptr<detail::LumerkComponentRegistryUnlockedInner> inner_;
};

// Registers a core's set of components with its registry, in their order.
using RegisterComponents = std::function<void(const LumerkComponentRegistry&)>;

// The sibling of type T. A missing component is a broken invariant: it logs
// with the caller's location and stops the program.
template <class T>
std::shared_ptr<T> registry_component(const LumerkComponentRegistry& registry,
                                      SourceLocation location = SourceLocation::current()) {
  auto c = registry.lookup<T>();
  return unwrap_or_log(c ? std::optional(std::move(c)) : std::nullopt, location);
}

}  // namespace lumerk
