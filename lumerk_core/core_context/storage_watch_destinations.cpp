#include "lumerk_core/core_context/storage_watch_destinations.h"

#include "lumerk_core/storage_manager/storage_manager.h"

namespace lumerk {

namespace {

class StorageManagerWatchDestinations final : public OutboundWatchDestinations {
 public:
  explicit StorageManagerWatchDestinations(WeakLumerkComponentRegistry registry) : registry_(std::move(registry)) {}
  std::vector<Destination> outbound_watch_destinations() const override {
    const std::optional<LumerkComponentRegistry> registry = registry_.upgrade();
    const std::shared_ptr<StorageManager> storage = registry ? registry->lookup<StorageManager>() : nullptr;
    return storage ? storage->outbound_watch_destinations() : std::vector<Destination>{};
  }

 private:
  WeakLumerkComponentRegistry registry_;
};

}  // namespace

std::shared_ptr<OutboundWatchDestinations> storage_manager_watch_destinations(const LumerkComponentRegistry& registry) {
  return std::make_shared<StorageManagerWatchDestinations>(registry.downgrade());
}

}  // namespace lumerk
