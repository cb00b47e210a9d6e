// The outside-link check: what is opened (trimmed, letters unchanged) and
// what is refused, over a table of links; the window requests of
// desktop_open_window and their refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/desktop_shell/shell_window.h"

#include "src/app/commands/window_commands.h"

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

namespace tarnwick_app {
namespace {

// The window asked for, as "label url title width×height min-width×min-height", or the error.
std::string requested(std::string mode, std::optional<std::string> kind = std::nullopt,
                      std::optional<std::string> id = std::nullopt, std::optional<std::string> title = std::nullopt) {
  auto spec = window_request("o:", mode, kind, id, title);
  if (!spec) return spec.error();
  return spec->label + " " + spec->url + " [" + spec->title + "] " + std::to_string(spec->width) + "x" +
         std::to_string(spec->height) + " " + std::to_string(spec->min_width) + "x" + std::to_string(spec->min_height) +
         (spec->hold_input_until_shown ? " keeps early input" : "");
}

TEST(WindowRequest, RowsSizesTitlesAndRefusals) {
  const std::string invalid = "Invalid conversation window request.";
  const std::string unsupported = "Unsupported desktop window type.";
  const struct {
    std::string got, expected;
  } cases[] = {
      {requested("settings"),
       "settings o:/index.html?desktop=settings [Messenger Settings] 610x560 470x410 keeps early input"},
      {requested("group-create", "dm", "7", "  "),
       "group-create o:/index.html?desktop=group-create [Create Group Chat] 470x520 390x400 keeps early input"},
      {requested("chat", "dm", "42"),
       "chat-dm-42 o:/index.html?desktop=chat&kind=dm&id=42 [Conversation] 420x340 340x280 keeps early input"},
      {requested("chat", "group", "9", " Ann "),
       "chat-group-9 o:/index.html?desktop=chat&kind=group&id=9 [ Ann ] 450x380 340x280 keeps early input"},
      // The id as read: one conversation, one label.
      {requested("chat", "dm", "+42"),
       "chat-dm-42 o:/index.html?desktop=chat&kind=dm&id=42 [Conversation] 420x340 340x280 keeps early input"},
      {requested("chat", "dm", "007", "\t\u3000"),
       "chat-dm-7 o:/index.html?desktop=chat&kind=dm&id=7 [Conversation] 420x340 340x280 keeps early input"},
      {requested("chat", "dm", "9223372036854775807"),
       "chat-dm-9223372036854775807 o:/index.html?desktop=chat&kind=dm&id=9223372036854775807 [Conversation] "
       "420x340 340x280 keeps early input"},
      {requested("Settings"), unsupported},
      {requested(""), unsupported},
      {requested("settings "), unsupported},
      {requested("chat"), invalid},
      {requested("chat", "dm"), invalid},
      {requested("chat", std::nullopt, "7"), invalid},
      {requested("chat", "DM", "7"), invalid},
      {requested("chat", "x", "7"), invalid},
      {requested("chat", "dm", "0"), invalid},
      {requested("chat", "dm", "-5"), invalid},
      {requested("chat", "dm", "abc"), invalid},
      {requested("chat", "dm", ""), invalid},
      {requested("chat", "dm", "+"), invalid},
      {requested("chat", "dm", " 7"), invalid},
      {requested("chat", "dm", "9223372036854775808"), invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace tarnwick_app
