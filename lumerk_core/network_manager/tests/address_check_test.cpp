// The address check: which reports count, inconsistency with published dial
// info, consistency among independent IP blocks, and the reset of a domain's
// tables when its own peer info changes.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "lumerk_core/network_manager/address_check.h"
#include "lumerk_core/network_manager/tests/test_parts.h"
#include "lumerk_tools/log.h"

namespace lumerk::address_check_test {
namespace {

using testing::Journal;
using testing::PartsScript;

SocketAddress sa(const char* text) { return *SocketAddress::parse(text); }

struct Fixture {
  Fixture() {
    script->listeners[{ProtocolType::UDP, AddressType::IPV4}] = sa("0.0.0.0:5150");
    script->listeners[{ProtocolType::TCP, AddressType::IPV4}] = sa("0.0.0.0:5150");
    reporter->info = NodeDialInfo{{DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(sa("198.51.100.9:5150"))}}, {}};
  }

  void publish(std::vector<DialInfoDetail> details, RoutingDomain rd = RoutingDomain::PublicInternet) {
    check.report_peer_info_change(
        rd, std::make_shared<const PeerInfo>(rd, NodeIdGroup{},
                                             NodeInfo::create(1, {}, {}, {}, {}, {}, std::move(details), {}),
                                             std::vector<uint8_t>{}, std::vector<Signature>{}));
  }

  // A report over UDP (or `protocol`) from `remote`, seen on the listener.
  void report(const char* seen, std::optional<const char*> old, const char* remote,
              ProtocolType protocol = ProtocolType::UDP, RoutingDomain rd = RoutingDomain::PublicInternet,
              uint16_t local_port = 5150) {
    Flow flow{PeerAddress{protocol, sa(remote)}, sa("0.0.0.0:5150").with_port(local_port)};
    std::optional<SocketAddress> old_sa;
    if (old) old_sa = sa(*old);
    check.report_socket_address_change(rd, sa(seen), old_sa, flow, reporter);
  }

