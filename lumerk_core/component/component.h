// The interface of the network core's long-lived components. A component
// reaches the core's shared state (configuration, update callback, event
// bus, log key) and its siblings through the registry handle it was built
// with; it holds that handle weakly, so a core that is shut down and let go
// is freed even while the registry owns its components.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumerk_core/logging/log_facilities.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/core_types/values/update_callback.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_tools/asio.h"
#include "lumerk_tools/event_bus.h"
#include "lumerk_tools/result.h"

namespace lumerk {

class LumerkComponentRegistry;
namespace detail {
struct LumerkComponentRegistryUnlockedInner;
}

// The identity of a concrete component type.
struct ComponentTypeId {
  const void* key = nullptr;
  bool operator==(const ComponentTypeId&) const = default;
};

template <class T>
ComponentTypeId component_type_id() {
  static const char tag = 0;
  return ComponentTypeId{&tag};
}

// A component's object behind a type-erased handle, with its concrete type.
struct AnyComponent {
  std::shared_ptr<void> object;
  ComponentTypeId type;
};

// A registry handle that does not keep the registry alive.
class WeakLumerkComponentRegistry {
 public:
  WeakLumerkComponentRegistry() = default;
  explicit WeakLumerkComponentRegistry(std::weak_ptr<detail::LumerkComponentRegistryUnlockedInner> inner)
      : inner_(std::move(inner)) {}
  // The registry, or nothing once it has been freed.
  std::optional<LumerkComponentRegistry> upgrade() const;
  bool expired() const { return inner_.expired(); }

 private:
  std::weak_ptr<detail::LumerkComponentRegistryUnlockedInner> inner_;
};

class LumerkComponentRegistryAccessor {
 public:
  explicit LumerkComponentRegistryAccessor(const LumerkComponentRegistry& registry);
  virtual ~LumerkComponentRegistryAccessor() = default;

  // The registry; using a component after its core was freed is a broken
  // invariant that stops the program.
  LumerkComponentRegistry registry() const;
  std::shared_ptr<const LumerkConfig> config() const;
  UpdateCallback update_callback() const;
  EventBus event_bus() const;
  // Interned for the process; empty once the core was freed.
  std::string_view log_key() const;

 private:
  WeakLumerkComponentRegistry registry_;
};

class LumerkComponent : public LumerkComponentRegistryAccessor, public std::enable_shared_from_this<LumerkComponent> {
 public:
  using LumerkComponentRegistryAccessor::LumerkComponentRegistryAccessor;

  // The object that lookups of the component's type hand out.
  virtual AnyComponent as_any() = 0;
  virtual std::string debug_text() const { return std::string(name()); }
  virtual std::string_view name() const = 0;
  virtual LogFacilityMap log_facilities() const = 0;
  virtual Awaitable<Result<void, ErrorReport>> init() = 0;
  virtual Awaitable<Result<void, ErrorReport>> post_init() = 0;
  virtual Awaitable<void> pre_terminate() = 0;
  virtual Awaitable<void> terminate() = 0;

  // How many shared handles refer to the component (counted on the object
  // that lookups hand out).
  virtual long handle_count() const { return weak_from_this().use_count(); }
};

// The usual base of a component that is its own looked-up object:
//
//   class NetworkManager final : public LumerkComponentBase<NetworkManager> {
//    public:
//     NetworkManager(const LumerkComponentRegistry& registry, NetworkManagerStartupContext context);
//     std::string_view name() const override { return "NetworkManager"; }
//     ...
//   };
//
// The core's start-up registers it in its place (register_core_components)
// with registry.register_with_context(make, NetworkManagerStartupContext{}),
// and its siblings reach it with registry_component<NetworkManager>(registry()).
template <class Self>
class LumerkComponentBase : public LumerkComponent {
 public:
  using LumerkComponent::LumerkComponent;
  AnyComponent as_any() override {
    return AnyComponent{std::static_pointer_cast<Self>(shared_from_this()), component_type_id<Self>()};
  }
};

}  // namespace lumerk
