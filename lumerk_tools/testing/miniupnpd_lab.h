// A real miniupnpd in two network namespaces joined by a veth pair, for the
// tests of the gateway client and of its users: "router" runs the daemon
// (its WAN side is a second veth pair inside the router namespace),
// "client" is where the code under test runs, on a thread moved into it. No
// address outside these namespaces is ever used.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lumerk_tools/igd/igd.h"

namespace lumerk::testing::miniupnpd_lab {

namespace fs = std::filesystem;

constexpr const char* kRouterLan = "10.213.7.1";
constexpr const char* kClientLan = "10.213.7.2";
// miniupnpd refuses reserved and private WAN addresses, so the router's WAN
// side gets a routable-looking one; it exists only inside the router
// namespace, which has no way out.
constexpr const char* kWanAddress = "100.63.213.7";
constexpr const char* kRouterLan6 = "fd00:213:7::1";
constexpr const char* kClientLan6 = "fd00:213:7::2";
constexpr const char* kNamespacePrefix = "lumerk-igd-";

std::string read_file(const fs::path& p);
// Starts a program (searched on PATH) with its output going to `log`. With
// `die_with_parent` it is killed when this process ends, however it ends.
pid_t start(const std::vector<std::string>& argv, const fs::path& log, bool die_with_parent = false);
int wait_exit(pid_t pid);
// Runs a short command to its end; empty on success, else its output.
std::optional<std::string> run(const std::vector<std::string>& argv, const fs::path& log);
// Waits up to `ms` for the process to end; true when it has.
bool wait_for_exit(pid_t pid, int ms);
void delete_namespace(const std::string& name, const fs::path& log);
// Namespaces left behind by an earlier run of a lab test that was killed:
// those named `prefix`, anything, "-" and the id of a process that is gone.
void remove_stale_namespaces(const fs::path& log, std::string_view prefix = kNamespacePrefix);
// Moves the calling thread into the namespace.
bool enter_namespace(const std::string& netns);
// The daemon's entry of a mapping (GetSpecificPortMappingEntry).
Result<igd::XmlElement, igd::IgdError> get_entry(const igd::IgdGateway& gw, igd::PortMappingProtocol protocol,
                                                 uint16_t port);

class MiniupnpdLab {
 public:
  explicit MiniupnpdLab(const fs::path& dir)
      : dir_(dir),
        router_(fmt::format("{}r-{}", kNamespacePrefix, getpid())),
        client_(fmt::format("{}c-{}", kNamespacePrefix, getpid())),
        lan_router_(fmt::format("lmkr{}", getpid() % 10'000'000)),
        lan_client_(fmt::format("lmkc{}", getpid() % 10'000'000)),
        wan_(fmt::format("lmkw{}", getpid() % 10'000'000)),
        wan_peer_(fmt::format("lmkx{}", getpid() % 10'000'000)) {}

  ~MiniupnpdLab() {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      if (!wait_for_exit(daemon_, 5000)) kill(daemon_, SIGKILL);
      wait_exit(daemon_);
    }
    if (client_made_) delete_namespace(client_, dir_ / "cleanup.log");
    if (router_made_) delete_namespace(router_, dir_ / "cleanup.log");
  }

  // Why namespaces cannot be made here, when they cannot.
  std::optional<std::string> make_namespaces() {
    const auto log = dir_ / "setup.log";
    remove_stale_namespaces(log);
    if (auto e = run({"ip", "netns", "add", router_}, log)) return e;
    router_made_ = true;
    if (auto e = run({"ip", "netns", "add", client_}, log)) return e;
    client_made_ = true;
    return std::nullopt;
  }

