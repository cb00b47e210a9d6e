#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <arpa/nameser.h>

#include "lumerk_tools/resolver.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/dnsmasq.h"

namespace lumerk::resolver_test {
namespace {
namespace ip = asio::ip;
using udp = ip::udp;
using testing::Dnsmasq;
using ::testing::ElementsAre;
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
  EXPECT_EQ(r.error().debug_text(), "Generic(\"invalid host string: nul byte found in provided data at position: 3\")");
}

// An answer message as a server sends it: header, the question for
// "a.test", then one answer record per (type, data) pair, each naming the
// question by a compression pointer.
std::vector<uint8_t> answer_message(const std::vector<std::pair<uint16_t, std::vector<uint8_t>>>& records) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x85, 0x80, 0, 1,   0, static_cast<uint8_t>(records.size()),
                            0,    0,    0,    0,    1, 'a', 4, 't',
                            'e',  's',  't',  0,    0, 16,  0, 1};
  for (const auto& [type, data] : records) {
    const uint8_t head[] = {
        0xC0, 12, static_cast<uint8_t>(type >> 8),        static_cast<uint8_t>(type),       0, 1, 0, 0,
        0,    0,  static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())};
    m.insert(m.end(), std::begin(head), std::end(head));
    m.insert(m.end(), data.begin(), data.end());
  }
  return m;
}

TEST(Resolver, AnswerWalksOnRawMessages) {
  const std::vector<uint8_t> two_strings = {2, 'a', 'b', 2, 'c', 'd'};
  const std::vector<uint8_t> overlong = {9, 'x'};  // says 9 bytes, holds 1
  const std::vector<uint8_t> not_utf8 = {3, 'x', 0xFF, 'y'};
  EXPECT_THAT(txt_records_of_answer(answer_message({{ns_t_txt, two_strings}})).value(), ElementsAre("abcd"));
  // A malformed or non-UTF-8 record is left out, the others stay; records of
  // other types are passed over.
  EXPECT_THAT(txt_records_of_answer(
                  answer_message(
                      {{ns_t_txt, overlong}, {ns_t_txt, not_utf8}, {ns_t_a, {10, 9, 9, 9}}, {ns_t_txt, {2, 'o', 'k'}}}))
                  .value(),
              ElementsAre("ok"));

  const std::vector<uint8_t> host = {4, 'h', 'o', 's', 't', 0xC0, 14};  // "host" then "test" of the question
  EXPECT_EQ(ptr_record_of_answer(answer_message({{ns_t_ptr, {0xC0, 99}}, {ns_t_ptr, host}})).value(), "host.test");
  EXPECT_EQ(ptr_record_of_answer(answer_message({{ns_t_txt, two_strings}})).value(), std::nullopt);

  // A message cut anywhere inside its records does not parse.
  const auto whole = answer_message({{ns_t_txt, two_strings}});
  for (std::size_t cut : {std::size_t{0}, std::size_t{11}, whole.size() - 9, whole.size() - 1}) {
    const std::span<const uint8_t> part(whole.data(), cut);
    EXPECT_EQ(txt_records_of_answer(part).error().message, "malformed answer") << cut;
    EXPECT_EQ(ptr_record_of_answer(part).error().message, "malformed answer") << cut;
  }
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
}  // namespace lumerk::resolver_test
