#include "lumerk_core/network_manager/connections/tests/manager_fixture.h"

namespace lumerk::testing {

std::shared_ptr<AddressFilter> make_test_address_filter() {
  return std::make_shared<AddressFilter>(std::make_shared<ComponentDirectory>());
}

std::size_t filter_count(const AddressFilter& filter, const Address& address) {
  return filter.connection_count(address);
}

}  // namespace lumerk::testing