  // Everything after the namespaces exist; a failure here is a failure.
  // With `client_default_route` the client's default route leads to the
  // router (which has no way out), so the client has a source address
  // towards the internet.
  std::optional<std::string> wire_and_start(bool client_default_route = false) {
    const auto log = dir_ / "setup.log";
    std::vector<std::vector<std::string>> steps = {
        // Link-local addresses usable at once, without duplicate detection.
        {"ip", "netns", "exec", router_, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
        {"ip", "netns", "exec", client_, "sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"},
        {"ip", "link", "add", lan_router_, "netns", router_, "type", "veth", "peer", "name", lan_client_, "netns",
         client_},
        {"ip", "-n", router_, "link", "add", wan_, "type", "veth", "peer", "name", wan_peer_},
        {"ip", "-n", router_, "link", "set", "lo", "up"},
        {"ip", "-n", client_, "link", "set", "lo", "up"},
        {"ip", "-n", router_, "addr", "add", std::string(kRouterLan) + "/24", "dev", lan_router_},
        {"ip", "-n", client_, "addr", "add", std::string(kClientLan) + "/24", "dev", lan_client_},
        {"ip", "-n", router_, "addr", "add", std::string(kWanAddress) + "/24", "dev", wan_},
        {"ip", "-n", router_, "addr", "add", std::string(kRouterLan6) + "/64", "dev", lan_router_, "nodad"},
        {"ip", "-n", client_, "addr", "add", std::string(kClientLan6) + "/64", "dev", lan_client_, "nodad"},
        {"ip", "-n", router_, "link", "set", lan_router_, "up"},
        {"ip", "-n", client_, "link", "set", lan_client_, "up"},
        {"ip", "-n", router_, "link", "set", wan_, "up"},
        {"ip", "-n", router_, "link", "set", wan_peer_, "up"},
        // The SSDP group is reached over the LAN link on both sides.
        {"ip", "-n", client_, "route", "add", "224.0.0.0/4", "dev", lan_client_},
        {"ip", "-n", router_, "route", "add", "224.0.0.0/4", "dev", lan_router_},
    };
    if (client_default_route) steps.push_back({"ip", "-n", client_, "route", "add", "default", "via", kRouterLan});
    for (const auto& s : steps)
      if (auto e = run(s, log)) return e;

    // The chains the daemon's nftables backend fills in.
    const auto rules = dir_ / "rules.nft";
    std::ofstream(rules) << "table inet filter {\n"
                            "  chain forward {\n"
                            "    type filter hook forward priority 0; policy drop;\n"
                            "    jump miniupnpd\n"
                            "  }\n"
                            "  chain miniupnpd {\n  }\n"
                            "  chain prerouting {\n"
                            "    type nat hook prerouting priority -100; policy accept;\n"
                            "    jump prerouting_miniupnpd\n"
                            "  }\n"
                            "  chain postrouting {\n"
                            "    type nat hook postrouting priority 100; policy accept;\n"
                            "    jump postrouting_miniupnpd\n"
                            "  }\n"
                            "  chain prerouting_miniupnpd {\n  }\n"
                            "  chain postrouting_miniupnpd {\n  }\n"
                            "}\n";
    if (auto e = run({"ip", "netns", "exec", router_, "nft", "-f", rules.string()}, log)) return e;

    const auto conf = dir_ / "miniupnpd.conf";
    std::ofstream(conf) << fmt::format(
        "ext_ifname={}\nlistening_ip={}\nhttp_port=0\nenable_upnp=yes\nenable_natpmp=no\n"
        "secure_mode=yes\nsystem_uptime=yes\nlease_file={}\nminissdpdsocket={}\n"
        "uuid=4c1d6d2e-3b5a-4f7e-9a51-2b7f0c9e6d11\n"
        "allow 1024-65535 10.213.7.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n",
        wan_, lan_router_, (dir_ / "leases").string(), (dir_ / "no-minissdpd.sock").string());
    daemon_ = start({"ip", "netns", "exec", router_, "miniupnpd", "-d", "-f", conf.string(), "-P",
                     (dir_ / "miniupnpd.pid").string()},
                    daemon_log(), /*die_with_parent=*/true);
    if (daemon_ < 0) return "cannot start miniupnpd";
    return std::nullopt;
  }

  // The router's firewall rules as nft lists them.
  std::string router_rules() const {
    const auto log = dir_ / "rules.txt";
    if (auto e = run({"ip", "netns", "exec", router_, "nft", "list", "ruleset"}, log)) return *e;
    return read_file(log);
  }

  bool daemon_running() const { return daemon_ > 0 && !wait_for_exit(daemon_, 0); }
  fs::path daemon_log() const { return dir_ / "miniupnpd.log"; }
  const std::string& client_namespace() const { return client_; }
  const std::string& router_namespace() const { return router_; }
  const std::string& router_lan() const { return lan_router_; }
  const std::string& client_lan() const { return lan_client_; }

 private:
  fs::path dir_;
  std::string router_, client_, lan_router_, lan_client_, wan_, wan_peer_;
  bool router_made_ = false, client_made_ = false;
  pid_t daemon_ = -1;
};

}  // namespace lumerk::testing::miniupnpd_lab
