#include <memory>
#include <mutex>
#include <shared_mutex>

#include "lumerk_core/network_manager/network_manager.h"

namespace lumerk {

bool NetworkManager::network_needs_restart() const {
  std::shared_ptr<PlatformNetwork> net;
  {
    std::shared_lock lock(components_mutex_);
    if (components_) net = components_->net;
  }
  return net && net->needs_restart();
}

}  // namespace lumerk
