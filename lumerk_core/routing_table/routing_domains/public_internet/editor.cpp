#include "lumerk_core/routing_table/routing_domains/public_internet/editor.h"

#include "lumerk_core/logging/core_log.h"

namespace lumerk {

bool PublicInternetRoutingDomainEditor::write_detail(const DetailWriter& write) {
  return detail_.write([&](RoutingDomainDetail& detail) {
    auto* public_internet = detail.as_any_mut<PublicInternetRoutingDomainDetail>();
    if (!public_internet) {
      core_log(log::Level::Error, "rtab", detail_.log_key(),
               "Failed to downcast routing domain detail to PublicInternetRoutingDomainDetail");
      return false;
    }
    write(*public_internet);
    return true;
  });
}

}  // namespace lumerk
