// The UPnP gateway manager against a real miniupnpd in network namespaces
// (lumerk_tools/testing/miniupnpd_lab.h): the system's source address, the
// SSDP search, a mapping, its renewal in place and its re-creation, run by a
// runtime whose threads live in the client namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "lumerk_core/network_manager/network/native/igd_manager.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/manual_clock.h"
#include "lumerk_tools/testing/miniupnpd_lab.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::igd_miniupnpd_test {
namespace {

namespace lab = lumerk::testing::miniupnpd_lab;

struct DaemonEntry {
  std::string client, port, description, lease;
};

struct ManagerOutcome {
  std::string failure;  // the first step that went wrong
  std::optional<IpAddr> local_v4, local_v6;
  std::optional<SocketAddress> mapped;
  DaemonEntry made;
  std::optional<SocketAddress> after_renewal;
  bool renewal_ok = false;
  bool recreation_ok = false;
  uint16_t recreated_port = 0;
  DaemonEntry recreated;
};

std::optional<DaemonEntry> daemon_entry(const igd::IgdGateway& gw, uint16_t port) {
  auto e = lab::get_entry(gw, igd::PortMappingProtocol::TCP, port);
  if (!e) return std::nullopt;
  return DaemonEntry{igd::xml_child_text(*e, "NewInternalClient").value_or(""),
                     igd::xml_child_text(*e, "NewInternalPort").value_or(""),
                     igd::xml_child_text(*e, "NewPortMappingDescription").value_or(""),
                     igd::xml_child_text(*e, "NewLeaseDuration").value_or("")};
}

void manager_half(const lab::MiniupnpdLab& lab_, testing::ManualClock& clock, ManagerOutcome& out) {
  if (!lab::enter_namespace(lab_.client_namespace())) {
    out.failure = "cannot enter the client namespace";
    return;
  }
  // Made here: its threads live in the client namespace too.
  Runtime rt(2);
  LumerkConfig config;
  config.program_name = "lumerk-upnp";
  PlatformNetworkRegistry registry;
  registry.config = std::make_shared<const LumerkConfig>(std::move(config));
  out.local_v4 = IGDManager::find_local_ip(registry, true);
  out.local_v6 = IGDManager::find_local_ip(registry, false);

  IGDManager manager(registry);
  // The daemon answers once it has joined the SSDP group.
  for (int attempt = 0; attempt < 5 && lab_.daemon_running(); ++attempt) {
    rt.block_on(manager.find_gateway(AddressType::IPV4));
    const IgdTables t = manager.tables();
    if (out.local_v4 && t.gateways.contains(*out.local_v4) && t.gateways.at(*out.local_v4)) break;
  }
  auto gw = igd::igd_search_gateway(igd::ssdp_multicast_address(3000));
  if (!gw) {
    out.failure = "search: " + gw.error().message;
    return;
  }
  out.mapped = rt.block_on(manager.map_any_port(LowLevelProtocolType::TCP, AddressType::IPV4, 5151, std::nullopt));
  if (!out.mapped) {
    out.failure = "no mapping made";
    return;
  }
  if (auto e = daemon_entry(*gw, out.mapped->port)) out.made = *e;

  clock.advance_us(60'000'000);
  auto renewed = rt.block_on(manager.tick(manager.due_mappings()));
  out.renewal_ok = renewed && *renewed;
  const auto maps = manager.tables().port_maps;
  if (maps.size() == 1)
    out.after_renewal = SocketAddress::from_endpoint_exact(
        asio::ip::udp::endpoint(maps.begin()->second.ext_ip, maps.begin()->second.mapped_port));

  clock.advance_us(120'000'000);
  auto recreated = rt.block_on(manager.tick(manager.due_mappings()));
  out.recreation_ok = recreated && *recreated;
  const auto after = manager.tables().port_maps;
  if (after.size() == 1) out.recreated_port = after.begin()->second.mapped_port;
  if (auto e = daemon_entry(*gw, out.recreated_port)) out.recreated = *e;
}

TEST(Miniupnpd, GatewayManagerMapsRenewsAndRecreatesAtTheDaemon) {
  if (geteuid() != 0) LUMERK_MISSING_PREREQUISITE() << "network namespaces need root; this test runs as root in CI";
  ASSERT_TRUE(std::filesystem::exists("/usr/sbin/miniupnpd")) << "miniupnpd is missing: run scripts/install-deps";

  lumerk::testing::TempDir dir;
  lab::MiniupnpdLab lab_(dir.path());
  if (auto why = lab_.make_namespaces())
    LUMERK_MISSING_PREREQUISITE() << "network namespaces are refused here: " << *why;
  auto failed = lab_.wire_and_start(/*client_default_route=*/true);
  ASSERT_FALSE(failed) << *failed;

  log::ScopedCapture capture;
  testing::ScopedManualClock clock(static_cast<int64_t>(monotonic_timestamp()) + 1'000'000'000);
  ManagerOutcome out;
  std::thread client(manager_half, std::cref(lab_), std::ref(*clock), std::ref(out));
  client.join();

  ASSERT_TRUE(out.failure.empty()) << out.failure << "\nminiupnpd log:\n" << lab::read_file(lab_.daemon_log());
  EXPECT_EQ(out.local_v4, asio::ip::make_address(lab::kClientLan));
  // The client has no IPv6 route out.
  EXPECT_EQ(out.local_v6, std::nullopt);
  bool connect_logged = false;
  for (const auto& r : capture->matching(log::Level::Debug, "net"))
    connect_logged |= r.message.starts_with("failed to connect to dummy address: ");
  EXPECT_TRUE(connect_logged);

  ASSERT_TRUE(out.mapped);
  EXPECT_EQ(out.mapped->address.to_ip(), asio::ip::make_address(lab::kWanAddress));
  EXPECT_EQ(out.made.client, lab::kClientLan);
  EXPECT_EQ(out.made.port, "5151");
  EXPECT_EQ(out.made.description, "lumerk-upnp map TCP for port 5151");
  EXPECT_FALSE(out.made.lease.empty());
  EXPECT_LE(std::stoi(out.made.lease.empty() ? "0" : out.made.lease), 120);

  EXPECT_TRUE(out.renewal_ok);
  EXPECT_EQ(out.after_renewal, out.mapped);  // renewed in place
  EXPECT_TRUE(out.recreation_ok);
  ASSERT_NE(out.recreated_port, 0);
  EXPECT_EQ(out.recreated.client, lab::kClientLan);
  EXPECT_EQ(out.recreated.description, "lumerk-upnp map TCP for port 5151");
}

}  // namespace
}  // namespace lumerk::igd_miniupnpd_test
