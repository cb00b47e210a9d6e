#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lumerk_tools/resolver.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/dnsmasq.h"

namespace lumerk {
namespace {
namespace ip = asio::ip;
using udp = ip::udp;
using ::testing::ElementsAre;
using testing::Dnsmasq;
using ::testing::UnorderedElementsAre;

TEST(Resolver, ReverseLookupNames) {
  EXPECT_EQ(reverse_lookup_name(ip::make_address("192.0.2.1")), "1.2.0.192.in-addr.arpa");
  EXPECT_EQ(reverse_lookup_name(ip::make_address("2001:db8::1")),
            "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  EXPECT_EQ(reverse_lookup_name(ip::make_address("::ffff:10.0.0.1")),
            "1.0.0.0.0.0.a.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa");
}

TEST(Resolver, NameWithNulFailsBeforeAnyQuery) {
  Runtime rt{1};
  auto r = rt.block_on(lookup_txt_records(std::string("abc\0def", 7)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "Generic resolver error: invalid host string: nul byte found in provided data at position: 3");
  EXPECT_EQ(r.error().debug_text(),
            "Generic(\"invalid host string: nul byte found in provided data at position: 3\")");
}

TEST(Resolver, LookupsAgainstARealServer) {
  const std::string bad_utf8 = "--txt-record=bad.test,x\xffy";
  Dnsmasq dns({"--txt-record=two.test,ab,cd", "--txt-record=multi.test,one", "--txt-record=multi.test,two",
               "--txt-record=bad.test,ok", bad_utf8, "--host-record=target.test,10.9.9.9",
               "--cname=alias.test,target.test", "--ptr-record=1.2.0.192.in-addr.arpa,host.example.test",
               "--ptr-record=1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa,six.example.test",
               "--cname=5.2.0.192.in-addr.arpa,target.test", "--host-record=pair.test,10.0.0.1",
               "--host-record=pair.test,10.0.0.2", "--host-record=pair.test,fd00::7"});
  ASSERT_TRUE(dns.running()) << dns.log();
  const auto cfg = dns.config();
  Runtime rt{2};
  auto txt = [&](std::string name) { return rt.block_on(lookup_txt_records(std::move(name), cfg)); };
  auto ptr = [&](const char* a) { return rt.block_on(lookup_ptr_record(ip::make_address(a), cfg)); };

  // The strings of one record join into one text.
  EXPECT_THAT(txt("two.test").value(), ElementsAre("abcd"));
  EXPECT_THAT(txt("multi.test").value(), UnorderedElementsAre("one", "two"));
  // A record that is not UTF-8 is left out; the others stay.
  EXPECT_THAT(txt("bad.test").value(), ElementsAre("ok"));
  // An answer with records but none of them TXT (an alias) is an empty success.
  EXPECT_THAT(txt("alias.test").value(), ElementsAre());
  auto missing = txt("nx.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("Failed to resolve TXT record: "));

  // Host addresses: IPv4 first (the server may rotate those two), through an
  // alias too.
  auto addresses = [&](const char* name) { return query_host_addresses(name, cfg); };
  auto pair = addresses("pair.test").value();
  ASSERT_EQ(pair.size(), 3u);
  EXPECT_THAT(std::vector<ip::address>(pair.begin(), pair.begin() + 2),
              UnorderedElementsAre(ip::make_address("10.0.0.1"), ip::make_address("10.0.0.2")));
  EXPECT_EQ(pair[2], ip::make_address("fd00::7"));
  EXPECT_THAT(addresses("alias.test").value(), ElementsAre(ip::make_address("10.9.9.9")));
  auto no_host = addresses("nx.test");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_THAT(no_host.error().message, ::testing::StartsWith("Failed to resolve host address: "));

  EXPECT_EQ(ptr("192.0.2.1").value(), "host.example.test");
  EXPECT_EQ(ptr("2001:db8::1").value(), "six.example.test");
  auto alias_only = ptr("192.0.2.5");
  ASSERT_FALSE(alias_only.has_value());
  EXPECT_EQ(alias_only.error().message, "No records returned");
  auto none = ptr("192.0.2.99");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message, ::testing::StartsWith("Failed to resolve PTR record: "));
}

// A server that answers its first query with "no such name", from a coroutine
// on the same single runtime thread that awaits the lookup: if the lookup
// blocked that thread, the answer could never be sent.
Awaitable<void> answer_nxdomain(udp::socket& server) {
  std::array<uint8_t, 512> buf;
  udp::endpoint from;
  std::size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
  if (n < 12) co_return;
  buf[2] = 0x81;  // response, recursion desired
  buf[3] = 0x83;  // recursion available, NXDOMAIN
  co_await server.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
}

Awaitable<Result<std::vector<std::string>, NameResolverError>> lookup_while_serving(udp::socket& server) {
  using namespace asio::experimental::awaitable_operators;
  ResolverConfig cfg{server.local_endpoint()};
  co_return co_await (lookup_txt_records("slow.test", cfg) && answer_nxdomain(server));
}

TEST(Resolver, LookupDoesNotBlockTheRuntimeThread) {
  Runtime rt{1};
  udp::socket server(rt.executor(), udp::endpoint(ip::address_v4::loopback(), 0));
  auto r = rt.block_on(lookup_while_serving(server));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::StartsWith("Failed to resolve TXT record: "));
}

}  // namespace
}  // namespace lumerk
