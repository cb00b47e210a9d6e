#include "lumerk_core/network_manager/network/native/transport_services.h"

#include <optional>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

std::shared_ptr<NetworkManagerServices> TransportRegistry::network_manager() const {
  auto nm = network_manager_.lock();
  std::optional<std::shared_ptr<NetworkManagerServices>> found;
  if (nm) found = std::move(nm);
  return unwrap_or_log(std::move(found));
}

}  // namespace lumerk
