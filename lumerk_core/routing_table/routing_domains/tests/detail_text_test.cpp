// The text forms of the two routing-domain details.
#include <gtest/gtest.h>

#include "lumerk_core/routing_table/routing_domains/local_network/detail.h"
#include "lumerk_core/routing_table/routing_domains/public_internet/detail.h"
#include "lumerk_core/routing_table/routing_domains/tests/domain_fixture.h"

namespace lumerk::testing::detail_text_test {
namespace {

TEST(RoutingDomainDetailText, EmptyDetailsWriteNoneForEachMissingPart) {
  DomainFixture f;
  for (bool alternate : {false, true}) {
    const auto ln = f.read_ln([&](const RoutingDomainDetail& d) {
      const auto* detail = d.as_any<LocalNetworkRoutingDomainDetail>();
      EXPECT_NE(detail, nullptr);
      return detail ? std::pair(detail->to_text(alternate), d.common().to_text(alternate))
                    : std::pair(std::string(), std::string());
    });
    EXPECT_EQ(ln.first, "Interface Addresses:\n    None\nLast Relay Requirements:\n    None\n" + ln.second)
        << alternate;

    const auto pi = f.read_pi([&](const RoutingDomainDetail& d) {
      const auto* detail = d.as_any<PublicInternetRoutingDomainDetail>();
      EXPECT_NE(detail, nullptr);
      return detail ? std::pair(detail->to_text(alternate), d.common().to_text(alternate))
                    : std::pair(std::string(), std::string());
    });
    EXPECT_EQ(pi.first,
              "Interface Addresses:\n    None\nPublished Peer Info:\n    None\nLast Relay Requirements:\n    None\n" +
                  pi.second)
        << alternate;
  }
}

}  // namespace
}  // namespace lumerk::testing::detail_text_test
