// The registry's interface around a component object that keeps its own
// plain lifecycle members (the stores, the crypto component, the routing
// table, the network manager, the RPC processor).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/logging/log_facilities.h"

namespace lumerk {

// Gives a component object the registry's interface. The object is created
// with the adapter and is what lookups of T hand out; handles to it count
// as handles to the component.
template <class T>
class ComponentAdapter : public LumerkComponent {
 public:
  ComponentAdapter(const LumerkComponentRegistry& registry, std::shared_ptr<T> object)
      : LumerkComponent(registry), object_(std::move(object)), name_(object_->name()), baseline_(object_.use_count()) {}

  AnyComponent as_any() override { return AnyComponent{object_, component_type_id<T>()}; }
  std::string_view name() const override { return name_; }
  LogFacilityMap log_facilities() const override { return log_facility_map(object_->log_facilities()); }
  long handle_count() const override { return weak_from_this().use_count() + (object_.use_count() - baseline_); }

 protected:
  const std::shared_ptr<T>& object() const { return object_; }

 private:
  std::shared_ptr<T> object_;
  std::string name_;  // some objects hand out their name as a new string
  long baseline_;     // handles of the object held by the adapter and its wiring
};

}  // namespace lumerk