  std::size_t confirms() const { return journal->count("net.confirm_dial_info"); }

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<PartsScript> script = std::make_shared<PartsScript>();
  bool offline = false;
  std::shared_ptr<testing::TestNet> net = std::make_shared<testing::TestNet>(journal, script);
  std::shared_ptr<testing::TestNodeRef> reporter = std::make_shared<testing::TestNodeRef>(journal, "reporter");
  AddressCheck check{net, [this](RoutingDomain) { return offline; }, 56};
};

// Five different reporters (distinct blocks) that all see `seen`.
void five_blocks_report(Fixture& f, const char* seen) {
  const char* remotes[] = {"203.0.113.1:1", "203.0.113.2:1", "203.0.113.3:1", "203.0.113.4:1", "203.0.113.5:1"};
  for (const char* r : remotes) f.report(seen, std::nullopt, r);
}

TEST(AddressCheck, CurrentAddressesComparePortsOnlyForRestrictedUdp) {
  Fixture f;
  f.publish({DialInfoDetail{DialInfoClass::PortRestrictedNAT, DialInfo::udp(sa("192.0.2.7:5150"))},
             DialInfoDetail{DialInfoClass::Direct, DialInfo::tcp(sa("192.0.2.7:5150"))},
             DialInfoDetail{DialInfoClass::FullConeNAT, DialInfo::tcp(sa("192.0.2.8:5150"))}});
  const AddressCheckCacheKey udp{RoutingDomain::PublicInternet, ProtocolType::UDP, AddressType::IPV4};
  const AddressCheckCacheKey tcp{RoutingDomain::PublicInternet, ProtocolType::TCP, AddressType::IPV4};
  struct Case {
    AddressCheckCacheKey key;
    const char* address;
    bool current;
  };
  const Case cases[] = {
      {udp, "192.0.2.7:5150", true}, {udp, "192.0.2.7:6000", false}, {tcp, "192.0.2.7:6000", true},
      {tcp, "192.0.2.8:1", true},    {tcp, "192.0.2.9:5150", false}, {udp, "192.0.2.8:5150", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.check.is_current_address(c.key, sa(c.address)), c.current) << c.address;
}

TEST(AddressCheck, ReportsThatDoNotCount) {
  // Six reports that move away from the published address would trigger a
  // confirmation, unless the case makes them not count.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::size_t confirms = 0;
    RoutingDomain rd = RoutingDomain::PublicInternet;
    uint16_t local_port = 5150;
    const char* remote = "203.0.113.1:1";
  };
  const Case cases[] = {
      {"counted", [](Fixture&) {}, 1},
      {"local network", [](Fixture&) {}, 0, RoutingDomain::LocalNetwork},
      {"domain not detected", [](Fixture& f) { f.script->detected_domains.clear(); }},
      {"offline", [](Fixture& f) { f.offline = true; }},
      {"reporter without node info", [](Fixture& f) { f.reporter->info.reset(); }},
      {"reporter without any dial info",
       [](Fixture& f) {
         f.reporter->info = NodeDialInfo{{}, {{}, {}}};
       }},
      {"nothing published",
       [](Fixture& f) { f.check.report_peer_info_change(RoutingDomain::PublicInternet, nullptr); }},
      {"no listener", [](Fixture& f) { f.script->listeners.clear(); }},
      {"other local port", [](Fixture&) {}, 0, RoutingDomain::PublicInternet, 6000},
      {"reporter in the reported block", [](Fixture&) {}, 0, RoutingDomain::PublicInternet, 5150, "198.51.100.77:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    // The detected domains are read when the check is made.
    f.check = AddressCheck{f.net, [&f](RoutingDomain) { return f.offline; }, 56};
    f.publish({DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(sa("192.0.2.7:5150"))}}, c.rd);
    c.arrange(f);
    log::ScopedCapture capture;
    for (int i = 0; i < 6; ++i)
      f.report("198.51.100.77:5150", "192.0.2.7:5150", c.remote, ProtocolType::UDP, c.rd, c.local_port);
    EXPECT_EQ(f.confirms(), c.confirms);
    const auto lines = capture->matching(log::Level::Debug, "network_result");
    if (c.local_port != 5150) {
      ASSERT_EQ(lines.size(), 6u);
      EXPECT_EQ(lines[0].message, "ignoring address report because local port did not match listener: 6000 != 5150");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(AddressCheck, FiveReportsAwayFromThePublishedAddressTriggerOnce) {
  Fixture f;
  f.publish({DialInfoDetail{DialInfoClass::Direct, DialInfo::udp(sa("192.0.2.7:5150"))}});
  log::ScopedCapture capture;
  const char* remotes[] = {"203.0.113.1:1", "203.0.113.2:1", "203.0.113.3:1", "203.0.113.4:1"};
  for (const char* r : remotes) f.report("198.51.100.1:5150", "192.0.2.7:5150", r);
  EXPECT_EQ(f.confirms(), 0u);
  f.report("198.51.100.1:5150", "192.0.2.7:5150", "203.0.113.5:1");
  EXPECT_EQ(f.confirms(), 1u);
  EXPECT_EQ(capture->matching(log::Level::Info, "net").back().message,
            "PublicInternet address has changed, detecting dial info");
  // The same new address again triggers nothing more ...
  f.report("198.51.100.1:5150", "192.0.2.7:5150", "203.0.113.6:1");
  EXPECT_EQ(f.confirms(), 1u);
  // ... a report without an old published address is not counted ...
  f.report("198.51.100.2:5150", std::nullopt, "203.0.113.7:1");
  EXPECT_EQ(f.confirms(), 1u);
  // ... until a peer reports a published address again: then five more.
  f.report("192.0.2.7:5150", std::nullopt, "203.0.113.8:1");
  for (int i = 0; i < 5; ++i) f.report("198.51.100.1:5150", "192.0.2.7:5150", "203.0.113.9:1");
  EXPECT_EQ(f.confirms(), 2u);
}

TEST(AddressCheck, FiveBlocksAgreeingTriggerOnceWhenNothingIsPublished) {
  Fixture f;
  f.publish({});
  // One block reporting five times counts once.
  for (int i = 0; i < 5; ++i) f.report("198.51.100.1:4000", std::nullopt, "203.0.113.1:1");
  EXPECT_EQ(f.confirms(), 0u);
  // Five blocks, ports differing, agree on the IP address.
  const char* seen[] = {"198.51.100.1:4001", "198.51.100.1:4002", "198.51.100.1:4003", "198.51.100.1:4004"};
  const char* remotes[] = {"203.0.113.2:1", "203.0.113.3:1", "203.0.113.4:1", "203.0.113.5:1"};
  for (int i = 0; i < 4; ++i) f.report(seen[i], std::nullopt, remotes[i]);
  EXPECT_EQ(f.confirms(), 1u);
  f.report("198.51.100.1:4005", std::nullopt, "203.0.113.6:1");
  EXPECT_EQ(f.confirms(), 1u);
  // IPv6 reporters in one /56 are one block.
  f.script->listeners[{ProtocolType::UDP, AddressType::IPV6}] = sa("[::]:5150");
  const AddressCheckCacheKey v6{RoutingDomain::PublicInternet, ProtocolType::UDP, AddressType::IPV6};
  for (int i = 0; i < 5; ++i) {
    const Address block = ip_block_helper(56, *Address::parse(fmt::format("2001:db8:0:{:x}::1", i)));
    EXPECT_FALSE(f.check.detect_address_consistency(v6, sa("[2001:db8:ffff::1]:1"), block)) << i;
  }
}

TEST(AddressCheck, EleventhBlockEvictsTheOldestVote) {
  Fixture f;
  const AddressCheckCacheKey key{RoutingDomain::PublicInternet, ProtocolType::UDP, AddressType::IPV4};
  const auto block = [](int i) { return *Address::parse(fmt::format("203.0.113.{}", i)); };
  // Blocks 1..4 vote for A, 5..10 for six other addresses.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(f.check.detect_address_consistency(key, sa("198.51.100.1:1"), block(i)));
  for (int i = 5; i <= 10; ++i)
    EXPECT_FALSE(f.check.detect_address_consistency(key, sa(fmt::format("198.51.100.{}:1", i).c_str()), block(i)));
  // The eleventh block's vote for A drops block 1's: still four.
  EXPECT_FALSE(f.check.detect_address_consistency(key, sa("198.51.100.1:1"), block(11)));
  // Block 5 changing its vote to A evicts nobody: five.
  EXPECT_TRUE(f.check.detect_address_consistency(key, sa("198.51.100.1:2"), block(5)));
}

TEST(AddressCheck, PeerInfoChangeResetsOnlyItsDomain) {
  Fixture f;
  const AddressCheckCacheKey pub{RoutingDomain::PublicInternet, ProtocolType::UDP, AddressType::IPV4};
  const AddressCheckCacheKey local{RoutingDomain::LocalNetwork, ProtocolType::UDP, AddressType::IPV4};
  const auto block = [](int i) { return *Address::parse(fmt::format("203.0.113.{}", i)); };
  for (int i = 1; i <= 4; ++i) {
    f.check.detect_address_consistency(pub, sa("198.51.100.1:1"), block(i));
    f.check.detect_address_consistency(local, sa("198.51.100.1:1"), block(i));
  }
  f.publish({}, RoutingDomain::PublicInternet);
  EXPECT_FALSE(f.check.detect_address_consistency(pub, sa("198.51.100.1:1"), block(5)));
  EXPECT_TRUE(f.check.detect_address_consistency(local, sa("198.51.100.1:1"), block(5)));
  // A triggered address is forgotten with the peer info too.
  for (int i = 6; i <= 9; ++i) f.check.detect_address_consistency(pub, sa("198.51.100.1:1"), block(i));
  f.publish({}, RoutingDomain::PublicInternet);
  for (int i = 1; i <= 4; ++i) f.check.detect_address_consistency(pub, sa("198.51.100.1:1"), block(i));
  EXPECT_TRUE(f.check.detect_address_consistency(pub, sa("198.51.100.1:1"), block(5)));
}

TEST(AddressCheck, RefusedConfirmationLogsNothing) {
  Fixture f;
  f.script->accept_confirm = false;
  f.publish({});
  log::ScopedCapture capture;
  five_blocks_report(f, "198.51.100.1:1");
  EXPECT_EQ(f.confirms(), 1u);
  EXPECT_TRUE(capture->matching(log::Level::Info, "net").empty());
}

}  // namespace
}  // namespace lumerk::address_check_test
