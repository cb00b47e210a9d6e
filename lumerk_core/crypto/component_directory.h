// The least of the network core's component registry that the crypto layer
// needs: a directory of shared objects by type that crypto systems hold for
// their whole life and look their siblings up in (the Crypto component, the
// key-agreement cache), and the plain declaration of a log facility. The
// registry with the component lifecycle belongs to the core context; it owns
// one directory per core and releases it when the core is freed.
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

class ComponentDirectory {
 public:
  // Stores the object under its type; a second registration of the same
  // type replaces the stored object.
  template <class C>
  void register_component(std::shared_ptr<C> component) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] =
        components_.insert_or_assign(&detail::RegistryTypeKey<C>::id, std::shared_ptr<void>(component));
    (void)it;
    if (!inserted) log::error("registry", "should not register same component twice");
  }

  // Releases every stored object, as when the network core is freed.
  // Components hold counted references to the directory, so this is what
  // lets both go.
  void release_all() {
    std::unordered_map<const void*, std::shared_ptr<void>> released;
    {
      std::lock_guard lock(mutex_);
      released.swap(components_);
    }
  }

  // A new counted reference to the object stored under C, or nullptr.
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

using ComponentDirectoryHandle = std::shared_ptr<ComponentDirectory>;

// A log facility as a component declares it: a name and its "#" group tags.
// The logging layer checks and collects the declarations at start-up.
struct LogFacilityDecl {
  std::string name;
  std::vector<std::string> tags;
};

}  // namespace lumerk
