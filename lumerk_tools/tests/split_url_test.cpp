#include <gtest/gtest.h>

#include <random>

#include "lumerk_tools/split_url.h"

namespace lumerk::split_url_test {
namespace {
namespace ip = boost::asio::ip;

SplitUrlHost name(std::string n) { return SplitUrlHost{std::move(n)}; }
SplitUrlHost addr(const char* a) { return SplitUrlHost{ip::make_address(a)}; }

struct Good {
  std::string text;
  SplitUrl url;
  std::string written;  // the text form of the result
};

TEST(SplitUrl, SplitsAndWritesBack) {
  const Good cases[] = {
      {"WS://Host", {"WS", {}, name("Host"), {}, {}}, "WS://Host"},
      {"ws://[::1]:5150", {"ws", {}, addr("::1"), 5150, {}}, "ws://[::1]:5150"},
      {"ws://1.2.3.4:+80/", {"ws", {}, addr("1.2.3.4"), 80, SplitUrlPath{"", {}, {}}}, "ws://1.2.3.4:80/"},
      {"wss://h.example/ws", {"wss", {}, name("h.example"), {}, SplitUrlPath{"ws", {}, {}}}, "wss://h.example/ws"},
      {"ws://h/a?b#c", {"ws", {}, name("h"), {}, SplitUrlPath{"a", {}, "b#c"}}, "ws://h/a?b#c"},
      {"ws://h/a#b?c", {"ws", {}, name("h"), {}, SplitUrlPath{"a", "b", "c"}}, "ws://h/a#b?c"},
      {"ws://h/a#b#c", {"ws", {}, name("h"), {}, SplitUrlPath{"a", "b#c", {}}}, "ws://h/a#b%23c"},
      {"ws://h/a%2Fb", {"ws", {}, name("h"), {}, SplitUrlPath{"a/b", {}, {}}}, "ws://h/a/b"},
      {"ws://h/a b", {"ws", {}, name("h"), {}, SplitUrlPath{"a b", {}, {}}}, "ws://h/a%20b"},
      {"ws://h/%c3%a9", {"ws", {}, name("h"), {}, SplitUrlPath{"\xc3\xa9", {}, {}}}, "ws://h/%C3%A9"},
      {"ws://u%40x@h:1", {"ws", "u@x", name("h"), 1, {}}, "ws://u%40x@h:1"},
      {"ws://u:p@[fe80::1]:9/x",
       {"ws", "u:p", addr("fe80::1"), 9, SplitUrlPath{"x", {}, {}}},
       "ws://u:p@[fe80::1]:9/x"},
      // "@" and ":" belong to the authority only; in the path they stay path.
      {"ws://h/a@b:c", {"ws", {}, name("h"), {}, SplitUrlPath{"a@b:c", {}, {}}}, "ws://h/a@b:c"},
      {"ws://h:7/mail@x", {"ws", {}, name("h"), 7, SplitUrlPath{"mail@x", {}, {}}}, "ws://h:7/mail@x"},
      {"s+v.1-x://1.2.3", {"s+v.1-x", {}, name("1.2.3"), {}, {}}, "s+v.1-x://1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = split_url(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.url);
    EXPECT_EQ(r->to_string(), c.written);
  }
}

TEST(SplitUrl, RejectsWithTheirTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"host:80", "No scheme specified"},
      {"://h", "Invalid scheme specified"},
      {"1ws://h", "Invalid scheme specified"},
      {"w_s://h", "Invalid scheme specified"},
      {"ws://", "Host is empty"},
      {"ws://::1", "Host is empty"},
      {"ws://[zz]", "Invalid ipv6 address"},
      {"ws://[::1]:", "Invalid hostname"},
      {"ws://h_1", "Invalid hostname"},
      {"ws://h\xc3\xa9", "Invalid hostname"},
      {"ws://h:", "Invalid port: cannot parse integer from empty string"},
      {"ws://h:/p", "Invalid port: cannot parse integer from empty string"},
      {"ws://h:65536", "Invalid port: number too large to fit in target type"},
      {"ws://h:8x", "Invalid port: invalid digit found in string"},
      {"ws://h:-1", "Invalid port: invalid digit found in string"},
      {"ws://h/a%4", "Invalid URL encoding"},
      {"ws://h/a%zz", "Unexpected character in percent encoding"},
      {"ws://h/\xc3\xa9", "URL is not in ASCII encoding"},
      {"ws://h/%ff", "Decoded URL is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ws://h/a%e2%82", "Decoded URL is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"ws://%zz@h", "Unexpected character in percent encoding"},
      {"ws://h/p#%", "Invalid URL encoding"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = split_url(text);
    ASSERT_FALSE(r.has_value()) << r->to_string();
    EXPECT_EQ(r.error().text, error);
    EXPECT_EQ(r.error().to_string(), "SplitUrlError: " + error);
  }
}

TEST(SplitUrl, HostPortTextAndEncoders) {
  EXPECT_EQ(host_port_text(*split_url("ws://[::1]/x"), 5150), "[::1]:5150");
  EXPECT_EQ(host_port_text(*split_url("ws://h:1"), 5150), "h:1");
  EXPECT_EQ(url_encode("a b/%?#\xc3\xa9"), "a%20b/%%3F%23%C3%A9");
  EXPECT_EQ(url_encode_userinfo("u@x/y:z;"), "u%40x%2Fy:z;");
  EXPECT_EQ(url_decode("a+b%41").value(), "a+bA");
}

// Any URL value whose decoded parts hold no "%" (the encoders keep "%" as is,
// so such text is not written back unchanged) survives text form and split.
class UrlGen {
 public:
  explicit UrlGen(uint64_t seed) : rng_(seed) {}

  SplitUrl url() {
    SplitUrl u;
    u.scheme = pick("abcxyzWS", 1) + pick("abz09+-.", below(4));
    if (coin()) u.userinfo = text(6);
    u.host = host();
    if (coin()) u.port = static_cast<uint16_t>(rng_());
    if (coin()) {
      SplitUrlPath p;
      p.path = text(8);
      if (coin()) p.fragment = text(5);
      if (coin()) p.query = raw(6);
      u.path = p;
    }
    return u;
  }

 private:
  bool coin() { return rng_() & 1; }
  std::size_t below(std::size_t n) { return rng_() % n; }
  std::string pick(std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[below(alphabet.size())];
    return s;
  }
  // Decoded text: any printable ASCII but "%", and some UTF-8.
  std::string text(std::size_t max) {
    std::string s;
    for (std::size_t i = below(max + 1); i > 0; --i) {
      if (below(10) == 0) {
        s += "\xc3\xa9";
        continue;
      }
      char c = static_cast<char>(0x20 + below(95));
      s += c == '%' ? '@' : c;
    }
    return s;
  }
  // A query as written: anything printable, "%", "#", "?", "/" and "@" included.
  std::string raw(std::size_t max) { return pick("aZ9%#?/@:[] ", below(max + 1)); }
  SplitUrlHost host() {
    switch (below(3)) {
      case 0: {
        std::string n = pick("aZ", 1) + pick("abcXYZ019-.", below(8));
        return SplitUrlHost{n};
      }
      case 1: {
        ip::address_v4::bytes_type b;
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return SplitUrlHost{ip::address(ip::address_v4(b))};
      }
      default: {
        ip::address_v6::bytes_type b{};
        for (auto& x : b) x = below(3) == 0 ? 0 : static_cast<uint8_t>(rng_());
        return SplitUrlHost{ip::address(ip::address_v6(b))};
      }
    }
  }
  std::mt19937_64 rng_;
};

TEST(SplitUrl, TextFormRoundTrips) {
  UrlGen gen(42);
  for (int i = 0; i < 5000; ++i) {
    SplitUrl u = gen.url();
    std::string text = u.to_string();
    auto back = split_url(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    ASSERT_EQ(*back, u) << text;
    ASSERT_EQ(back->to_string(), text);
  }
}

}  // namespace
}  // namespace lumerk::split_url_test
