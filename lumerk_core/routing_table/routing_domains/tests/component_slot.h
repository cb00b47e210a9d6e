// A shared object served as a registry's component of its type, for tests
// and benchmarks that build a registry by hand.
#pragma once

#include <memory>
#include <string_view>

#include "lumerk_core/component/component.h"
#include "lumerk_core/component/component_registry.h"

namespace lumerk::testing {

template <class T>
class ComponentSlot final : public LumerkComponent {
 public:
  ComponentSlot(const LumerkComponentRegistry& registry, std::shared_ptr<T> object, std::string_view name)
      : LumerkComponent(registry), object_(std::move(object)), name_(name) {}
  AnyComponent as_any() override { return {object_, component_type_id<T>()}; }
  std::string_view name() const override { return name_; }
  LogFacilityMap log_facilities() const override { return {}; }
  Awaitable<Result<void, ErrorReport>> init() override { co_return Result<void, ErrorReport>{}; }
  Awaitable<Result<void, ErrorReport>> post_init() override { co_return Result<void, ErrorReport>{}; }
  Awaitable<void> pre_terminate() override { co_return; }
  Awaitable<void> terminate() override { co_return; }

 private:
  std::shared_ptr<T> object_;
  std::string_view name_;
};

}  // namespace lumerk::testing
