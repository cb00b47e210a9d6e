// The least of the network core's component registry and log facilities
// that the crypto layer needs: a counted registry handle that crypto systems
// hold for their whole life, lookup of a component by type, and the log
// facility maker. The full registry with the component lifecycle belongs to
// the core context and grows there.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumerk_tools/log.h"
#include "lumerk_tools/result.h"

namespace lumerk {

namespace detail {
// A key per type that needs no complete type (unlike typeid).
template <class T>
struct RegistryTypeKey {
  static constexpr char id = 0;
};
}  // namespace detail

class LumerkComponentRegistry {
 public:
  // Stores the component under its type; a second registration of the same
  // type replaces the stored object.
  template <class C>
  void register_component(std::shared_ptr<C> component) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = components_.insert_or_assign(&detail::RegistryTypeKey<C>::id, std::shared_ptr<void>(component));
    (void)it;
    if (!inserted) log::error("registry", "should not register same component twice");
  }

  // Releases every stored component, as at shut-down of the network core.
  // Components hold counted references to the registry, so this is what
  // lets both go.
  void release_all() {
    std::unordered_map<const void*, std::shared_ptr<void>> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(components_);
    }
  }

  // A new counted reference to the component stored under C, or nullptr.
  template <class C>
  std::shared_ptr<C> lookup() const {
    std::lock_guard lock(mutex_);
    auto it = components_.find(&detail::RegistryTypeKey<C>::id);
    if (it == components_.end()) return nullptr;
    return std::static_pointer_cast<C>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<void>> components_;
};

using LumerkComponentRegistryHandle = std::shared_ptr<LumerkComponentRegistry>;

struct LogFacility {
  std::string name;
  std::vector<std::string> groups;
};

// A facility name is a non-empty identifier; group tags begin with "#".
Result<LogFacility, std::string> new_log_facility(std::string name, std::vector<std::string> groups);

}  // namespace lumerk
