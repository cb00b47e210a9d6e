// The outside-link check: what is opened (trimmed, letters unchanged) and
// what is refused, over a table of links.
#include <gtest/gtest.h>

#include <string>

#include "src/lib/commands/window_commands.h"

namespace tarnwick_app {
namespace {

TEST(ExternalLink, OpenedTrimmedOrRefusedWithTheOneText) {
  const std::string at_limit = "https://x.test/" + std::string(kMaxLinkBytes - 15, 'a');
  const struct {
    std::string url;
    std::string opened;  // empty: refused
  } cases[] = {
      {"https://example.test/a?b=1", "https://example.test/a?b=1"},
      {"  https://example.test/  ", "https://example.test/"},
      {"\t\u00a0https://example.test/\u3000\n", "https://example.test/"},
      {"HTTP://EXAMPLE.COM/A", "HTTP://EXAMPLE.COM/A"},
      {"Https://Example.test/Path", "Https://Example.test/Path"},
      {"mailto:ann@example.test", "mailto:ann@example.test"},
      {"https://example.test/ünïcödé", "https://example.test/ünïcödé"},
      {at_limit, at_limit},
      {"  " + at_limit + "  ", at_limit},
      {at_limit + "b", ""},
      {"file:///etc/passwd", ""},
      {"ftp://example.test/", ""},
      {"javascript:alert(1)", ""},
      {"https:example.test", ""},
      {"https://exa mple.test/", ""},
      {"https://example.test/\tx", ""},
      {"https://example.test/\u00a0x", ""},
      {"https://example.test/\u2028x", ""},
      {"https://example.test/\nx", ""},
      {"https://example.test/\u0085x", ""},
      {std::string("https://example.test/\0x", 23), ""},
      {"https://example.test/\x7f", ""},
      {"https://example.test/\xc2\x9f", ""},
      {"https://example.test/\xff", ""},
      {"", ""},
      {"   ", ""},
      {"\u2003", ""},
      {"mailto", ""},
  };
  for (const auto& c : cases) {
    auto link = external_link(c.url);
    if (c.opened.empty()) {
      ASSERT_FALSE(link) << c.url;
      EXPECT_EQ(link.error(), "Only http, https, and mailto links can be opened.");
    } else {
      ASSERT_TRUE(link) << c.url;
      EXPECT_EQ(*link, c.opened);
    }
  }
}

}  // namespace
}  // namespace tarnwick_app
