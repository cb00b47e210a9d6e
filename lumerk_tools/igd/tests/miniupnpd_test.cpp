// The gateway client against a real miniupnpd. Two network namespaces joined
// by a veth pair: "router" runs the daemon (its WAN side is a second veth pair
// inside the router namespace), "client" runs discovery and the requests on a
// thread moved into it. No address outside these namespaces is ever used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "lumerk_tools/igd/igd.h"
#include "lumerk_tools/log.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::igd::miniupnpd_test {
namespace {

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

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts a program (searched on PATH) with its output going to `log`. With
// `die_with_parent` it is killed when this process ends, however it ends.
pid_t start(const std::vector<std::string>& argv, const fs::path& log, bool die_with_parent = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
  close(in);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a short command to its end; empty on success, else its output.
std::optional<std::string> run(const std::vector<std::string>& argv, const fs::path& log) {
  std::error_code ignored;
  fs::remove(log, ignored);
  const pid_t pid = start(argv, log);
  if (pid < 0) return "cannot start " + argv[0];
  if (wait_exit(pid) == 0) return std::nullopt;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return cmd + "failed: " + read_file(log);
}

// Waits up to `ms` for the process to end; true when it has.
bool wait_for_exit(pid_t pid, int ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, ms) == 1;
  close(fd);
  return ended;
}

void delete_namespace(const std::string& name, const fs::path& log) {
  (void)run({"ip", "netns", "delete", name}, log);
}

// Whether the process exists and has not ended (an unreaped one has).
bool process_alive(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
  const char state = stat[close_paren + 2];
  return state != 'Z' && state != 'X';
}

// Namespaces left behind by an earlier run of this test that was killed.
void remove_stale_namespaces(const fs::path& log) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kNamespacePrefix)) continue;
    const auto dash = name.rfind('-');
    const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + dash + 1));
    if (owner <= 0 || process_alive(owner)) continue;
    // A daemon still running in it would keep it alive.
    if (!run({"ip", "netns", "pids", name}, log)) {
      std::istringstream pids(read_file(log));
      for (pid_t p; pids >> p;) kill(p, SIGKILL);
    }
    delete_namespace(name, log);
  }
}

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
  std::optional<std::string> wire_and_start() {
    const auto log = dir_ / "setup.log";
    const std::vector<std::vector<std::string>> steps = {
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

bool enter_namespace(const std::string& netns) {
  const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// In the router namespace, answers every search sent to it from the router's
// link-local address, pointing at the daemon's HTTP server on that address.
class LinkLocalResponder {
 public:
  LinkLocalResponder(const std::string& netns, const std::string& ifname, uint16_t http_port)
      : thread_([this, netns, ifname, http_port] { run(netns, ifname, http_port); }) {}
  ~LinkLocalResponder() {
    ctx_.stop();
    thread_.join();
  }
  // The responder's address, or nothing when it could not start.
  std::optional<asio::ip::udp::endpoint> endpoint() { return ready_.get_future().get(); }

 private:
  void run(const std::string& netns, const std::string& ifname, uint16_t http_port) {
    std::optional<asio::ip::udp::endpoint> where;
    asio::ip::udp::socket socket(ctx_);
    if (enter_namespace(netns)) {
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
          if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || ifname != i->ifa_name) continue;
          const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
          if (!IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr)) continue;
          asio::ip::address_v6::bytes_type bytes;
          std::memcpy(bytes.data(), &sa->sin6_addr, 16);
          where = asio::ip::udp::endpoint(asio::ip::address_v6(bytes, sa->sin6_scope_id), 0);
        }
        freeifaddrs(list);
      }
    }
    error_code ec;
    if (where) socket.open(asio::ip::udp::v6(), ec);
    if (where && !ec) socket.bind(*where, ec);
    if (where && !ec) where = socket.local_endpoint(ec);
    if (ec) where.reset();
    ready_.set_value(where);
    if (!where) return;
    auto bare = where->address().to_v6();
    bare.scope_id(0);
    answer_ = fmt::format("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                          "LOCATION: http://[{}]:{}/rootDesc.xml\r\n\r\n",
                          bare.to_string(), http_port);
    asio::co_spawn(ctx_, serve(socket, answer_), asio::detached);
    ctx_.run();
  }

  static Awaitable<void> serve(asio::ip::udp::socket& socket, const std::string& answer) {
    std::array<char, 1500> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await socket.async_send_to(asio::buffer(answer), from, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context ctx_;
  std::promise<std::optional<asio::ip::udp::endpoint>> ready_;
  std::string answer_;
  std::thread thread_;
};

struct ClientOutcome {
  std::string failure;  // the first step that went wrong
  IgdGateway gateway;
  std::string entry_client, entry_port, entry_enabled, entry_description;
  std::string rules_after_add, rules_after_remove;
  std::string external_ip;
  uint16_t any_port = 0;
  std::optional<uint16_t> code_after_remove;
  std::string ipv6_search;  // how the IPv6 search ended
  std::string link_local_search;  // the gateway found over link-local, or why not
  std::string link_local_external_ip;
};

Result<XmlElement, IgdError> get_entry(const IgdGateway& gw, PortMappingProtocol protocol, uint16_t port) {
  const std::string type = gw.service_type;
  const std::string element = fmt::format(
      "<u:GetSpecificPortMappingEntry xmlns:u=\"{}\">\n        <NewRemoteHost></NewRemoteHost>\n"
      "<NewExternalPort>{}</NewExternalPort>\n<NewProtocol>{}</NewProtocol>\n        "
      "</u:GetSpecificPortMappingEntry>",
      type, port, protocol_text(protocol));
  return igd_perform_action(gw, igd_soap_action(gw, "GetSpecificPortMappingEntry"), igd_envelope(element),
                            "GetSpecificPortMappingEntryResponse");
}

// The client's half, on a thread that has entered the client namespace.
void client_half(const std::string& netns, const MiniupnpdLab& lab, ClientOutcome& out) {
  if (!enter_namespace(netns)) {
    out.failure = "cannot enter the client namespace";
    return;
  }

  // The daemon answers once it has joined the SSDP group.
  Result<IgdGateway, IgdError> gw = err(IgdError::plain("no search made"));
  for (int attempt = 0; attempt < 10 && lab.daemon_running(); ++attempt) {
    gw = igd_search_gateway(ssdp_multicast_address(1000));
    if (gw) break;
  }
  if (!gw) {
    out.failure = "search: " + gw.error().message;
    return;
  }
  out.gateway = *gw;

  const asio::ip::tcp::endpoint local(asio::ip::make_address(kClientLan), 5150);
  if (auto r = igd_add_port(*gw, PortMappingProtocol::TCP, 40123, local, 3600, "lumerk <test> & co"); !r) {
    out.failure = "add: " + r.error().message;
    return;
  }
  auto entry = get_entry(*gw, PortMappingProtocol::TCP, 40123);
  if (!entry) {
    out.failure = "read back: " + entry.error().message;
    return;
  }
  out.entry_client = xml_child_text(*entry, "NewInternalClient").value_or("");
  out.entry_port = xml_child_text(*entry, "NewInternalPort").value_or("");
  out.entry_enabled = xml_child_text(*entry, "NewEnabled").value_or("");
  out.entry_description = xml_child_text(*entry, "NewPortMappingDescription").value_or("");

  out.rules_after_add = lab.router_rules();

  auto ip = igd_get_external_ip(*gw);
  if (!ip) {
    out.failure = "external ip: " + ip.error().message;
    return;
  }
  out.external_ip = ip->to_string();

  auto any = igd_add_any_port(*gw, PortMappingProtocol::UDP, local, 600, "lumerk any");
  if (!any) {
    out.failure = "add any: " + any.error().message;
    return;
  }
  out.any_port = *any;

  if (auto r = igd_remove_port(*gw, PortMappingProtocol::TCP, 40123); !r) {
    out.failure = "remove: " + r.error().message;
    return;
  }
  if (auto r = igd_remove_port(*gw, PortMappingProtocol::UDP, *any); !r) {
    out.failure = "remove any: " + r.error().message;
    return;
  }
  out.rules_after_remove = lab.router_rules();
  auto gone = get_entry(*gw, PortMappingProtocol::TCP, 40123);
  if (gone) {
    out.failure = "mapping still there after remove";
    return;
  }
  out.code_after_remove = gone.error().upnp_error_code;

  // Over IPv6 the daemon answers from its link-local address while its
  // location names its unique-local one: such an answer is not followed.
  auto v6 = igd_search_gateway(igd_search_options(Ipv6MulticastScope::LinkLocal, 1500));
  out.ipv6_search = v6 ? "found " + v6->addr.address().to_string() : v6.error().message;

  // An answer from a link-local address that names itself: the gateway is
  // reached through the interface the answer came in on.
  LinkLocalResponder responder(lab.router_namespace(), lab.router_lan(), gw->addr.port());
  const auto responder_at = responder.endpoint();
  if (!responder_at) {
    out.link_local_search = "no link-local responder";
    return;
  }
  auto to = responder_at->address().to_v6();
  to.scope_id(if_nametoindex(lab.client_lan().c_str()));
  IgdSearchOptions o = igd_search_options(Ipv6MulticastScope::LinkLocal, 3000);
  o.broadcast_address = asio::ip::udp::endpoint(to, responder_at->port());
  auto ll = igd_search_gateway(o);
  if (!ll) {
    out.link_local_search = ll.error().message;
    return;
  }
  out.link_local_search = fmt::format("{} scope {}", ll->addr.address().to_v6().to_string(),
                                      ll->addr.address().to_v6().scope_id() == to.scope_id() ? "kept" : "lost");
  auto ll_ip = igd_get_external_ip(*ll);
  out.link_local_external_ip = ll_ip ? ll_ip->to_string() : ll_ip.error().message;
}

TEST(Miniupnpd, DiscoverMapReadBackAndRemove) {
  if (geteuid() != 0) LUMERK_MISSING_PREREQUISITE() << "network namespaces need root; this test runs as root in CI";
  ASSERT_TRUE(fs::exists("/usr/sbin/miniupnpd")) << "miniupnpd is missing: run scripts/install-deps";

  lumerk::testing::TempDir dir;
  MiniupnpdLab lab(dir.path());
  if (auto why = lab.make_namespaces()) LUMERK_MISSING_PREREQUISITE() << "network namespaces are refused here: " << *why;
  auto failed = lab.wire_and_start();
  ASSERT_FALSE(failed) << *failed;

  log::ScopedCapture capture;
  ClientOutcome out;
  std::thread client(client_half, lab.client_namespace(), std::cref(lab), std::ref(out));
  client.join();

  ASSERT_TRUE(out.failure.empty()) << out.failure << "\nminiupnpd log:\n" << read_file(lab.daemon_log());
  EXPECT_EQ(out.gateway.addr.address(), asio::ip::make_address(kRouterLan));
  EXPECT_EQ(out.gateway.service_type, kWanIpConnection2);
  EXPECT_EQ(out.gateway.control_schema.count("AddAnyPortMapping"), 1u);
  EXPECT_EQ(out.entry_client, kClientLan);
  EXPECT_EQ(out.entry_port, "5150");
  EXPECT_EQ(out.entry_enabled, "1");
  EXPECT_EQ(out.entry_description, "lumerk <test> & co");
  // The daemon really forwards the port, and stops doing so after the remove.
  EXPECT_NE(out.rules_after_add.find("dport 40123"), std::string::npos) << out.rules_after_add;
  EXPECT_NE(out.rules_after_add.find(kClientLan), std::string::npos) << out.rules_after_add;
  EXPECT_EQ(out.rules_after_remove.find("dport 40123"), std::string::npos) << out.rules_after_remove;
  EXPECT_EQ(out.external_ip, kWanAddress);
  EXPECT_GE(out.any_port, 1024);
  EXPECT_EQ(out.code_after_remove, 714);  // NoSuchEntryInArray

  EXPECT_TRUE(out.ipv6_search.starts_with("no gateway found: ")) << out.ipv6_search;
  std::vector<std::string> skipped;
  for (const auto& r : capture->matching(log::Level::Debug, "lumerk_tools::igd::search")) skipped.push_back(r.message);
  EXPECT_THAT(skipped, ::testing::Contains("ssdp response skipped: location host is not the sender of the answer"));

  EXPECT_TRUE(out.link_local_search.starts_with("fe80::")) << out.link_local_search;
  EXPECT_TRUE(out.link_local_search.ends_with("scope kept")) << out.link_local_search;
  EXPECT_EQ(out.link_local_external_ip, kWanAddress);
}

}  // namespace
}  // namespace lumerk::igd::miniupnpd_test
