// lumerk-test-node processes, each in a network namespace of its own made
// here: one veth address of a globally routable range (it exists only
// inside these namespaces) and a default route into a shared bridge
// namespace, which has no way out; or, behind a NAT, a private address
// and a default route into a router namespace of its own, which
// masquerades towards the bridge. dnsmasq in the bridge namespace serves,
// on port 53, signed version-1 bootstrap records of two of the nodes,
// signed with a key made here and named in every node's configuration;
// each node finds the server through its namespace's resolv.conf.
//
// Four nodes on the shared link:
//
// Each node learns the others; a status question over UDP between every
// ordered pair is answered with the asker's own address and port; within
// three minutes of the first start each node holds the other three as
// Reliable and is AttachedGood or better. Then, between every ordered pair
// and over UDP and TCP: a status question over TCP is answered the same
// way, a validation of the asker's dial info of that protocol returns
// true, and a direct app message is refused at the peer's handler (app
// messages reach an application only over its private routes).
//
// A second run of the four makes a private route on each and exchanges
// app messages over them between every ordered pair (see its test).
//
// DHT records between six nodes (a node reaches records once it has five
// peers): owners create, set and update a record, readers' forced gets
// return the newest value, one node is restarted from its folder between
// two rounds (see run_record_flow); a few ordered pairs, and under the
// soak label every one.
//
// Nodes behind NATs: with four public nodes they wait for a fifth before
// they confirm their dial info, then publish with a relay and exchange app
// messages over private routes; one that requires an inbound relay does
// not wait (see their tests).
//
// Needs root, `ip netns`, dnsmasq and, for the NATs, nft: with CI set a
// missing one fails the test with the reason, elsewhere it skips.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <span>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lumerk_core/crypto/component_directory.h"
#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/crypto/crypto_system/ed25519ph.h"
#include "lumerk_core/crypto/crypto_system/lmk0.h"
#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/network_manager/bootstrap/testing/bootstrap_record_signer.h"
#include "lumerk_core/test_node/netns/crypto_work_counts.h"
#include "lumerk_core/test_node/test_node_reply.h"
#include "lumerk_tools/testing/miniupnpd_lab.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::nodes_in_namespaces_test {
namespace {

namespace fs = std::filesystem;
namespace lab = testing::miniupnpd_lab;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The nodes of the four-node tests.
constexpr int kNodes = 4;
// The nodes listed in the bootstrap records: the first ones.
constexpr int kListedNodes = 2;
constexpr const char* kNamespacePrefix = "lmk-tn-";
// The shared link: the bridge namespace's address (the nodes' default
// route and their DNS server), the nodes' addresses after it.
constexpr const char* kBridgeAddress = "100.63.71.1";
constexpr const char* kBootstrapName = "bootstrap.lumerk.test";
constexpr auto kAttachLimit = std::chrono::minutes(3);
// How often the waits for the nodes' states ask them again: each asks
// every node, and the wait ends that much after the state came.
constexpr auto kStatePoll = std::chrono::milliseconds(500);
constexpr const char* kAppMessageRefusal = "Direct BareNodeId senders are not allowed for AppMessage";

// A node on the shared link; a router's address there (the one its
// nodes are seen from).
std::string node_address(int i) { return "100.63.71." + std::to_string(10 + i); }
std::string router_address(int i) { return "100.63.71." + std::to_string(100 + i); }
// A node behind a router: its own address and its router's on their link.
std::string lan_address(int i) { return "10.77." + std::to_string(i) + ".2"; }
std::string lan_router_address(int i) { return "10.77." + std::to_string(i) + ".1"; }

std::string tail_of(const fs::path& file, std::size_t bytes = 6000) {
  const std::string text = lab::read_file(file);
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// The bridge namespace and one namespace per node, wired to it; dnsmasq
// in the bridge namespace. A node behind a NAT is wired to a router
// namespace of its own instead, whose other side is on the bridge and
// which masquerades what the node sends there and forwards back only
// what belongs to a flow the node began. Everything goes with the object.
class NodeNetworkLab {
 public:
  // `behind_nat` by node.
  NodeNetworkLab(fs::path dir, std::vector<bool> behind_nat)
      : dir_(std::move(dir)), behind_nat_(std::move(behind_nat)) {
    const pid_t pid = getpid();
    bridge_ = fmt::format("{}br-{}", kNamespacePrefix, pid);
    for (std::size_t i = 0; i < behind_nat_.size(); ++i) {
      nodes_.push_back(fmt::format("{}n{}-{}", kNamespacePrefix, i, pid));
      routers_.push_back(behind_nat_[i] ? fmt::format("{}r{}-{}", kNamespacePrefix, i, pid) : std::string());
    }
  }

  ~NodeNetworkLab() {
    if (dns_ > 0) {
      kill(dns_, SIGTERM);
      if (!lab::wait_for_exit(dns_, 5000)) kill(dns_, SIGKILL);
      lab::wait_exit(dns_);
    }
    const fs::path log = dir_ / "cleanup.log";
    for (std::size_t i = made_.size(); i-- > 0;) {
      lab::delete_namespace(made_[i], log);
      std::error_code ignored;
      fs::remove_all(fs::path("/etc/netns") / made_[i], ignored);
    }
  }

  // Why namespaces cannot be made here, when they cannot.
  std::optional<std::string> make_namespaces() {
    if (geteuid() != 0) return "network namespaces need root";
    const fs::path log = dir_ / "setup.log";
    lab::remove_stale_namespaces(log, kNamespacePrefix);
    remove_stale_resolver_folders();
    if (std::find(behind_nat_.begin(), behind_nat_.end(), true) != behind_nat_.end() &&
        lab::run({"sh", "-c", "command -v nft"}, dir_ / "which.log"))
      return "nft is not installed";
    std::vector<std::string> names{bridge_};
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      names.push_back(nodes_[i]);
      if (!routers_[i].empty()) names.push_back(routers_[i]);
    }
    for (const std::string& name : names) {
      if (auto e = lab::run({"ip", "netns", "add", name}, log)) return e;
      made_.push_back(name);
    }
    return std::nullopt;
  }

  // The bridge, each node's veth pair into it with its address and
  // default route, and each node's resolv.conf.
  std::optional<std::string> wire() {
    const fs::path log = dir_ / "setup.log";
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", bridge_, "link", "set", "lo", "up"},
        {"ip", "-n", bridge_, "link", "add", "lmkbr", "type", "bridge"},
        {"ip", "-n", bridge_, "addr", "add", std::string(kBridgeAddress) + "/24", "dev", "lmkbr"},
        {"ip", "-n", bridge_, "link", "set", "lmkbr", "up"},
    };
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      const int i = static_cast<int>(n);
      const std::string& ns = nodes_[n];
      // A router takes the node's place on the bridge.
      const std::string& on_bridge = behind_nat_[n] ? routers_[n] : ns;
      const std::string inner = behind_nat_[n] ? "wan" : "eth0";
      const std::string outer = "port" + std::to_string(i);
      steps.push_back({"ip", "-n", ns, "link", "set", "lo", "up"});
      steps.push_back(
          {"ip", "-n", on_bridge, "link", "add", inner, "type", "veth", "peer", "name", outer, "netns", bridge_});
      steps.push_back({"ip", "-n", on_bridge, "addr", "add",
                       (behind_nat_[n] ? router_address(i) : node_address(i)) + "/24", "dev", inner});
      steps.push_back({"ip", "-n", on_bridge, "link", "set", inner, "up"});
      steps.push_back({"ip", "-n", on_bridge, "route", "add", "default", "via", kBridgeAddress});
      steps.push_back({"ip", "-n", bridge_, "link", "set", outer, "master", "lmkbr"});
      steps.push_back({"ip", "-n", bridge_, "link", "set", outer, "up"});
      if (!behind_nat_[n]) continue;
      const std::string& router = routers_[n];
      steps.push_back({"ip", "-n", router, "link", "set", "lo", "up"});
      steps.push_back({"ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "lan", "netns", router});
      steps.push_back({"ip", "-n", ns, "addr", "add", lan_address(i) + "/24", "dev", "eth0"});
      steps.push_back({"ip", "-n", ns, "link", "set", "eth0", "up"});
      steps.push_back({"ip", "-n", router, "addr", "add", lan_router_address(i) + "/24", "dev", "lan"});
      steps.push_back({"ip", "-n", router, "link", "set", "lan", "up"});
      steps.push_back({"ip", "-n", ns, "route", "add", "default", "via", lan_router_address(i)});
      steps.push_back({"ip", "netns", "exec", router, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    }
    for (const auto& s : steps)
      if (auto e = lab::run(s, log)) return e;
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
      if (!behind_nat_[n]) continue;
      const fs::path rules = dir_ / fmt::format("router{}.nft", n);
      std::ofstream(rules) << "table ip nat {\n"
                              "  chain postrouting {\n"
                              "    type nat hook postrouting priority 100; policy accept;\n"
                              "    oifname \"wan\" masquerade\n"
                              "  }\n"
                              "}\n"
                              "table inet filter {\n"
                              "  chain forward {\n"
                              "    type filter hook forward priority 0; policy drop;\n"
                              "    ct state established,related accept\n"
                              "    iifname \"lan\" oifname \"wan\" accept\n"
                              "  }\n"
                              "}\n";
      if (auto e = lab::run({"ip", "netns", "exec", routers_[n], "nft", "-f", rules.string()}, log)) return e;
    }
    for (const std::string& ns : nodes_) {
      const fs::path folder = fs::path("/etc/netns") / ns;
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return "cannot make " + folder.string() + ": " + ec.message();
      std::ofstream(folder / "resolv.conf") << "nameserver " << kBridgeAddress << "\noptions timeout:1 attempts:2\n";
    }
    return std::nullopt;
  }

  // Starts dnsmasq on port 53 of the bridge address with one TXT record
  // of the bootstrap name per text.
  std::optional<std::string> start_dns(const std::vector<std::string>& records) {
    const fs::path conf = dir_ / "dnsmasq.conf";
    {
      std::ofstream out(conf);
      for (const std::string& r : records) out << "txt-record=" << kBootstrapName << ",\"" << r << "\"\n";
    }
    const std::string program = fs::exists("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq";
    dns_ = lab::start({"ip",
                       "netns",
                       "exec",
                       bridge_,
                       program,
                       "--keep-in-foreground",
                       "--no-resolv",
                       "--no-hosts",
                       "--conf-file=" + conf.string(),
                       "--pid-file=",
                       "--bind-interfaces",
                       std::string("--listen-address=") + kBridgeAddress,
                       "--port=53",
                       "--user=root",
                       "--group=root",
                       "--log-facility=-",
                       "--log-queries",
                       "--local=/test/",
                       "--local=/in-addr.arpa/",
                       "--local=/ip6.arpa/"},
                      dns_log(), /*die_with_parent=*/true);
    if (dns_ < 0) return "cannot start dnsmasq";
    for (int i = 0; i < 100; ++i) {
      if (lab::read_file(dns_log()).find("started") != std::string::npos) return std::nullopt;
      if (lab::wait_for_exit(dns_, 100)) return "dnsmasq ended: " + lab::read_file(dns_log());
    }
    return "dnsmasq did not start: " + lab::read_file(dns_log());
  }

  const std::string& node_namespace(int i) const { return nodes_.at(i); }
  const std::string& bridge_namespace() const { return bridge_; }
  fs::path dns_log() const { return dir_ / "dnsmasq.log"; }

 private:
  // The resolver folders of namespaces that are gone.
  static void remove_stale_resolver_folders() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/etc/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(kNamespacePrefix) && !fs::exists(fs::path("/run/netns") / name))
        fs::remove_all(e.path(), ec);
    }
  }

  fs::path dir_;
  std::vector<bool> behind_nat_;
  std::string bridge_;
  std::vector<std::string> nodes_;
  std::vector<std::string> routers_;  // by node; empty for a node on the bridge
  std::vector<std::string> made_;     // in the order made
  pid_t dns_ = -1;
};

// The processors this program may run on, in order.
std::vector<int> processors_of_this_program() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// `cpus` split into `machines` runs of consecutive processors, as even as
// they go (the first ones one longer); none when there are fewer
// processors than machines.
std::vector<std::vector<int>> machines_of(const std::vector<int>& cpus, int machines) {
  std::vector<std::vector<int>> out;
  if (machines < 1 || cpus.size() < static_cast<std::size_t>(machines)) return out;
  const std::size_t each = cpus.size() / machines, longer = cpus.size() % machines;
  auto next = cpus.begin();
  for (int m = 0; m < machines; ++m) {
    const auto size = static_cast<std::ptrdiff_t>(each + (static_cast<std::size_t>(m) < longer ? 1 : 0));
    out.emplace_back(next, next + size);
    next += size;
  }
  return out;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
  return cpus.empty() ? std::string("all of this program's") : fmt::format("{}", fmt::join(cpus, ","));
}

// One lumerk-test-node process in a namespace, driven through its
// standard input and output; its standard error goes to a log file. With
// `cpus`, it runs on those processors only (it sees as many as a machine
// of that many would), else on this program's. `environment` ("NAME=value"
// words) is added to the environment it gets.
class NodeProcess {
 public:
  NodeProcess(const std::string& netns, const fs::path& config, fs::path log, const std::vector<int>& cpus = {},
              const std::vector<std::string>& environment = {})
      : NodeProcess(netns, {testing::program_beside_this_one("lumerk-test-node").string(), config.string()},
                    std::move(log), cpus, environment) {}

  // Any program beside this one that answers in JSON lines: the command
  // line's first word is the program, run in `netns`.
  NodeProcess(const std::string& netns, const std::vector<std::string>& command, fs::path log,
              const std::vector<int>& cpus = {}, std::vector<std::string> environment = {})
      : log_(std::move(log)) {
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int c : cpus) CPU_SET(c, &pinned);
    std::vector<std::string> words{"ip", "netns", "exec", netns};
    words.insert(words.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const int err = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = getpid();
    // A write to a node that has died fails (and the test says so, with the
    // node's log) instead of killing this program; the node keeps the
    // default.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
      signal(SIGPIPE, SIG_DFL);
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
      if (!cpus.empty() && sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(125);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err, 2);
      if (!getenv("LUMERK_LOG")) setenv("LUMERK_LOG", "info", 1);
      for (std::string& e : environment) putenv(e.data());
      execvp("ip", argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err);
    input_ = in[1];
    output_ = out[0];
  }

  ~NodeProcess() {
    if (input_ >= 0) close(input_);
    if (pid_ > 0) {
      if (!lab::wait_for_exit(pid_, 30'000)) kill(pid_, SIGKILL);
      lab::wait_exit(pid_);
    }
    if (output_ >= 0) close(output_);
  }

  bool started() const { return pid_ > 0 && input_ >= 0; }
  const fs::path& log() const { return log_; }
  // The program's process (`ip netns exec` becomes it).
  pid_t pid() const { return pid_; }

  // The processor time the program has used so far, in seconds (user and
  // system, all its threads, from /proc); none when it is not running or
  // the kernel's line does not read.
  std::optional<double> cpu_seconds() const {
    if (pid_ <= 0) return std::nullopt;
    const std::string stat = lab::read_file(fmt::format("/proc/{}/stat", pid_));
    // The command name is in parentheses and may hold spaces: the fields
    // after it are counted from its closing one (utime and stime are the
    // 14th and 15th of the line).
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) {
      if (n == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
      if (n == 15) {
        stime = std::strtoull(field.c_str(), nullptr, 10);
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
      }
    }
    return std::nullopt;
  }

  // The same to the nanosecond: the run times of its threads now living
  // (each thread's /proc schedstat), for steps shorter than the kernel's
  // tick, and how many times they were put on a processor (each wake-up of
  // a thread, a hand-off between two of them, or a preemption is one). A
  // thread that ended meanwhile takes its figures with it.
  struct ThreadRuns {
    double seconds = 0;
    uint64_t slices = 0;
  };
  std::optional<ThreadRuns> thread_runs() const {
    if (pid_ <= 0) return std::nullopt;
    std::error_code ec;
    uint64_t ns = 0, slices = 0;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid_), ec)) {
      std::ifstream in(task.path() / "schedstat");
      uint64_t ran = 0, waited = 0, runs = 0;
      if (in >> ran >> waited >> runs) {
        ns += ran;
        slices += runs;
      }
    }
    if (ec) return std::nullopt;
    return ThreadRuns{static_cast<double>(ns) / 1e9, slices};
  }
  std::optional<double> thread_cpu_seconds() const {
    const std::optional<ThreadRuns> runs = thread_runs();
    if (!runs) return std::nullopt;
    return runs->seconds;
  }

  // The next line the node writes, read as JSON; none when nothing came
  // within `timeout` or it is not JSON.
  std::optional<json> read_reply(std::chrono::milliseconds timeout) {
    const std::optional<std::string> line = read_line(Clock::now() + timeout);
    if (!line) return std::nullopt;
    json reply = json::parse(*line, nullptr, false);
    if (reply.is_discarded()) {
      ADD_FAILURE() << "not a JSON line: " << *line;
      return std::nullopt;
    }
    return reply;
  }

  // The next line the program writes, without its end; none when nothing
  // came by `deadline` or the output ended.
  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one command line and reads its reply; fails the test when none
  // comes, or when it is not the reply to this command.
  json ask(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const std::string text = line + "\n";
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      ADD_FAILURE() << "cannot write to the node (" << ending() << "): " << line;
      return json{{"ok", false}};
    }
    std::optional<json> reply = read_reply(timeout);
    if (!reply) {
      ADD_FAILURE() << "no reply to \"" << line << "\" (" << ending() << "); log:\n" << tail_of(log_);
      return json{{"ok", false}};
    }
    return *reply;
  }

  // How the node stands after it gave no reply: still running, or how it
  // ended (a node that dies of a signal writes nothing more to its log).
  // An ended node is reaped here.
  std::string ending() {
    if (pid_ <= 0) return "not running";
    if (!lab::wait_for_exit(pid_, 1000)) return "still running";
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFSIGNALED(status))
      return fmt::format("ended by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    return fmt::format("exited with status {}", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }

  // Writes one command line without reading its reply.
  bool send(const std::string& line) {
    const std::string text = line + "\n";
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Ends the node with SIGKILL, whatever it is doing, and reaps it.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    lab::wait_exit(pid_);
    pid_ = -1;
  }

  // "quit", then the exit status (-1: it did not end in time).
  int quit() {
    begin_quit();
    return end_quit();
  }
  // The same in two steps, so that several nodes shut down at once (each
  // takes seconds to detach): begin_quit sends "quit", end_quit reads its
  // reply and waits for the exit.
  void begin_quit() {
    quit_sent_at_ = Clock::now();
    quit_sent_ = send("quit");
  }
  Clock::time_point quit_sent_at() const { return quit_sent_at_; }
  int end_quit() {
    if (!quit_sent_) ADD_FAILURE() << "cannot write to the node (" << ending() << "): quit";
    const std::optional<json> reply = quit_sent_ ? read_reply(std::chrono::seconds(30)) : std::nullopt;
    if (quit_sent_ && !reply) ADD_FAILURE() << "no reply to \"quit\" (" << ending() << "); log:\n" << tail_of(log_);
    if (reply) EXPECT_EQ(reply->value("ok", false), true) << reply->dump();
    quit_sent_ = false;
    close(input_);
    input_ = -1;
    if (!lab::wait_for_exit(pid_, 60'000)) return -1;
    const int status = lab::wait_exit(pid_);
    pid_ = -1;
    return status;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  bool quit_sent_ = false;
  Clock::time_point quit_sent_at_;
};

// What the test knows of one running node.
struct Node {
  std::unique_ptr<NodeProcess> process;
  std::string node_id;
  std::string public_key;
  std::map<std::string, std::string> dial_info;  // "udp" -> "udp|100.63.71.10:5150"
};

// "udp|1.2.3.4:5150" -> "1.2.3.4:5150".
std::string socket_of(const std::string& dial_info) { return dial_info.substr(dial_info.find('|') + 1); }
// "TCP:1.2.3.4:5150" -> "1.2.3.4:5150".
std::string socket_of_flow(const std::string& remote) { return remote.substr(remote.find(':') + 1); }
std::string port_of(const std::string& socket) { return socket.substr(socket.rfind(':') + 1); }
std::string host_of(const std::string& socket) { return socket.substr(0, socket.rfind(':')); }

// The node's id and key, and its dial info once its network has started
// (with `dial_info`; a node behind a NAT has none before it is confirmed).
bool learn(Node& node, std::chrono::seconds limit, bool dial_info = true) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const json info = node.process->ask("info");
    if (!info.value("ok", false)) return false;
    node.node_id = info.at("node_id");
    node.public_key = info.at("public_key");
    node.dial_info.clear();
    for (const auto& d : info.at("dial_info")) {
      const std::string text = d;
      node.dial_info[text.substr(0, text.find('|'))] = text;
    }
    if (!dial_info || (node.dial_info.contains("udp") && node.dial_info.contains("tcp"))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

// Whether the node's attach is done within `limit`: its attachment state
// has left "Detached". The attach starts the network (its dial info shows
// from then on) before the RPC processor, and what arrives in between is
// dropped: a peer's question to a node that shows its dial info but has
// not attached goes unanswered.
bool attached(NodeProcess& node, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const json reply = node.ask("attachment");
    if (!reply.value("ok", false)) return false;
    const std::string state = reply.value("state", std::string());
    if (state != "Detached" && state != "Detaching") return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The signed record of a listed node: its key, its address and its UDP
// and TCP ports.
std::string record_of(const testing::BootstrapRecordSigner& signer, const Node& node) {
  const std::string udp = socket_of(node.dial_info.at("udp"));
  const std::string tcp = socket_of(node.dial_info.at("tcp"));
  return signer.record(testing::V1RecordFields{"ENV0",
                                               node.public_key,
                                               host_of(udp),
                                               "U" + port_of(udp) + ",T" + port_of(tcp),
                                               std::to_string(std::time(nullptr)),
                                               {}});
}

// The bootstrap operator's key, made with a crypto component of its own;
// every configuration names it.
struct BootstrapOperator {
  ComponentDirectoryHandle registry = std::make_shared<ComponentDirectory>();
  std::shared_ptr<Crypto> crypto = Crypto::create_registered(registry);
  testing::BootstrapRecordSigner signer{*crypto};
  ~BootstrapOperator() { registry->release_all(); }
};

bool attached_good_or_better(const std::string& state) {
  return state == "AttachedGood" || state == "AttachedStrong" || state == "AttachedFull";
}

// The state of each other node in `node`'s table ("absent" when it has no
// entry), and its attachment state; `why` lists them.
struct TableView {
  std::vector<std::string> states;  // by node index; empty for the node itself
  std::string attachment;
  std::string why;
};

TableView view_of(std::vector<Node>& nodes, int i) {
  TableView view;
  const json table = nodes[i].process->ask("table");
  view.attachment = nodes[i].process->ask("attachment").value("state", std::string("?"));
  std::map<std::string, std::string> by_id;
  if (table.contains("entries"))
    for (const auto& e : table.at("entries")) by_id[e.at("node_id")] = e.at("state");
  view.why = fmt::format("node {}: {}", i, view.attachment);
  for (int j = 0; j < static_cast<int>(nodes.size()); ++j) {
    const auto found = by_id.find(nodes[j].node_id);
    view.states.push_back(j == i ? std::string() : found == by_id.end() ? "absent" : found->second);
    if (j != i) view.why += fmt::format(", node {} {}", j, view.states.back());
  }
  return view;
}

// Polls every node's view every two seconds until `done` holds for all of
// them or the time is past `deadline`; whether it held. `report` gets the
// last views, each node's readiness and table.
bool wait_for_all(std::vector<Node>& nodes, Clock::time_point deadline,
                  const std::function<bool(const TableView&, int)>& done, std::string& report) {
  for (;;) {
    bool all = true;
    report.clear();
    for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
      const TableView view = view_of(nodes, i);
      all = done(view, i) && all;
      report += view.why + "\n";
    }
    if (all) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kStatePoll);
  }
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i)
    report += fmt::format("node {}: {}\n  {}\n", i, nodes[i].process->ask("readiness").dump(),
                          nodes[i].process->ask("table").dump());
  return false;
}

// A status question from node `a` to node `b`, answered with the asker's
// own address and the port it sent from: its listener for UDP, its end of
// the connection for TCP.
void check_status(std::vector<Node>& nodes, int a, int b, const std::string& protocol) {
  SCOPED_TRACE(fmt::format("status from node {} to node {} over {}", a, b, protocol));
  const json status = nodes[a].process->ask("status " + nodes[b].node_id + " " + protocol);
  ASSERT_TRUE(status.value("ok", false)) << status.dump();
  ASSERT_TRUE(status.value("answered", false)) << status.dump();
  ASSERT_TRUE(status.at("seen").is_string()) << status.dump();
  ASSERT_TRUE(status.at("remote").is_string()) << status.dump();
  const std::string seen = status.at("seen");
  EXPECT_EQ(host_of(seen), node_address(a)) << status.dump();
  EXPECT_EQ(host_of(socket_of_flow(status.at("remote"))), node_address(b)) << status.dump();
  if (protocol == "udp")
    EXPECT_EQ(port_of(seen), port_of(socket_of(nodes[a].dial_info.at("udp")))) << status.dump();
  else
    EXPECT_EQ(status.at("local"), seen) << status.dump();
}

std::size_t refusals_with(NodeProcess& node, const std::string& reason) {
  const json reply = node.ask("refusals");
  std::size_t n = 0;
  if (reply.contains("refusals"))
    for (const auto& r : reply.at("refusals"))
      n += r.value("reason", std::string()) == reason && r.value("header", std::string()) == "Direct";
  return n;
}

// Where a node runs and how it is set up.
struct Placement {
  // Behind a masquerading router of its own, else on the shared link.
  bool behind_nat = false;
  // "network.privacy.require_inbound_relay".
  bool require_inbound_relay = false;
  // The processors it runs on; empty: this program's.
  std::vector<int> cpus;
  // Added to its process's environment ("NAME=value").
  std::vector<std::string> environment;
};

// The lab, the bootstrap operator and the nodes. The first kListedNodes
// are the bootstrap nodes, on the shared link: their operator runs them
// with "detect_address_changes" false (their address is static); the
// others leave it automatic.
class TestNodes {
 public:
  explicit TestNodes(std::vector<Placement> placements)
      : placements_(std::move(placements)),
        network_(dir_.path(), behind_nat_of(placements_)),
        starts_(placements_.size()),
        nodes(placements_.size()) {}

  // With LUMERK_KEEP_NODE_LOGS naming a folder, the lab's logs are copied
  // into a folder of their own in it, whatever the outcome: a rare fault
  // leaves its trace even in a run that passed.
  ~TestNodes() {
    const char* keep = std::getenv("LUMERK_KEEP_NODE_LOGS");
    if (keep == nullptr || *keep == '\0') return;
    std::error_code ec;
    const fs::path to = fs::path(keep) / dir_.path().filename();
    fs::create_directories(to, ec);
    for (const auto& e : fs::directory_iterator(dir_.path(), ec))
      if (e.path().extension() == ".log") fs::copy_file(e.path(), to / e.path().filename(), ec);
  }
  TestNodes(const TestNodes&) = delete;
  TestNodes& operator=(const TestNodes&) = delete;

  // The namespaces, wired; skips or fails (fatally) without the lab's
  // prerequisites.
  void prepare() {
    if (auto missing = network_.make_namespaces()) LUMERK_MISSING_PREREQUISITE() << *missing;
    if (!fs::exists(testing::program_beside_this_one("lumerk-test-node")))
      LUMERK_MISSING_PREREQUISITE() << "lumerk-test-node is not built beside this program";
    if (!fs::exists("/usr/sbin/dnsmasq") && lab::run({"sh", "-c", "command -v dnsmasq"}, dir_.path() / "which.log"))
      LUMERK_MISSING_PREREQUISITE() << "dnsmasq is not installed";
    if (auto e = network_.wire()) FAIL() << *e;
  }

  // The listed nodes, then the DNS server with their records (they need
  // the nodes' keys and ports).
  void start_listed_nodes() {
    for (int i = 0; i < kListedNodes; ++i) {
      start_node(i);
      if (::testing::Test::HasFatalFailure()) return;
    }
    std::vector<std::string> records;
    for (int i = 0; i < kListedNodes; ++i) records.push_back(record_of(bootstrap_operator_.signer, nodes[i]));
    if (auto e = network_.start_dns(records)) FAIL() << *e;
  }

  // Starts node `i` from its configuration (the same data directory every
  // time), waits until it has attached and learns its id and, on the shared
  // link, its dial info.
  // `before_attach`, when given, runs once the node has started and
  // before it is waited for to attach (its store is then not yet online).
  void start_node(int i, const std::function<void()>& before_attach = {}) {
    const Placement& placement = placements_.at(i);
    const fs::path data = dir_.path() / fmt::format("node{}", i);
    fs::create_directories(data);
    const fs::path config = dir_.path() / fmt::format("node{}.json", i);
    json members{{"data_directory", data.string()},
                 {"namespace", fmt::format("node{}", i)},
                 {"bootstrap", json::array({kBootstrapName})},
                 {"bootstrap_keys", json::array({bootstrap_operator_.signer.public_key().to_string()})},
                 {"address_types", json::array({"ipv4"})},
                 {"detect_address_changes", i < kListedNodes ? json(false) : json(nullptr)}};
    if (placement.require_inbound_relay) members["require_inbound_relay"] = true;
    std::ofstream(config) << members.dump();
    // LUMERK_PUBLIC_NODE_LOG: the nodes on the shared link's own LUMERK_LOG.
    std::vector<std::string> environment = placement.environment;
    if (const char* level = std::getenv("LUMERK_PUBLIC_NODE_LOG"); level != nullptr && !placement.behind_nat)
      environment.push_back(std::string("LUMERK_LOG=") + level);
    nodes[i].process = std::make_unique<NodeProcess>(network_.node_namespace(i), config,
                                                     dir_.path() / fmt::format("node{}-{}.log", i, ++starts_[i]),
                                                     placement.cpus, environment);
    ASSERT_TRUE(nodes[i].process->started());
    const std::optional<json> hello = nodes[i].process->read_reply(std::chrono::seconds(60));
    ASSERT_TRUE(hello) << "node " << i << " did not start; log:\n" << tail_of(nodes[i].process->log());
    ASSERT_EQ(hello->value("event", std::string()), "started") << hello->dump();
    if (before_attach) before_attach();
    ASSERT_TRUE(attached(*nodes[i].process, std::chrono::seconds(60))) << "node " << i << " did not attach; log:\n"
                                                                       << tail_of(nodes[i].process->log());
    ASSERT_TRUE(learn(nodes[i], std::chrono::seconds(30), !placement.behind_nat))
        << "node " << i << " has no UDP and TCP dial info; log:\n"
        << tail_of(nodes[i].process->log());
    if (!placement.behind_nat) EXPECT_EQ(host_of(socket_of(nodes[i].dial_info.at("udp"))), node_address(i));
  }

  // All at once: each node's shut-down takes seconds. Each node's time
  // from its "quit" to its exit is printed, read from all of them at once
  // (waited for one after another, a node's exit would be seen only once
  // the nodes before it had ended).
  void quit_all() {
    std::vector<std::pair<std::size_t, int>> waiting;  // node, pidfd
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].process) continue;
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, nodes[i].process->pid(), 0));
      nodes[i].process->begin_quit();
      if (fd >= 0) waiting.emplace_back(i, fd);
    }
    std::map<std::size_t, double> quit_to_exit;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (!waiting.empty() && Clock::now() < give_up) {
      std::vector<pollfd> fds;
      for (const auto& [i, fd] : waiting) fds.push_back(pollfd{fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      const auto now = Clock::now();
      for (std::size_t k = fds.size(); k-- > 0;) {
        if (!(fds[k].revents & POLLIN)) continue;
        const std::size_t i = waiting[k].first;
        quit_to_exit[i] = std::chrono::duration<double>(now - nodes[i].process->quit_sent_at()).count();
        close(waiting[k].second);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
      }
    }
    for (const auto& [i, fd] : waiting) close(fd);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!nodes[i].process) continue;
      const int status = nodes[i].process->end_quit();
      EXPECT_EQ(status, 0) << "node " << i << ":\n" << tail_of(nodes[i].process->log());
      const auto took = quit_to_exit.find(i);
      std::cout << fmt::format(
          "node {} quit: exit {} after {}\n", i, status,
          took == quit_to_exit.end() ? std::string("no exit in 60 s") : fmt::format("{:.3f} s", took->second));
    }
  }

  const NodeNetworkLab& network() const { return network_; }
  fs::path data_directory(int i) const { return dir_.path() / fmt::format("node{}", i); }

 private:
  static std::vector<bool> behind_nat_of(const std::vector<Placement>& placements) {
    std::vector<bool> out;
    for (const Placement& p : placements) out.push_back(p.behind_nat);
    return out;
  }

  testing::TempDir dir_;
  std::vector<Placement> placements_;
  NodeNetworkLab network_;
  const BootstrapOperator bootstrap_operator_;
  std::vector<int> starts_;

 public:
  // After the lab: the processes end before their namespaces go.
  std::vector<Node> nodes;
};

// Nodes on the shared link (four unless told), brought up until each
// holds the others as Reliable and is AttachedGood or better.
class NodesOnTheLink : public TestNodes {
 public:
  explicit NodesOnTheLink(int count = kNodes) : TestNodes(std::vector<Placement>(count)), count_(count) {}
  explicit NodesOnTheLink(std::vector<Placement> placements)
      : TestNodes(placements), count_(static_cast<int>(placements.size())) {}

  // Fails (fatally) when they do not come up; skips without the lab's
  // prerequisites.
  void bring_up() {
    prepare();
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
    const auto started = Clock::now();
    start_listed_nodes();
    if (::testing::Test::HasFatalFailure()) return;
    for (int i = kListedNodes; i < count_; ++i) {
      start_node(i);
      if (::testing::Test::HasFatalFailure()) return;
    }

    const auto deadline = started + kAttachLimit;
    std::string report;

    // Each learns every other one, starting from the records it found through
    // its namespace's resolver.
    ASSERT_TRUE(wait_for_all(
        nodes, deadline,
        [](const TableView& view, int i) {
          for (std::size_t j = 0; j < view.states.size(); ++j)
            if (j != static_cast<std::size_t>(i) && view.states[j] == "absent") return false;
          return true;
        },
        report))
        << "not every node knows the others:\n"
        << report;
    // Each node started after the DNS server found the listed ones through
    // its namespace's resolver. The listed nodes start before it (their
    // records carry their keys and ports): their first lookup may come
    // before it listens, and one that has its peers by its next bootstrap
    // round asks no more.
    const std::string dns_log = lab::read_file(network().dns_log());
    for (int i = kListedNodes; i < count_; ++i)
      EXPECT_NE(dns_log.find(fmt::format("query[TXT] {} from {}", kBootstrapName, node_address(i))), std::string::npos)
          << "node " << i;

    // A network of four stays at NeedsBootstrap (a node needs four peers
    // that may be live to leave it), where nothing pings: a node asks its
    // bootstrap peers and the peers its wide searches pick, and these may
    // leave a peer it learned out. The status questions over UDP make every
    // node ask every other one.
    for (int a = 0; a < count_; ++a)
      for (int b = 0; b < count_; ++b)
        if (a != b) check_status(nodes, a, b, "udp");

    // Every node holds the others as Reliable and is AttachedGood or better.
    ASSERT_TRUE(wait_until_settled(deadline, report)) << "not settled within three minutes:\n" << report;
    std::cout << "settled after " << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
              << " s\n";
  }

  // Quits node `r` and starts it again from its data directory, until
  // every node holds the others as Reliable again; `while_down` runs
  // while it is away.
  void restart_node(int r, const std::function<void()>& while_down = {}) {
    EXPECT_EQ(nodes[r].process->quit(), 0) << tail_of(nodes[r].process->log());
    if (while_down) while_down();
    if (::testing::Test::HasFatalFailure()) return;
    start_node(r);
    if (::testing::Test::HasFatalFailure()) return;
    // As at the start, the status questions make every node ask the
    // restarted one (nothing pings in a network that needs bootstrap). A
    // question one sent while it was away times out after these answers and
    // must not count against it: a node counting it held the restarted one
    // Dead ("Steady lost questions") from a minute on, with nothing to ask it
    // again.
    for (int a = 0; a < count_; ++a)
      if (a != r) {
        check_status(nodes, a, r, "udp");
        check_status(nodes, r, a, "udp");
      }
    std::string report;
    ASSERT_TRUE(wait_until_settled(Clock::now() + kAttachLimit, report))
        << "not settled again after the restart of node " << r << ":\n"
        << report;
  }

  // After node `r` started again: the status questions both ways (as in
  // restart_node), until every node holds the others as Reliable again.
  void wait_until_settled_again(int r) {
    for (int a = 0; a < count_; ++a)
      if (a != r) {
        check_status(nodes, a, r, "udp");
        check_status(nodes, r, a, "udp");
      }
    std::string report;
    ASSERT_TRUE(wait_until_settled(Clock::now() + kAttachLimit, report))
        << "not settled again after node " << r << " started again:\n"
        << report;
  }

  bool wait_until_settled(Clock::time_point deadline, std::string& report) {
    return wait_for_all(
        nodes, deadline,
        [](const TableView& view, int i) {
          for (std::size_t j = 0; j < view.states.size(); ++j)
            if (j != static_cast<std::size_t>(i) && view.states[j] != "Reliable") return false;
          return attached_good_or_better(view.attachment);
        },
        report);
  }

 private:
  int count_;
};

TEST(FourTestNodesInNamespaces, AttachAndAnswerEachOtherOverUdpAndTcp) {
  NodesOnTheLink four;
  four.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = four.nodes;

  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b) {
      if (a == b) continue;
      check_status(nodes, a, b, "tcp");
      NodeProcess& asker = *nodes[a].process;
      NodeProcess& peer = *nodes[b].process;
      for (const std::string protocol : {"udp", "tcp"}) {
        SCOPED_TRACE(fmt::format("node {} asks node {} over {}", a, b, protocol));
        const std::string target = nodes[b].node_id + " " + protocol;

        const json validation = asker.ask("validate " + target);
        ASSERT_TRUE(validation.value("ok", false)) << validation.dump();
        EXPECT_EQ(validation.value("dial_info", std::string()), nodes[a].dial_info.at(protocol));
        EXPECT_TRUE(validation.value("valid", false)) << validation.dump();

        const std::size_t before = refusals_with(peer, kAppMessageRefusal);
        const json sent = asker.ask("app_message " + target + " 6869");
        ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
        EXPECT_TRUE(sent.value("sent", false)) << sent.dump();
        std::size_t after = before;
        for (int tries = 0; tries < 50 && after == before; ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          after = refusals_with(peer, kAppMessageRefusal);
        }
        EXPECT_EQ(after, before + 1) << peer.ask("refusals").dump();
      }
    }
  for (int i = 0; i < kNodes; ++i) {
    const json delivered = nodes[i].process->ask("app_messages");
    EXPECT_EQ(delivered.value("messages", json::array()).size(), 0u) << "node " << i << ": " << delivered.dump();
  }

  four.quit_all();
}

// --- private routes between the four processes ---

constexpr int kMessagesPerPair = 10;
constexpr int kMaxTries = 3;
constexpr auto kResendAfter = std::chrono::seconds(10);

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex_text(const std::string& text) {
  return test_node::hex_of(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string text_of_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A new private route of the node, asked again while the core answers
// TryAgain (its routes cannot be tested yet), for up to two minutes.
json new_route(NodeProcess& node) {
  const auto deadline = Clock::now() + std::chrono::minutes(2);
  json reply;
  do {
    reply = node.ask("new_private_route", std::chrono::seconds(90));
    if (reply.value("ok", false)) return reply;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  } while (Clock::now() < deadline);
  return reply;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// The messenger the test plays: app messages "m3 <sender> <receiver>
// <number> <try>" over imported private routes, each resent when its
// receiver has not reported it within ten seconds, at most three tries.
class Messenger {
 public:
  Messenger(std::vector<Node>& nodes, const std::vector<std::string>& route_ids)
      : nodes_(nodes), route_ids_(route_ids) {}

  struct Message {
    int sender = 0, receiver = 0, number = 0;
    int tries = 0;
    Clock::time_point last_sent;
    std::map<int, int64_t> sent_us;  // by try
    bool delivered = false;
  };

  // Sends `count` messages from every node in `senders` to every node in
  // `receivers` (not itself) and waits until each is delivered or out of
  // tries; failures are added to the test.
  void exchange(const std::vector<int>& senders, const std::vector<int>& receivers, int count) {
    std::vector<std::size_t> batch;
    for (int a : senders)
      for (int b : receivers) {
        if (a == b) continue;
        for (int n = 0; n < count; ++n) {
          batch.push_back(messages_.size());
          messages_.push_back(Message{a, b, next_number_[{a, b}]++});
        }
      }
    for (std::size_t m : batch) send(messages_[m]);
    const auto limit = Clock::now() + kResendAfter * (kMaxTries + 1);
    for (;;) {
      collect();
      bool pending = false;
      for (std::size_t m : batch) {
        Message& message = messages_[m];
        if (message.delivered) continue;
        if (Clock::now() - message.last_sent < kResendAfter) {
          pending = true;
        } else if (message.tries < kMaxTries) {
          send(message);
          pending = true;
        }
      }
      if (!pending || Clock::now() > limit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    collect();
    for (std::size_t m : batch) {
      const Message& message = messages_[m];
      EXPECT_TRUE(message.delivered) << fmt::format("message {} from node {} to node {} was not delivered in {} tries",
                                                    message.number, message.sender, message.receiver, message.tries);
    }
  }

  // The latencies (ms) of first deliveries of a try of messages from
  // `sender` to `receiver`, from the `from`-th delivery recorded on.
  std::vector<double> latencies(int sender, int receiver, std::size_t from = 0) const {
    std::vector<double> out;
    for (std::size_t i = from; i < latency_ms_.size(); ++i)
      if (latency_ms_[i].first == std::make_pair(sender, receiver)) out.push_back(latency_ms_[i].second);
    return out;
  }
  std::vector<double> all_latencies() const {
    std::vector<double> out;
    for (const auto& [key, ms] : latency_ms_) out.push_back(ms);
    return out;
  }
  std::size_t deliveries_recorded() const { return latency_ms_.size(); }
  int resends() const { return resends_; }
  int redelivered_messages() const { return redelivered_; }

 private:
  void send(Message& message) {
    ++message.tries;
    if (message.tries > 1) ++resends_;
    const std::string text =
        fmt::format("m3 {} {} {} {}", message.sender, message.receiver, message.number, message.tries);
    message.sent_us[message.tries] = now_us();
    message.last_sent = Clock::now();
    const json sent =
        nodes_[message.sender].process->ask("route_message " + route_ids_[message.receiver] + " " + hex_text(text));
    EXPECT_TRUE(sent.value("ok", false)) << text << ": " << sent.dump();
  }

  // Every node's updates: each app message is checked against what was
  // sent (its receiver, its route id, delivered once).
  void collect() {
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
      if (!nodes_[i].process) continue;  // shut down
      const json reply = nodes_[i].process->ask("updates");
      ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
      EXPECT_EQ(reply.value("dropped", 0), 0) << "node " << i;
      for (const json& update : reply.at("updates")) {
        if (update.value("kind", 0) != 1) {
          reports_.push_back(update);
          continue;
        }
        const std::string text = text_of_hex(update.value("message", std::string()));
        int sender = -1, receiver = -1, number = -1, attempt = -1;
        if (std::sscanf(text.c_str(), "m3 %d %d %d %d", &sender, &receiver, &number, &attempt) != 4) {
          ADD_FAILURE() << "node " << i << " got an app message the test did not send: " << update.dump();
          continue;
        }
        EXPECT_EQ(receiver, i) << "node " << i << " got a message sent to node " << receiver << ": " << text;
        EXPECT_EQ(update.value("route_id", json()), json(route_ids_[i])) << "node " << i << ": " << update.dump();
        EXPECT_TRUE(update.at("sender").is_null()) << update.dump();
        EXPECT_TRUE(seen_.insert(text).second) << "node " << i << " got one try twice: " << text;
        Message* message = find(sender, receiver, number);
        if (!message) {
          ADD_FAILURE() << "no such message was sent: " << text;
          continue;
        }
        if (message->delivered) {
          ++redelivered_;
          continue;
        }
        message->delivered = true;
        const auto sent = message->sent_us.find(attempt);
        if (sent != message->sent_us.end())
          latency_ms_.emplace_back(
              std::make_pair(sender, receiver),
              static_cast<double>(update.value("received_us", int64_t{0}) - sent->second) / 1000.0);
      }
    }
  }

  Message* find(int sender, int receiver, int number) {
    for (Message& m : messages_)
      if (m.sender == sender && m.receiver == receiver && m.number == number) return &m;
    return nullptr;
  }

  std::vector<Node>& nodes_;
  const std::vector<std::string>& route_ids_;
  std::vector<Message> messages_;
  std::map<std::pair<int, int>, int> next_number_;
  std::set<std::string> seen_;
  std::vector<std::pair<std::pair<int, int>, double>> latency_ms_;
  int resends_ = 0;
  int redelivered_ = 0;

 public:
  std::vector<json> reports_;  // kind-6 updates seen on the way
};

// The time (ms) of a status question from `a` to `b` over UDP as the test
// sees it (the command's round trip through the process included).
std::vector<double> status_round_trips(std::vector<Node>& nodes, int a, int b, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const json status = nodes[a].process->ask("status " + nodes[b].node_id + " udp");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (status.value("answered", false)) out.push_back(ms);
  }
  return out;
}

// Each node makes a private route and hands its blob to the others through
// the test; every ordered pair exchanges ten app messages over the routes
// (the routing context's default Safe selection), each delivered to its
// receiver once with the receiver's route id. A node that is restarted
// keeps its route (the same id, loaded from its store) and receives over it
// again. A released import can no longer be sent to. Under the soak label,
// for its length (about 150 s). It once failed about one run in five: a
// route's hop held in its owner's table by the unsigned peer info a repeated
// bootstrap made of it, which no importer accepts; a signed peer info is no
// longer displaced by such a one.
TEST(FourTestNodesInNamespaces, DISABLED_PrivateRoutesCarryAppMessagesBetweenEveryPair) {
  NodesOnTheLink four;
  four.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = four.nodes;

  std::vector<std::string> route_ids(kNodes), blobs(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    const json route = new_route(*nodes[i].process);
    ASSERT_TRUE(route.value("ok", false)) << "node " << i << ": " << route.dump() << "\nlog:\n"
                                          << tail_of(nodes[i].process->log());
    route_ids[i] = route.at("route_id");
    blobs[i] = route.at("blob");
  }
  for (int i = 0; i < kNodes; ++i)
    for (int j = 0; j < kNodes; ++j) {
      if (i == j) continue;
      const json imported = nodes[i].process->ask("import_private_route " + blobs[j]);
      ASSERT_TRUE(imported.value("ok", false)) << "node " << i << " imports node " << j << ": " << imported.dump();
      EXPECT_EQ(imported.value("route_id", std::string()), route_ids[j]);
    }

  std::vector<int> all(kNodes);
  for (int i = 0; i < kNodes; ++i) all[i] = i;
  Messenger messenger(nodes, route_ids);
  messenger.exchange(all, all, kMessagesPerPair);
  std::cout << "pairs: " << kNodes * (kNodes - 1) << " x " << kMessagesPerPair << " messages, resends "
            << messenger.resends() << ", messages delivered by more than one try " << messenger.redelivered_messages()
            << "\n";

  // Latency against a direct status round trip between the same nodes,
  // each measured alone on a quiet network: for every ordered pair, in
  // turns, a status question and then one app message, which is awaited
  // before the next turn. (The burst above has up to 120 messages in flight
  // at once, and its latencies are printed for comparison.)
  constexpr int kLatencyTurns = 15;
  const std::vector<double> burst = messenger.all_latencies();
  std::vector<double> every_message, every_direct;
  for (int a = 0; a < kNodes; ++a)
    for (int b = 0; b < kNodes; ++b) {
      if (a == b) continue;
      const std::size_t from = messenger.deliveries_recorded();
      std::vector<double> direct;
      for (int turn = 0; turn < kLatencyTurns; ++turn) {
        const std::vector<double> rtt = status_round_trips(nodes, a, b, 1);
        direct.insert(direct.end(), rtt.begin(), rtt.end());
        messenger.exchange({a}, {b}, 1);
      }
      const std::vector<double> message = messenger.latencies(a, b, from);
      if (message.empty() || direct.empty()) continue;
      every_message.insert(every_message.end(), message.begin(), message.end());
      every_direct.insert(every_direct.end(), direct.begin(), direct.end());
      std::cout << fmt::format("node {} -> node {}: app message median {:.2f} ms, p90 {:.2f} ms; status round trip "
                               "median {:.2f} ms, p90 {:.2f} ms; ratios {:.2f}, {:.2f}\n",
                               a, b, percentile(message, 0.5), percentile(message, 0.9), percentile(direct, 0.5),
                               percentile(direct, 0.9), percentile(message, 0.5) / percentile(direct, 0.5),
                               percentile(message, 0.9) / percentile(direct, 0.9));
    }
  std::cout << fmt::format("all pairs, one message at a time: app message median {:.2f} ms, p90 {:.2f} ms; status "
                           "round trip median {:.2f} ms, p90 {:.2f} ms; ratios {:.2f}, {:.2f}\n",
                           percentile(every_message, 0.5), percentile(every_message, 0.9),
                           percentile(every_direct, 0.5), percentile(every_direct, 0.9),
                           percentile(every_message, 0.5) / percentile(every_direct, 0.5),
                           percentile(every_message, 0.9) / percentile(every_direct, 0.9));
  std::cout << fmt::format("all pairs, the burst of {} messages: app message median {:.2f} ms, p90 {:.2f} ms\n",
                           burst.size(), percentile(burst, 0.5), percentile(burst, 0.9));
  // The nodes run with the default hop count: their safety routes and
  // their private routes have that many hops each.
  const int hops = 2 * LumerkConfigRPC{}.default_route_hop_count;
  std::cout << fmt::format("hops: {} (safety route + private route); ratio target at most {}\n", hops, hops + 1);
  for (const json& report : messenger.reports_) std::cout << "report during the exchange: " << report.dump() << "\n";

  // Node 3 restarts from its data directory: the same route id, and the
  // others' imports of it carry messages to it again.
  constexpr int kRestarted = 3;
  four.restart_node(kRestarted);
  if (HasFatalFailure()) return;
  messenger.exchange({0, 1, 2}, {kRestarted}, kMessagesPerPair);

  // A released import is gone from the routing context.
  const json released = nodes[0].process->ask("release_private_route " + route_ids[1]);
  EXPECT_TRUE(released.value("ok", false)) << released.dump();
  const json refused = nodes[0].process->ask("route_message " + route_ids[1] + " " + hex_text("after release"));
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  EXPECT_NE(refused.value("error", std::string()).find("could not get remote private route"), std::string::npos)
      << refused.dump();

  four.quit_all();
}

// --- DHT records between the processes ---

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// How long a reader's forced get may take to return the newest value
// after its owner's set and flush answered.
constexpr auto kNewestWithin = std::chrono::seconds(10);
// Time limit of one DHT command (a forced get may wait out a silent holder).
constexpr auto kDhtCommandLimit = std::chrono::seconds(90);

// The hexadecimal value of version `version` of `owner`'s subkey 0: 1 to 4
// KiB, its bytes and its length differing between owners and versions.
std::string record_value(int owner, int version) {
  const std::size_t size = 1024 +
                           (static_cast<std::size_t>(owner) * 977 + static_cast<std::size_t>(version) * 389) % 3073;
  std::string text = fmt::format("owner {} version {} ", owner, version);
  while (text.size() < size) text.push_back(static_cast<char>('a' + (text.size() * 7 + owner + version) % 26));
  text.resize(size);
  return hex_text(text);
}

// A DHT command answered with "ok"; a refusal fails the test (not fatally).
json dht_ask(Node& node, int i, const std::string& line) {
  const auto start = Clock::now();
  json reply = node.process->ask(line, kDhtCommandLimit);
  EXPECT_TRUE(reply.value("ok", false)) << "node " << i << ": " << line.substr(0, line.find(' ')) << " -> "
                                        << reply.dump() << " after "
                                        << std::chrono::duration<double>(Clock::now() - start).count() << " s";
  return reply;
}

// Until every node's public internet is ready both ways (a node reaches
// records only then); whether it came within the attach limit.
bool wait_until_ready_to_operate(std::vector<Node>& nodes, std::string& report) {
  const auto deadline = Clock::now() + kAttachLimit;
  for (;;) {
    bool all = true;
    report.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const json readiness = nodes[i].process->ask("readiness");
      all = all && readiness.value("outbound", std::string()) == "ReadyToOperate" &&
            readiness.value("inbound", std::string()) == "ReadyToPublish";
      report += fmt::format("node {}: {}\n", i, readiness.dump());
    }
    if (all || Clock::now() >= deadline) return all;
    std::this_thread::sleep_for(kStatePoll);
  }
}

// Each owner's record and the newest version it set.
struct OwnedRecord {
  std::string key;
  std::string owner;
  std::string owner_keypair;
  int version = 0;
};

// The record flow a messenger runs, between nodes of `lab`: each owner
// creates a DFLT(1) record, sets subkey 0 and flushes; each reader opens
// the key and its forced get returns that value; then, reader by reader,
// the owner sets a newer value and flushes and that reader's forced get
// returns it within ten seconds. Node `restarted` is restarted from its
// folder after the first round (while it is away, the other owners set a
// newer value and a reader's forced gets return each owner's newest,
// its own included): it opens its own record again with its
// owner's key pair, its local get returns its newest value, and a second
// round (each owner one more version, each reader a forced get) runs with
// it as owner and reader again. Prints the latencies.
void run_record_flow(NodesOnTheLink& lab, const std::vector<int>& owners, const std::vector<int>& readers,
                     int restarted) {
  std::vector<Node>& nodes = lab.nodes;
  std::map<int, OwnedRecord> records;
  std::vector<double> set_ms, get_ms;
  const auto timed = [](const std::function<json()>& ask, std::vector<double>& into) {
    const auto start = Clock::now();
    json reply = ask();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return reply;
  };
  // The owner's newest version set and flushed. With a holder away the
  // set may fall short of consensus and stay queued for the offline write
  // pass, so the flush may end with it still queued; it must drain once
  // every node is back (checked after the restart).
  const auto publish = [&](int owner, bool every_node_up = true) {
    OwnedRecord& r = records[owner];
    ++r.version;
    SCOPED_TRACE(fmt::format("node {} sets version {}", owner, r.version));
    const json set = timed(
        [&] {
          return dht_ask(nodes[owner], owner, fmt::format("dht_set {} 0 {}", r.key, record_value(owner, r.version)));
        },
        set_ms);
    EXPECT_TRUE(set.value("newer", json()).is_null()) << set.dump();
    const json flushed = dht_ask(nodes[owner], owner, "dht_flush " + r.key + " 10000");
    if (every_node_up) EXPECT_TRUE(flushed.value("flushed", false)) << flushed.dump();
  };
  // The reader's forced gets until one returns the owner's newest version,
  // at most kNewestWithin.
  const auto read_newest = [&](int reader, int owner) {
    const OwnedRecord& r = records[owner];
    SCOPED_TRACE(fmt::format("node {} reads version {} of node {}", reader, r.version, owner));
    const std::string expected = record_value(owner, r.version);
    const auto deadline = Clock::now() + kNewestWithin;
    json got;
    for (int tries = 1;; ++tries) {
      got = timed([&] { return dht_ask(nodes[reader], reader, "dht_get " + r.key + " 0 force"); }, get_ms);
      const json value = got.value("value", json());
      if (value.is_object() && value.value("data", std::string()) == expected) {
        EXPECT_EQ(value.value("writer", std::string()), r.owner) << value.dump().substr(0, 300);
        if (tries > 1)
          std::cout << fmt::format("node {} saw version {} of node {} at try {}\n", reader, r.version, owner, tries);
        return;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "the newest value was not returned within " << kNewestWithin.count()
                  << " s: " << got.dump().substr(0, 300);
  };

  std::string report;
  ASSERT_TRUE(wait_until_ready_to_operate(nodes, report)) << "not ready to operate:\n" << report;
  const auto flow_started = Clock::now();
  for (int owner : owners) {
    const json created = dht_ask(nodes[owner], owner, R"(dht_create {"DFLT": {"o_cnt": 1}})");
    ASSERT_TRUE(created.value("ok", false));
    EXPECT_EQ(created.value("subkeys", 0), 1);
    records[owner] = OwnedRecord{created.at("key"), created.at("owner"), created.at("owner_keypair"), 0};
    publish(owner);
  }
  for (int owner : owners)
    for (int reader : readers) {
      if (reader == owner) continue;
      const json opened = dht_ask(nodes[reader], reader, "dht_open " + records[owner].key);
      EXPECT_EQ(opened.value("subkeys", 0), 1) << opened.dump();
      read_newest(reader, owner);
    }
  for (int owner : owners)
    for (int reader : readers) {
      if (reader == owner) continue;
      publish(owner);
      read_newest(reader, owner);
    }
  std::cout << fmt::format("first round: {} owners, {} readers, {:.0f} s\n", owners.size(), readers.size(),
                           seconds_since(flow_started));

  // A subkey the record does not have, and a record the node has not open.
  const json outside = nodes[owners[0]].process->ask("dht_get " + records[owners[0]].key + " 1 force");
  EXPECT_NE(outside.value("error", std::string()).find("subkey 1 is not in the record"), std::string::npos)
      << outside.dump();

  // While it is away, the others still serve its record and each other's.
  lab.restart_node(restarted, [&] {
    const auto down = Clock::now();
    const int reader = readers.front() != restarted ? readers.front() : readers.back();
    for (int owner : owners)
      if (owner != reader) {
        if (owner != restarted) publish(owner, false);
        read_newest(reader, owner);
      }
    std::cout << fmt::format("while node {} was down: {:.0f} s\n", restarted, seconds_since(down));
  });
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(wait_until_ready_to_operate(nodes, report)) << "not ready to operate after the restart:\n" << report;
  for (int owner : owners)
    if (owner != restarted) {
      const json drained = dht_ask(nodes[owner], owner, "dht_flush " + records[owner].key + " 10000");
      EXPECT_TRUE(drained.value("flushed", false)) << "node " << owner << ": " << drained.dump();
    }
  const auto restarted_at = Clock::now();
  const json not_open = nodes[restarted].process->ask("dht_get " + records.begin()->second.key + " 0");
  EXPECT_NE(not_open.value("error", std::string()).find("record not open"), std::string::npos) << not_open.dump();
  if (records.contains(restarted)) {
    const OwnedRecord& own = records[restarted];
    dht_ask(nodes[restarted], restarted, "dht_open " + own.key + " " + own.owner_keypair);
    const json local = dht_ask(nodes[restarted], restarted, "dht_get " + own.key + " 0");
    const json value = local.value("value", json());
    EXPECT_EQ(value.is_object() ? value.value("data", std::string()) : std::string(),
              record_value(restarted, own.version))
        << local.dump().substr(0, 300);
  }
  for (const auto& [owner, record] : records)
    if (owner != restarted && std::find(readers.begin(), readers.end(), restarted) != readers.end())
      dht_ask(nodes[restarted], restarted, "dht_open " + record.key);
  for (int owner : owners) {
    publish(owner);
    for (int reader : readers)
      if (reader != owner) read_newest(reader, owner);
  }
  std::cout << fmt::format("after the restart of node {}: {:.0f} s\n", restarted, seconds_since(restarted_at));

  for (const auto& [owner, record] : records)
    for (int i : readers)
      if (i != owner) dht_ask(nodes[i], i, "dht_close " + record.key);

  // Against a direct status round trip between the same nodes.
  std::vector<double> direct;
  for (int owner : owners)
    for (int reader : readers)
      if (reader != owner) {
        const std::vector<double> rtt = status_round_trips(nodes, reader, owner, 3);
        direct.insert(direct.end(), rtt.begin(), rtt.end());
      }
  std::cout << fmt::format(
      "set+flush {} times: median {:.1f} ms, p90 {:.1f} ms; forced get {} times: median {:.1f} ms, p90 {:.1f} ms; "
      "status round trip median {:.1f} ms, p90 {:.1f} ms; the whole flow {:.0f} s\n",
      set_ms.size(), percentile(set_ms, 0.5), percentile(set_ms, 0.9), get_ms.size(), percentile(get_ms, 0.5),
      percentile(get_ms, 0.9), percentile(direct, 0.5), percentile(direct, 0.9), seconds_since(flow_started));
}

// Five nodes (four peers each: enough to leave the bootstrap stage). Node
// 3's namespace takes nothing in (as a machine starved for minutes gives a
// node none of its answers in time) until the node is back to needing
// bootstrap and holds its bootstrap peers (nodes 0 and 1) Dead; its TCP
// sends failed meanwhile, and once it is let through it is heard over UDP.
// Every node must hold every other Reliable again: a node Dead for what
// failed on one ordering and answering on the other stayed Dead, with
// nothing ever asking it again, and node 3 stayed in need of bootstrap with
// its bootstrap peers answering every round.
TEST(FiveTestNodesInNamespaces, ANodeCutOffUntilItsPeersDiedSettlesAgainOnceLetThrough) {
  NodesOnTheLink five(5);
  five.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = five.nodes;
  constexpr int kCut = 3;
  const fs::path folder = five.data_directory(kCut).parent_path();
  const std::vector<std::string> nft{"ip", "netns", "exec", five.network().node_namespace(kCut), "nft"};
  std::ofstream(folder / "cut.nft") << "table inet cut {\n"
                                       "  chain in { type filter hook input priority 0; policy drop; iif lo accept; }\n"
                                       "}\n";
  std::vector<std::string> cut = nft;
  cut.insert(cut.end(), {"-f", (folder / "cut.nft").string()});
  ASSERT_EQ(lab::run(cut, folder / "cut.log"), std::nullopt);
  const auto cut_at = Clock::now();
  const auto lost_its_peers = [&](TableView& view) {
    view = view_of(nodes, kCut);
    const bool listed_dead = std::all_of(view.states.begin(), view.states.begin() + kListedNodes,
                                         [](const std::string& s) { return s.starts_with("Dead"); });
    return listed_dead && nodes[kCut].process->ask("readiness").value("outbound", std::string()) == "NeedsBootstrap";
  };
  TableView view;
  bool lost = false;
  while (!(lost = lost_its_peers(view)) && Clock::now() < cut_at + kAttachLimit)
    std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::string> let_through = nft;
  let_through.insert(let_through.end(), {"delete", "table", "inet", "cut"});
  ASSERT_EQ(lab::run(let_through, folder / "cut.log"), std::nullopt);
  ASSERT_TRUE(lost) << "cut off for " << seconds_since(cut_at) << " s: " << view.why;
  std::cout << fmt::format("node {} lost its peers {:.0f} s after it was cut off: {}\n", kCut, seconds_since(cut_at),
                           view.why);
  const auto let_through_at = Clock::now();
  std::string report;
  ASSERT_TRUE(five.wait_until_settled(Clock::now() + kAttachLimit, report))
      << "not settled again once node " << kCut << " was let through:\n"
      << report;
  std::cout << fmt::format("settled again {:.0f} s after node {} was let through\n", seconds_since(let_through_at),
                           kCut);
  five.quit_all();
}

// Six nodes (a node reaches records once it has five peers); a few
// ordered pairs: nodes 2 and 5 own a record each, nodes 0, 2 and 5 read
// them; node 5 is restarted between the rounds.
TEST(DhtRecordsBetweenTestNodes, OwnersPublishAndUpdateAndReadersSeeTheNewestValue) {
  NodesOnTheLink six(6);
  six.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  run_record_flow(six, {2, 5}, {0, 2, 5}, 5);
  six.quit_all();
}

// Six nodes. An owner sets a newer value and is killed with SIGKILL while
// that set is on its way, before any flush: the value may have gone out to
// the network while the owner's own store has not kept it. While it is
// down, another node holding the owner's key pair writes the subkey above
// the newest the network holds: the value a crashed owner left out there,
// there in every round, whatever the kill caught. Started again from its
// folder, the owner opens its record and writes once more before it has
// attached (its store not yet online, so the set is queued, one above its
// own store's value): that write meets the network's other value, which
// the network keeps. The flush must not call it flushed: it reports the
// write not applied, and the owner's next write (above the network's
// value) flushes and is what every node's forced get returns.
// Its own test under the soak label (about five minutes). It once failed
// now and then with the queued write never judged (the flush still waiting
// after 150 s): the five nodes the owner asks held two values of one
// number, and the SetValue fanout, taking whichever came last, went back
// and forth between them without end (OfflineWritesOnSim shows it on six
// cores).
TEST(DhtRecordsBetweenTestNodes, AWriteRightAfterAKilledOwnerRestartsIsFlushedOnlyWhenItStands) {
  NodesOnTheLink six(6);
  six.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = six.nodes;
  std::string report;
  ASSERT_TRUE(wait_until_ready_to_operate(nodes, report)) << "not ready to operate:\n" << report;
  constexpr int kOwner = 4;
  constexpr int kOtherWriter = 1;
  const json created = dht_ask(nodes[kOwner], kOwner, R"(dht_create {"DFLT": {"o_cnt": 1}})");
  ASSERT_TRUE(created.value("ok", false));
  const std::string key = created.at("key");
  const std::string owner = created.at("owner");
  const std::string owner_keypair = created.at("owner_keypair");

  // Every other node's forced gets until one returns `data`, at most
  // kNewestWithin each.
  const auto everyone_reads = [&](const std::string& data, const std::string& what) {
    for (int i = 0; i < 6; ++i) {
      if (i == kOwner) continue;
      SCOPED_TRACE(fmt::format("node {} reads {}", i, what));
      const auto deadline = Clock::now() + kNewestWithin;
      json got;
      for (;;) {
        got = dht_ask(nodes[i], i, "dht_get " + key + " 0 force");
        const json value = got.value("value", json());
        if (value.is_object() && value.value("data", std::string()) == data) {
          EXPECT_EQ(value.value("writer", std::string()), owner);
          break;
        }
        if (Clock::now() >= deadline) {
          ADD_FAILURE() << "not returned within " << kNewestWithin.count() << " s: " << got.dump().substr(0, 300);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  };

  int version = 0;
  constexpr int kRounds = 3;
  constexpr std::array<std::chrono::milliseconds, kRounds> kKillAfter{
      std::chrono::milliseconds(100), std::chrono::milliseconds(250), std::chrono::milliseconds(500)};
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const json first =
        dht_ask(nodes[kOwner], kOwner, fmt::format("dht_set {} 0 {}", key, record_value(kOwner, ++version)));
    EXPECT_TRUE(first.value("newer", json()).is_null()) << first.dump().substr(0, 300);
    const json first_flushed = dht_ask(nodes[kOwner], kOwner, "dht_flush " + key + " 10000");
    EXPECT_TRUE(first_flushed.value("flushed", false)) << first_flushed.dump();
    // The record is on the network from its first value on; the other
    // writer holds the owner's key pair.
    if (round == 0)
      for (int i = 0; i < 6; ++i)
        if (i != kOwner) dht_ask(nodes[i], i, "dht_open " + key + (i == kOtherWriter ? " " + owner_keypair : ""));
    // The newer value sent, and the kill while its set is on its way (the
    // network write comes before the owner's own store's), with no flush;
    // a few moments into the set, one a round.
    ASSERT_TRUE(nodes[kOwner].process->send(fmt::format("dht_set {} 0 {}", key, record_value(kOwner, ++version))));
    std::this_thread::sleep_for(kKillAfter[round]);
    nodes[kOwner].process->kill_now();
    nodes[kOwner].process.reset();
    // The network's value above whatever the owner's store kept: the other
    // writer reads the newest and writes above it. The killed owner's set
    // may still reach a node after that read (its datagrams were on their
    // way): the other writer then learns it from the answer and writes
    // again, above it.
    const std::string others = record_value(kOtherWriter, ++version);
    json other_set;
    for (int attempt = 0; attempt < 3; ++attempt) {
      dht_ask(nodes[kOtherWriter], kOtherWriter, "dht_get " + key + " 0 force");
      other_set = dht_ask(nodes[kOtherWriter], kOtherWriter, fmt::format("dht_set {} 0 {}", key, others));
      if (other_set.value("newer", json()).is_null()) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    EXPECT_TRUE(other_set.value("newer", json()).is_null()) << other_set.dump().substr(0, 300);
    EXPECT_TRUE(dht_ask(nodes[kOtherWriter], kOtherWriter, "dht_flush " + key + " 10000").value("flushed", false));

    std::string data = record_value(kOwner, ++version);
    json set;
    six.start_node(kOwner, [&] {
      dht_ask(nodes[kOwner], kOwner, "dht_open " + key + " " + owner_keypair);
      set = dht_ask(nodes[kOwner], kOwner, fmt::format("dht_set {} 0 {}", key, data));
      const json queued = dht_ask(nodes[kOwner], kOwner, "dht_flush " + key + " 0");
      EXPECT_FALSE(queued.value("flushed", true)) << "not queued: " << queued.dump();
    });
    if (HasFatalFailure()) return;
    EXPECT_TRUE(set.value("newer", json()).is_null()) << set.dump().substr(0, 300);
    // The queued write is judged once the restarted owner's store is
    // online, which takes its node's readiness: slow on a loaded machine.
    const json flushed = nodes[kOwner].process->ask("dht_flush " + key + " 150000", std::chrono::seconds(180));
    std::cout << fmt::format("round {}: the write after the restart: flush {}\n", round, flushed.dump());
    EXPECT_FALSE(flushed.value("ok", true)) << "reported flushed: " << flushed.dump();
    EXPECT_NE(flushed.value("error", std::string()).find("offline write not applied: subkey 0"), std::string::npos)
        << flushed.dump();
    // Told, the owner writes again, above the network's value.
    data = record_value(kOwner, ++version);
    set = dht_ask(nodes[kOwner], kOwner, fmt::format("dht_set {} 0 {}", key, data));
    EXPECT_TRUE(set.value("newer", json()).is_null()) << set.dump().substr(0, 300);
    const json again = dht_ask(nodes[kOwner], kOwner, "dht_flush " + key + " 30000");
    EXPECT_TRUE(again.value("flushed", false)) << again.dump();
    everyone_reads(data, fmt::format("the owner's version {}", version));
    six.wait_until_settled_again(kOwner);
    if (HasFatalFailure()) return;
  }
  six.quit_all();
}

// Six nodes, every one an owner and a reader: every ordered pair. Node 5
// is restarted between the rounds. Under the soak label, for its length.
TEST(DhtRecordsBetweenTestNodes, DISABLED_EveryOrderedPairOfSixNodes) {
  constexpr int kSix = 6;
  NodesOnTheLink six(kSix);
  six.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<int> all(kSix);
  for (int i = 0; i < kSix; ++i) all[i] = i;
  run_record_flow(six, all, all, 5);
  six.quit_all();
}

// --- against another DHT's nodes in the same namespaces ---

// One node of the `dhtnode` program (Debian's package of that name: the
// command-line node of another DHT) in a namespace, driven through its
// command line with its output line-buffered: "p <key> <text>" puts a
// value and ends with a "Put: " line; "g <key>" prints "Get: found" with
// each value it finds, then "Get: completed". It listens on its own UDP
// port, bootstrapped from the first node's; nothing leaves the namespaces.
// With an identity (its "-i": a key pair it makes at start) it also puts
// values signed with it ("s <key> <text>", ending with a "Put signed: "
// line), and it checks the signature of each signed value it gets.
class DhtnodeProcess {
 public:
  static constexpr int kPort = 4222;
  static constexpr int kSignedPort = 4223;

  DhtnodeProcess(const std::string& netns, std::optional<std::string> bootstrap, fs::path log,
                 const std::vector<int>& cpus = {}, bool identity = false)
      : process_(netns, command(std::move(bootstrap), identity), std::move(log), cpus) {}

  bool started() const { return process_.started(); }
  const fs::path& log() const { return process_.log(); }

  // Milliseconds from the command to its "Put: success" line (as the test
  // sees it); none when the put failed or did not end within `limit`.
  std::optional<double> put(const std::string& key, const std::string& text, std::chrono::seconds limit) {
    return timed_put("p ", "Put: ", key, text, limit);
  }

  // The same for a value signed with its identity.
  std::optional<double> signed_put(const std::string& key, const std::string& text, std::chrono::seconds limit) {
    return timed_put("s ", "Put signed: ", key, text, limit);
  }

  // Milliseconds from "g <key>" to the first value found holding `text`,
  // and to "Get: completed"; none when that value was not among those
  // found or the get did not end within `limit`.
  struct GetTimes {
    double found_ms = 0;
    double completed_ms = 0;
  };
  std::optional<GetTimes> get(const std::string& key, const std::string& text, std::chrono::seconds limit) {
    const auto start = Clock::now();
    if (!process_.send("g " + key)) return std::nullopt;
    std::optional<double> found;
    for (;;) {
      const std::optional<std::string> line = process_.read_line(start + limit);
      if (!line) return std::nullopt;
      if (!found && line->find("data(") != std::string::npos && line->find(text) != std::string::npos)
        found = ms_since(start);
      if (line->find("Get: completed") != std::string::npos) {
        if (!found) return std::nullopt;
        return GetTimes{*found, ms_since(start)};
      }
    }
  }

  // Its own first line once it runs.
  bool wait_until_running(std::chrono::seconds limit) {
    return line_with("running on port", Clock::now() + limit).has_value();
  }

  void quit() { (void)process_.send("x"); }
  std::optional<double> thread_cpu_seconds() const { return process_.thread_cpu_seconds(); }

 private:
  static std::vector<std::string> command(std::optional<std::string> bootstrap, bool identity) {
    std::vector<std::string> words{"stdbuf", "-oL", "dhtnode", "-p", std::to_string(identity ? kSignedPort : kPort)};
    if (identity) words.push_back("-i");
    if (bootstrap) {
      words.push_back("-b");
      words.push_back(*bootstrap);
    }
    return words;
  }
  static double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  std::optional<double> timed_put(const std::string& command, const std::string& answer, const std::string& key,
                                  const std::string& text, std::chrono::seconds limit) {
    const auto start = Clock::now();
    if (!process_.send(command + key + " " + text)) return std::nullopt;
    const std::optional<std::string> line = line_with(answer, start + limit);
    if (!line || line->find(answer + "success") == std::string::npos) return std::nullopt;
    return ms_since(start);
  }
  std::optional<std::string> line_with(const std::string& part, Clock::time_point deadline) {
    for (;;) {
      std::optional<std::string> line = process_.read_line(deadline);
      if (!line || line->find(part) != std::string::npos) return line;
    }
  }

  NodeProcess process_;
};

// A text of the size of `record_value(owner, version)`'s bytes, without
// spaces (a dhtnode value is one word of its command line).
std::string dhtnode_value(int owner, int version) {
  const std::size_t size = 1024 +
                           (static_cast<std::size_t>(owner) * 977 + static_cast<std::size_t>(version) * 389) % 3073;
  std::string text = fmt::format("owner{}version{}-", owner, version);
  while (text.size() < size) text.push_back(static_cast<char>('a' + (text.size() * 7 + owner + version) % 26));
  text.resize(size);
  return text;
}

// The system's load averages (1, 5 and 15 minutes), as /proc/loadavg has them.
std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// --- the cryptography a step performs ---

// One node's counts of its cryptography (crypto_work_counts.h), read from
// the file its preloaded counting library keeps; a reading of zeros until
// the file is there.
class CryptoWorkFile {
 public:
  CryptoWorkFile(const fs::path& dir, pid_t pid) : path_(dir / std::to_string(pid)) {}
  CryptoWorkFile(const CryptoWorkFile&) = delete;
  CryptoWorkFile& operator=(const CryptoWorkFile&) = delete;
  ~CryptoWorkFile() {
    if (mapped_) munmap(const_cast<crypto_work::Counts*>(mapped_), sizeof(crypto_work::Counts));
  }

  crypto_work::Reading read() {
    if (!mapped_) {
      const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return {};
      struct stat st {};
      void* at = fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= sizeof(crypto_work::Counts)
                     ? mmap(nullptr, sizeof(crypto_work::Counts), PROT_READ, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
      close(fd);
      if (at == MAP_FAILED) return {};
      mapped_ = static_cast<const crypto_work::Counts*>(at);
    }
    return crypto_work::Reading::of(*mapped_);
  }

 private:
  fs::path path_;
  const crypto_work::Counts* mapped_ = nullptr;
};

// The processor time of this system's primitives, each called alone on
// this thread (microseconds a call, or a byte): the median of a few runs
// of some calls each, each run timed by the thread's processor clock.
struct CryptoTimes {
  double signature = 0, strict_check = 0, sha512_byte = 0, key_derivation = 0, key_agreement = 0;
  double seal = 0, seal_byte = 0, open = 0, open_byte = 0, hpke_seal = 0, hpke_open = 0, stream = 0, stream_byte = 0;

  // The processor time of the counted work, in microseconds. A signature
  // and a strict check are timed over no bytes: the bytes their prehash
  // hashes are charged by the byte (less the 32 bytes a signature and a
  // key agreement hash of a secret, which their own times hold).
  double of(const crypto_work::Reading& r) const {
    const double signatures = static_cast<double>(r.signatures());
    const double agreements = static_cast<double>(r.key_agreements());
    const double hashed = std::max(0.0, static_cast<double>(r.sha512_bytes) - 32 * (signatures + agreements));
    return signatures * signature + static_cast<double>(r.strict_checks()) * strict_check + hashed * sha512_byte +
           static_cast<double>(r.key_derivations) * key_derivation + agreements * key_agreement +
           static_cast<double>(r.aead_seals) * seal + static_cast<double>(r.aead_seal_bytes) * seal_byte +
           static_cast<double>(r.aead_opens) * open + static_cast<double>(r.aead_open_bytes) * open_byte +
           static_cast<double>(r.hpke_seals) * hpke_seal + static_cast<double>(r.hpke_opens) * hpke_open +
           static_cast<double>(r.stream_calls) * stream + static_cast<double>(r.stream_bytes) * stream_byte;
  }
};

// Keeps a result the compiler could otherwise drop.
template <class T>
void keep_result(const T& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct TimingRuns {
  int runs = 7;
  int calls = 40;
};

template <class F>
double processor_us_a_call(const TimingRuns& how, F&& f) {
  std::vector<double> runs;
  for (int r = 0; r < how.runs; ++r) {
    const double start = thread_cpu_us();
    for (int i = 0; i < how.calls; ++i) f();
    runs.push_back((thread_cpu_us() - start) / how.calls);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

CryptoTimes time_crypto_alone(const TimingRuns& how = {}) {
  const CryptoSystemLMK0 cs(std::make_shared<ComponentDirectory>());
  const KeyPair pair = cs.generate_keypair(), other = cs.generate_keypair(), hpke = cs.generate_hpke_keypair();
  const PublicKey pk = key_pair_public(pair), other_pk = key_pair_public(other);
  const SecretKey sk = key_pair_secret(pair);
  constexpr std::size_t kLong = 4096, kShort = 64;
  const std::vector<uint8_t> none, shorter(kShort, 0x5a), longer(kLong + kShort, 0xa5);
  const Signature sig = cs.sign(pk, sk, none).value();
  const SharedSecret secret = cs.random_shared_secret();
  const Nonce nonce = cs.random_nonce();
  const auto check = [](bool ok) {
    if (!ok) ADD_FAILURE() << "a primitive timed alone failed";
  };
  CryptoTimes t;
  t.signature = processor_us_a_call(how, [&] { check(cs.sign(pk, sk, none).has_value()); });
  t.strict_check = processor_us_a_call(how, [&] {
    const auto ok = cs.verify(pk, none, sig);
    check(ok && *ok);
  });
  const double hash_short = processor_us_a_call(how, [&] { keep_result(ed25519ph::prehash(shorter)); });
  const double hash_long = processor_us_a_call(how, [&] { keep_result(ed25519ph::prehash(longer)); });
  t.sha512_byte = std::max(0.0, (hash_long - hash_short) / kLong);
  const std::array<uint8_t, 32> seed{7};
  t.key_derivation = processor_us_a_call(how, [&] { keep_result(ed25519ph::public_key_from_seed(seed)); });
  t.key_agreement = processor_us_a_call(how, [&] { check(cs.compute_dh(other_pk, sk).has_value()); });
  // Seals and opens in place (no copy of their own): an open is timed
  // with a seal of the same bytes before it, less that seal's time.
  const auto aead = [&](std::size_t size, double& seal_us, double& open_us) {
    std::vector<uint8_t> buffer(size, 0x33);
    buffer.reserve(size + 16);
    seal_us = processor_us_a_call(how, [&] {
      buffer.resize(size);
      check(cs.encrypt_in_place_aead(buffer, nonce, secret, std::nullopt).has_value());
    });
    const double both = processor_us_a_call(how, [&] {
      buffer.resize(size);
      check(cs.encrypt_in_place_aead(buffer, nonce, secret, std::nullopt).has_value());
      check(cs.decrypt_in_place_aead(buffer, nonce, secret, std::nullopt).has_value());
    });
    open_us = std::max(0.0, both - seal_us);
  };
  double seal_short = 0, open_short = 0, seal_long = 0, open_long = 0;
  aead(kShort, seal_short, open_short);
  aead(kLong + kShort, seal_long, open_long);
  t.seal_byte = std::max(0.0, (seal_long - seal_short) / kLong);
  t.open_byte = std::max(0.0, (open_long - open_short) / kLong);
  t.seal = std::max(0.0, seal_short - kShort * t.seal_byte);
  t.open = std::max(0.0, open_short - kShort * t.open_byte);
  std::vector<uint8_t> sealed;
  t.hpke_seal = processor_us_a_call(how, [&] {
    auto r = cs.seal(key_pair_public(hpke), none, shorter);
    check(r.has_value());
    if (r) sealed = std::move(*r);
  });
  t.hpke_open = processor_us_a_call(how, [&] { check(cs.open(key_pair_secret(hpke), none, sealed).has_value()); });
  std::vector<uint8_t> stream(longer);
  const double stream_short = processor_us_a_call(
      how, [&] { check(cs.crypt_in_place_no_auth(std::span(stream).first(kShort), nonce, secret).has_value()); });
  const double stream_long =
      processor_us_a_call(how, [&] { check(cs.crypt_in_place_no_auth(stream, nonce, secret).has_value()); });
  t.stream_byte = std::max(0.0, (stream_long - stream_short) / kLong);
  t.stream = std::max(0.0, stream_short - kShort * t.stream_byte);
  return t;
}

// Profiles of kinds of steps alone: LUMERK_PERF_CONTROL lists
// "step=fifo" pairs, each fifo a perf record control fifo (perf record -D
// -1 --control fifo:<it>), each step one of "routed-set", "routed-get",
// "direct-set" and "direct-get"; that recording is enabled around that
// kind of step only.
class PerfSteps {
 public:
  PerfSteps() {
    const char* list = std::getenv("LUMERK_PERF_CONTROL");
    if (!list) return;
    std::stringstream pairs(list);
    for (std::string pair; std::getline(pairs, pair, ',');) {
      const std::size_t at = pair.find('=');
      if (at == std::string::npos) {
        ADD_FAILURE() << "LUMERK_PERF_CONTROL: not step=fifo: " << pair;
        continue;
      }
      const std::string fifo = pair.substr(at + 1);
      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0)
        ADD_FAILURE() << "cannot open perf's control fifo " << fifo << ": " << std::strerror(errno);
      else
        fifos_[pair.substr(0, at)] = fd;
    }
  }
  PerfSteps(const PerfSteps&) = delete;
  PerfSteps& operator=(const PerfSteps&) = delete;
  ~PerfSteps() {
    for (const auto& [step, fd] : fifos_) close(fd);
  }
  void enable(const std::string& step) { send(step, "enable\n"); }
  void disable(const std::string& step) { send(step, "disable\n"); }

 private:
  void send(const std::string& step, std::string_view what) {
    const auto it = fifos_.find(step);
    if (it == fifos_.end()) return;
    if (write(it->second, what.data(), what.size()) != static_cast<ssize_t>(what.size()))
      ADD_FAILURE() << "perf's control fifo: " << std::strerror(errno);
  }
  std::map<std::string, int> fifos_;
};

// Six test nodes and, in the same six namespaces, six dhtnode nodes
// bootstrapped from the first, and six more with an identity, as six
// machines: this program's processors split into six runs, node i and
// dhtnode i on run i (they are never asked at the same time), so each node
// sizes its threads as a machine of that many processors. Between every
// ordered pair (owner, reader) and with values of the same sizes: ours,
// the owner's set and flush of a DFLT(1) record's subkey and the reader's
// forced get of it (tried again until it returns the newest value: the
// first try is timed), once for a record opened with the routing
// context's selection (over safety and private routes) and once for a
// record opened "direct" (straight to the nodes, as dhtnode asks them);
// theirs, the owner's put of a fresh key and the reader's get of it (timed
// to the value found and to the get's end), plain and signed. Each timed
// as the test sees it, through the processes' command lines.
//
// Our nodes run with the counting library preloaded
// (crypto_work_counts.h): around each of our steps the test reads the
// cryptography the six nodes performed and the processor time they used;
// the same primitives timed alone on this thread right after each pair's
// steps price that pair's work, so that a change of the machine's speed
// during the run falls on both sides alike (their timings at the start and
// at the end are printed too). Goals: each of our steps at
// most 1.5x the processor time of its own cryptography; our direct forced
// get at most 1.5x dhtnode's signed get, our set+flush at most 1.0x its
// signed put (the ratios to its unsigned put and get are printed beside).
// Prints the medians and p90s, the ratios, what a step's cryptography is
// made of, and the processor time a step costs the six nodes of each side;
// beside ours, what the six nodes use with nothing asked over the same wall
// time (their background work, measured just before each step), and the
// step's ratio with that taken off.
// A measurement (ctest bench_dhtnode, label bench): it fails only when a
// side does not come up or a value is not read back.
TEST(DhtRecordsBetweenTestNodes, DISABLED_DhtnodeInTheSameNamespaces) {
  if (lab::run({"sh", "-c", "command -v dhtnode && command -v stdbuf"},
               fs::temp_directory_path() / "lmk-which-dhtnode.log"))
    LUMERK_MISSING_PREREQUISITE() << "dhtnode is not installed: apt-get install dhtnode";
  const fs::path counting = testing::program_beside_this_one("liblumerk_crypto_work_counts.so");
  ASSERT_TRUE(fs::exists(counting)) << counting << " is not built beside this program";
  testing::TempDir counts_dir;
  constexpr int kSix = 6;
  std::vector<Placement> placements(kSix);
  const std::vector<std::vector<int>> machines = machines_of(processors_of_this_program(), kSix);
  for (std::size_t i = 0; i < machines.size(); ++i) placements[i].cpus = machines[i];
  for (Placement& p : placements)
    p.environment = {"LD_PRELOAD=" + counting.string(), "LUMERK_CRYPTO_COUNTS_DIR=" + counts_dir.path().string()};
  for (int i = 0; i < kSix; ++i)
    std::cout << fmt::format("machine {}: processors {}\n", i, cpu_list_text(placements[i].cpus));
  std::cout << "load at the start: " << load_text() << "\n";
  const auto times_text = [](const CryptoTimes& t) {
    return fmt::format(
        "signature {:.2f}, strict check {:.2f}, SHA-512 {:.4f} a byte, key derivation {:.2f}, key agreement {:.2f}, "
        "seal {:.2f} + {:.4f} a byte, open {:.2f} + {:.4f} a byte, HPKE seal {:.2f}, HPKE open {:.2f}, "
        "stream {:.2f} + {:.4f} a byte",
        t.signature, t.strict_check, t.sha512_byte, t.key_derivation, t.key_agreement, t.seal, t.seal_byte, t.open,
        t.open_byte, t.hpke_seal, t.hpke_open, t.stream, t.stream_byte);
  };
  const CryptoTimes alone = time_crypto_alone();
  std::cout << "the primitives alone at the start (processor us): " << times_text(alone) << "\n";
  NodesOnTheLink six(placements);
  six.bring_up();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = six.nodes;
  std::string report;
  ASSERT_TRUE(wait_until_ready_to_operate(nodes, report)) << "not ready to operate:\n" << report;
  std::vector<std::unique_ptr<CryptoWorkFile>> work_files;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::cout << fmt::format("node {}: process {}\n", i, nodes[i].process->pid());
    work_files.push_back(std::make_unique<CryptoWorkFile>(counts_dir.path(), nodes[i].process->pid()));
  }
  ASSERT_GT(work_files[0]->read().base, 0u) << "node 0 counted no signature: is the counting library preloaded?";

  // Theirs, plain and with an identity; each learns the others from its
  // bootstrap; a first put and get between every pair warms their tables
  // as our bring-up did ours.
  std::vector<std::unique_ptr<DhtnodeProcess>> theirs, theirs_signed;
  for (const bool identity : {false, true})
    for (int i = 0; i < kSix; ++i) {
      std::optional<std::string> bootstrap;
      const int port = identity ? DhtnodeProcess::kSignedPort : DhtnodeProcess::kPort;
      if (i > 0) bootstrap = fmt::format("{}:{}", node_address(0), port);
      auto& set = identity ? theirs_signed : theirs;
      set.push_back(std::make_unique<DhtnodeProcess>(
          six.network().node_namespace(i), bootstrap,
          six.data_directory(0).parent_path() / fmt::format("dhtnode{}{}.log", identity ? "-signed" : "", i),
          placements[i].cpus, identity));
      ASSERT_TRUE(set.back()->started());
      ASSERT_TRUE(set.back()->wait_until_running(std::chrono::seconds(60))) << "dhtnode " << i << " did not start";
    }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  for (int a = 0; a < kSix; ++a)
    for (int b = 0; b < kSix; ++b)
      if (a != b) {
        const std::string key = fmt::format("warm-{}-{}", a, b);
        ASSERT_TRUE(theirs[a]->put(key, dhtnode_value(a, 0), std::chrono::seconds(60))) << "dhtnode " << a << " put";
        ASSERT_TRUE(theirs[b]->get(key, dhtnode_value(a, 0), std::chrono::seconds(60))) << "dhtnode " << b << " get";
        ASSERT_TRUE(theirs_signed[a]->signed_put(key, dhtnode_value(a, 0), std::chrono::seconds(60)))
            << "dhtnode " << a << " signed put";
        ASSERT_TRUE(theirs_signed[b]->get(key, dhtnode_value(a, 0), std::chrono::seconds(60)))
            << "dhtnode " << b << " get of a signed value";
      }

  // Each owner's two records: opened everywhere with the context's
  // selection, and opened everywhere "direct" (the owner with its key pair
  // as writer).
  std::map<int, OwnedRecord> routed, direct;
  for (int owner = 0; owner < kSix; ++owner)
    for (const bool is_direct : {false, true}) {
      const json created = dht_ask(nodes[owner], owner, R"(dht_create {"DFLT": {"o_cnt": 1}})");
      ASSERT_TRUE(created.value("ok", false));
      OwnedRecord& r = (is_direct ? direct : routed)[owner] =
          OwnedRecord{created.at("key"), created.at("owner"), created.at("owner_keypair"), 1};
      const std::string how = is_direct ? " direct" : "";
      if (is_direct) dht_ask(nodes[owner], owner, "dht_open " + r.key + " " + r.owner_keypair + how);
      dht_ask(nodes[owner], owner, fmt::format("dht_set {} 0 {}", r.key, record_value(owner, r.version)));
      dht_ask(nodes[owner], owner, "dht_flush " + r.key + " 10000");
      for (int reader = 0; reader < kSix; ++reader)
        if (reader != owner) dht_ask(nodes[reader], reader, "dht_open " + r.key + how);
    }

  // A kind of step: its times as the test sees them, and the six nodes'
  // processor time and counted cryptography around each.
  struct Steps {
    std::vector<double> ms, cpu_ms, crypto_ms;
    // The six nodes' processor time while idle, at the rate measured just
    // before the step, over the step's wall time (ours only).
    std::vector<double> idle_ms;
    // How many times the six nodes' threads were put on a processor over
    // the step (ours only): its wake-ups and hand-offs between threads.
    std::vector<double> thread_runs;
    std::vector<crypto_work::Reading> work;
    void add(double step_ms, double cpu_seconds, const crypto_work::Reading& counted) {
      ms.push_back(step_ms);
      cpu_ms.push_back(1000 * cpu_seconds);
      work.push_back(counted);
    }
    // The cryptography of the steps not priced yet, by `times`.
    void price(const CryptoTimes& times) {
      while (crypto_ms.size() < work.size()) crypto_ms.push_back(times.of(work[crypto_ms.size()]) / 1000);
    }
  };
  struct Timings {
    Steps set, get;
  };
  Timings ours_routed, ours_direct, theirs_timed, theirs_signed_timed;
  std::vector<double> their_found, their_signed_found;
  int unread = 0;
  const auto ms_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // The processor time all six nodes of a side have used so far and how
  // many times their threads were put on a processor (their threads' /proc
  // figures), and our nodes' cryptography so far: read around each timed
  // step, outside its timing.
  const auto our_runs = [&] {
    NodeProcess::ThreadRuns sum;
    for (const Node& node : nodes) {
      const NodeProcess::ThreadRuns runs = node.process->thread_runs().value_or(NodeProcess::ThreadRuns{});
      sum.seconds += runs.seconds;
      sum.slices += runs.slices;
    }
    return sum;
  };
  const auto our_cpu = [&] { return our_runs().seconds; };
  const auto our_work = [&] {
    crypto_work::Reading sum;
    for (auto& f : work_files) sum += f->read();
    return sum;
  };
  const auto cpu_of = [](const std::vector<std::unique_ptr<DhtnodeProcess>>& set) {
    double sum = 0;
    for (const auto& node : set) sum += node->thread_cpu_seconds().value_or(0);
    return sum;
  };
  // The owner's next version set and flushed, then the reader's forced
  // gets until one returns it.
  PerfSteps perf;
  // The six nodes' background work: their processor time a wall
  // millisecond over a short wait with nothing asked, after a pause that
  // lets the last step's own work end.
  const auto idle_rate = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double cpu = our_cpu();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 1000 * (our_cpu() - cpu) / std::max(ms_since(start), 1e-3);
  };
  const auto ours = [&](OwnedRecord& r, int owner, int reader, Timings& into) {
    const std::string kind = &into == &ours_direct ? "direct" : "routed";
    ++r.version;
    double idle = idle_rate();
    crypto_work::Reading work = our_work();
    NodeProcess::ThreadRuns runs = our_runs();
    perf.enable(kind + "-set");
    auto start = Clock::now();
    dht_ask(nodes[owner], owner, fmt::format("dht_set {} 0 {}", r.key, record_value(owner, r.version)));
    const json flushed = dht_ask(nodes[owner], owner, "dht_flush " + r.key + " 10000");
    const double set_ms = ms_since(start);
    perf.disable(kind + "-set");
    const NodeProcess::ThreadRuns set_runs = our_runs();
    into.set.add(set_ms, set_runs.seconds - runs.seconds, our_work() - work);
    into.set.thread_runs.push_back(static_cast<double>(set_runs.slices - runs.slices));
    into.set.idle_ms.push_back(idle * set_ms);
    EXPECT_TRUE(flushed.value("flushed", false)) << flushed.dump();
    const std::string expected = record_value(owner, r.version);
    bool newest = false;
    for (int tries = 0; tries < 20 && !newest; ++tries) {
      if (tries == 0) idle = idle_rate();
      work = our_work();
      runs = our_runs();
      if (tries == 0) perf.enable(kind + "-get");
      start = Clock::now();
      const json got = dht_ask(nodes[reader], reader, "dht_get " + r.key + " 0 force");
      if (tries == 0) {
        const double get_ms = ms_since(start);
        perf.disable(kind + "-get");
        const NodeProcess::ThreadRuns get_runs = our_runs();
        into.get.add(get_ms, get_runs.seconds - runs.seconds, our_work() - work);
        into.get.thread_runs.push_back(static_cast<double>(get_runs.slices - runs.slices));
        into.get.idle_ms.push_back(idle * get_ms);
      }
      const json value = got.value("value", json());
      newest = value.is_object() && value.value("data", std::string()) == expected;
      if (!newest) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    unread += !newest;
  };
  // Theirs: the owner's put of a fresh key (signed with its identity on
  // the signed set), then the reader's get of it.
  const auto theirs_step = [&](std::vector<std::unique_ptr<DhtnodeProcess>>& set, bool signed_values, int owner,
                               int reader, const std::string& key, const std::string& text, Timings& into,
                               std::vector<double>& found) {
    double cpu = cpu_of(set);
    const std::optional<double> put = signed_values ? set[owner]->signed_put(key, text, std::chrono::seconds(60))
                                                    : set[owner]->put(key, text, std::chrono::seconds(60));
    const double put_cpu = cpu_of(set) - cpu;
    ASSERT_TRUE(put) << "dhtnode " << owner << " did not put; log:\n" << tail_of(set[owner]->log());
    into.set.add(*put, put_cpu, {});
    cpu = cpu_of(set);
    const std::optional<DhtnodeProcess::GetTimes> got = set[reader]->get(key, text, std::chrono::seconds(60));
    const double get_cpu = cpu_of(set) - cpu;
    ASSERT_TRUE(got) << "dhtnode " << reader << " did not find the value; log:\n" << tail_of(set[reader]->log());
    found.push_back(got->found_ms);
    into.get.add(got->completed_ms, get_cpu, {});
  };
  // Every ordered pair once, or LUMERK_DHT_ROUNDS times (for a profile or
  // steadier figures).
  int rounds = 1;
  if (const char* r = std::getenv("LUMERK_DHT_ROUNDS")) rounds = std::max(1, std::atoi(r));
  for (int round = 0; round < rounds; ++round) {
    for (int owner = 0; owner < kSix; ++owner)
      for (int reader = 0; reader < kSix; ++reader) {
        if (reader == owner) continue;
        SCOPED_TRACE(fmt::format("round {}, owner {}, reader {}", round, owner, reader));
        ours(routed[owner], owner, reader, ours_routed);
        ours(direct[owner], owner, reader, ours_direct);
        const int version = routed[owner].version;
        const std::string key = fmt::format("v-{}-{}-{}", owner, reader, version);
        const std::string text = dhtnode_value(owner, version);
        theirs_step(theirs, false, owner, reader, key, text, theirs_timed, their_found);
        if (HasFatalFailure()) return;
        theirs_step(theirs_signed, true, owner, reader, key, text, theirs_signed_timed, their_signed_found);
        if (HasFatalFailure()) return;
        const CryptoTimes near = time_crypto_alone({.runs = 3, .calls = 10});
        for (Steps* steps : {&ours_routed.set, &ours_routed.get, &ours_direct.set, &ours_direct.get})
          steps->price(near);
      }
  }
  EXPECT_EQ(unread, 0) << "forced gets that never returned the newest value";
  const CryptoTimes at_end = time_crypto_alone();
  std::cout << "the primitives alone at the end (processor us): " << times_text(at_end) << "\n";

  const auto line = [](const std::string& what, const std::vector<double>& v) {
    std::cout << fmt::format("{}: median {:.1f} ms, p90 {:.1f} ms ({})\n", what, percentile(v, 0.5), percentile(v, 0.9),
                             v.size());
  };
  line("ours, set+flush", ours_routed.set.ms);
  line("ours, forced get", ours_routed.get.ms);
  line("ours direct, set+flush", ours_direct.set.ms);
  line("ours direct, forced get", ours_direct.get.ms);
  line("dhtnode, put", theirs_timed.set.ms);
  line("dhtnode, get to the value found", their_found);
  line("dhtnode, get to its end", theirs_timed.get.ms);
  line("dhtnode signed, put", theirs_signed_timed.set.ms);
  line("dhtnode signed, get to the value found", their_signed_found);
  line("dhtnode signed, get to its end", theirs_signed_timed.get.ms);
  const auto ratio = [](const std::vector<double>& a, const std::vector<double>& b, double p) {
    return percentile(a, p) / std::max(percentile(b, p), 1e-9);
  };
  const auto ratios = [&](const char* name, const Timings& t, const char* against, const Timings& theirs_t,
                          const std::vector<double>& found) {
    std::cout << fmt::format(
        "{} against {} (median, p90): forced get {:.2f}x, {:.2f}x its get to its end, {:.2f}x, {:.2f}x its get "
        "to the value found; set+flush {:.2f}x, {:.2f}x its put\n",
        name, against, ratio(t.get.ms, theirs_t.get.ms, 0.5), ratio(t.get.ms, theirs_t.get.ms, 0.9),
        ratio(t.get.ms, found, 0.5), ratio(t.get.ms, found, 0.9), ratio(t.set.ms, theirs_t.set.ms, 0.5),
        ratio(t.set.ms, theirs_t.set.ms, 0.9));
  };
  ratios("ours", ours_routed, "dhtnode signed", theirs_signed_timed, their_signed_found);
  ratios("ours direct", ours_direct, "dhtnode signed", theirs_signed_timed, their_signed_found);
  ratios("ours", ours_routed, "dhtnode", theirs_timed, their_found);
  ratios("ours direct", ours_direct, "dhtnode", theirs_timed, their_found);
  // Against its own cryptography: each step's processor time over the
  // counted work's, priced by the primitives alone.
  const auto against_crypto = [&](const char* what, const Steps& steps) {
    std::vector<double> step_ratios, busy_ratios, crypto_ms;
    crypto_work::Reading all;
    for (std::size_t i = 0; i < steps.work.size(); ++i) {
      const double crypto = steps.crypto_ms.at(i);
      crypto_ms.push_back(crypto);
      if (crypto > 0) step_ratios.push_back(steps.cpu_ms[i] / crypto);
      if (crypto > 0 && i < steps.idle_ms.size())
        busy_ratios.push_back(std::max(0.0, steps.cpu_ms[i] - steps.idle_ms[i]) / crypto);
      all += steps.work[i];
    }
    const double n = static_cast<double>(std::max<std::size_t>(steps.work.size(), 1));
    const auto mean = [&](uint64_t v) { return static_cast<double>(v) / n; };
    std::cout << fmt::format(
        "{}: processor time against its own cryptography (median, p90) {:.2f}x, {:.2f}x; the six nodes' processor "
        "time median {:.2f} ms, p90 {:.2f}; its cryptography median {:.2f} ms, p90 {:.2f}; a step's cryptography "
        "(mean): {:.1f} signatures, {:.1f} strict checks, {:.1f} key agreements, {:.1f} key derivations, {:.1f} "
        "seals of {:.0f} bytes, {:.1f} opens of {:.0f} bytes, {:.1f} HPKE seals, {:.1f} HPKE opens, {:.1f} streams "
        "of {:.0f} bytes, {:.0f} bytes through SHA-512 in {:.1f} calls\n",
        what, percentile(step_ratios, 0.5), percentile(step_ratios, 0.9), percentile(steps.cpu_ms, 0.5),
        percentile(steps.cpu_ms, 0.9), percentile(crypto_ms, 0.5), percentile(crypto_ms, 0.9), mean(all.signatures()),
        mean(all.strict_checks()), mean(all.key_agreements()), mean(all.key_derivations), mean(all.aead_seals),
        mean(all.aead_seal_bytes), mean(all.aead_opens), mean(all.aead_open_bytes), mean(all.hpke_seals),
        mean(all.hpke_opens), mean(all.stream_calls), mean(all.stream_bytes), mean(all.sha512_bytes),
        mean(all.sha512_calls));
    std::cout << fmt::format(
        "{}: the six nodes' idle processor time over the step's wall time median {:.2f} ms, p90 {:.2f}; the step's "
        "processor time less that, against its own cryptography (median, p90) {:.2f}x, {:.2f}x\n",
        what, percentile(steps.idle_ms, 0.5), percentile(steps.idle_ms, 0.9), percentile(busy_ratios, 0.5),
        percentile(busy_ratios, 0.9));
    std::cout << fmt::format(
        "{}: the six nodes' threads put on a processor (wake-ups and hand-offs) median {:.0f}, p90 {:.0f}; over the "
        "signatures made (about one a message sent), median {:.1f}\n",
        what, percentile(steps.thread_runs, 0.5), percentile(steps.thread_runs, 0.9),
        percentile(steps.thread_runs, 0.5) / std::max(mean(all.signatures()), 1.0));
  };
  against_crypto("ours, set+flush", ours_routed.set);
  against_crypto("ours, forced get", ours_routed.get);
  against_crypto("ours direct, set+flush", ours_direct.set);
  against_crypto("ours direct, forced get", ours_direct.get);
  const auto cpu_line = [](const char* what, const Steps& steps) {
    double sum = 0;
    for (double v : steps.cpu_ms) sum += v;
    std::cout << fmt::format("{}: the six nodes' processor time, mean {:.2f} ms, median {:.2f}, p90 {:.2f}\n", what,
                             sum / static_cast<double>(std::max<std::size_t>(steps.cpu_ms.size(), 1)),
                             percentile(steps.cpu_ms, 0.5), percentile(steps.cpu_ms, 0.9));
  };
  cpu_line("ours, set+flush", ours_routed.set);
  cpu_line("ours, forced get", ours_routed.get);
  cpu_line("ours direct, set+flush", ours_direct.set);
  cpu_line("ours direct, forced get", ours_direct.get);
  cpu_line("dhtnode, put", theirs_timed.set);
  cpu_line("dhtnode, get to its end", theirs_timed.get);
  cpu_line("dhtnode signed, put", theirs_signed_timed.set);
  cpu_line("dhtnode signed, get to its end", theirs_signed_timed.get);
  std::cout << "load at the end: " << load_text() << "\n";
  for (auto* set : {&theirs, &theirs_signed}) {
    for (auto& node : *set) node->quit();
    set->clear();
  }
  six.quit_all();
}

// --- nodes behind NATs ---

// The readiness and info replies of a node, as a test reads its
// publication.
struct Publication {
  json readiness;
  json info;

  bool published_with_relay() const {
    return info.value("published", false) && !info.value("relays", json::array()).empty() &&
           readiness.value("inbound", std::string()) == "ReadyToPublish";
  }
  // Waiting for the confirmation of its dial info, with fewer nodes than
  // it needs.
  bool waiting_for_nodes() const {
    return !info.value("published", true) && readiness.value("inbound", std::string()) == "NeedsDialInfoConfirmation" &&
           counted() < needed();
  }
  // The node count the readiness gives; -1 when it gives none.
  int counted() const { return count_of("nodes_counted"); }
  int needed() const { return count_of("nodes_needed"); }
  int count_of(const char* member) const {
    return readiness.contains(member) && readiness.at(member).is_number() ? readiness.at(member).get<int>() : -1;
  }
  std::string why() const { return readiness.dump() + " " + info.dump(); }
};

Publication publication_of(Node& node) {
  return Publication{node.process->ask("readiness"), node.process->ask("info")};
}

// Polls the nodes every two seconds until `done` holds for each of them or
// the time is past `deadline`; whether it held. `report` gets the last
// publications.
bool wait_for_publications(std::vector<Node>& nodes, const std::vector<int>& which, Clock::time_point deadline,
                           const std::function<bool(const Publication&)>& done, std::string& report) {
  for (;;) {
    bool all = true;
    report.clear();
    for (int i : which) {
      const Publication p = publication_of(nodes[i]);
      all = done(p) && all;
      report += fmt::format("node {}: {}\n", i, p.why());
    }
    if (all || Clock::now() >= deadline) return all;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// Nodes 0 to 3 and 6 on the shared link (0 and 1 the bootstrap nodes);
// 4 and 5, then 7 and 8, each behind a masquerading router of its own.
constexpr int kWaitingNatNodes[] = {4, 5};
constexpr int kFifthPublicNode = 6;
constexpr int kNatNodes[] = {7, 8};
std::vector<Placement> nat_placements() {
  std::vector<Placement> placements(9);
  for (int i : kWaitingNatNodes) placements[i].behind_nat = true;
  for (int i : kNatNodes) placements[i].behind_nat = true;
  return placements;
}

// Two nodes behind NATs that join four public nodes do not confirm their
// dial info: their readiness says they wait at NeedsDialInfoConfirmation
// with four of the five nodes they need, they publish nothing and make no
// private route. Two that join once a fifth public node runs confirm,
// publish with a relay (a public node) and exchange app messages over
// their private routes both ways. (The first two are shut down before the
// fifth starts: with four peers that their reachability pings question
// every few seconds, their peer minimum refresh finds no peer it may ask,
// so they would never learn the fifth.) Under the soak label, for its
// length (120 to 160 s: published 14 to 28 s after the fifth public node started,
// the messages delivered 70 to 90 s after the first node started).
TEST(TestNodesBehindNats, DISABLED_PublishWithARelayOnceFivePublicNodesRun) {
  TestNodes lab(nat_placements());
  lab.prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = lab.nodes;
  const auto started = Clock::now();
  lab.start_listed_nodes();
  if (HasFatalFailure()) return;
  for (int i : {2, 3, 4, 5}) {
    lab.start_node(i);
    if (HasFatalFailure()) return;
  }
  const std::vector<int> waiting(std::begin(kWaitingNatNodes), std::end(kWaitingNatNodes));

  // Four public nodes: each node behind a NAT counts them and waits.
  std::string report;
  ASSERT_TRUE(wait_for_publications(
      nodes, waiting, started + std::chrono::minutes(2),
      [](const Publication& p) { return p.waiting_for_nodes() && p.counted() == 4 && p.needed() == 5; }, report))
      << "the nodes behind NATs do not count the four public nodes:\n"
      << report;
  std::cout << fmt::format("nodes behind NATs count four nodes after {:.0f} s\n", seconds_since(started));
  // And keep waiting.
  const auto counted = Clock::now();
  while (Clock::now() - counted < std::chrono::seconds(20)) {
    for (int i : waiting) {
      const Publication p = publication_of(nodes[i]);
      ASSERT_TRUE(p.waiting_for_nodes()) << "node " << i << ": " << p.why();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  const json refused = nodes[waiting[0]].process->ask("new_private_route", std::chrono::seconds(90));
  EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
  for (int i : waiting) {
    EXPECT_EQ(nodes[i].process->quit(), 0) << "node " << i << ":\n" << tail_of(nodes[i].process->log());
    nodes[i].process.reset();
  }

  // A fifth public node, then two nodes behind NATs: both confirm and
  // publish with a relay, one of the public nodes.
  const auto fifth = Clock::now();
  for (int i : {kFifthPublicNode, kNatNodes[0], kNatNodes[1]}) {
    lab.start_node(i);
    if (HasFatalFailure()) return;
  }
  const std::vector<int> nat(std::begin(kNatNodes), std::end(kNatNodes));
  ASSERT_TRUE(wait_for_publications(
      nodes, nat, fifth + std::chrono::minutes(3), [](const Publication& p) { return p.published_with_relay(); },
      report))
      << "the nodes behind NATs are not published with a relay:\n"
      << report << "table of node " << nat[0] << ": " << nodes[nat[0]].process->ask("table").dump();
  std::cout << fmt::format("published with a relay {:.0f} s after the fifth public node started\n",
                           seconds_since(fifth));
  std::set<std::string> public_ids;
  for (int i : {0, 1, 2, 3, kFifthPublicNode}) public_ids.insert(nodes[i].node_id);
  for (int i : nat) {
    const json info = nodes[i].process->ask("info");
    for (const auto& relay : info.value("relays", json::array()))
      EXPECT_TRUE(public_ids.contains(relay.get<std::string>())) << "node " << i << ": " << info.dump();
  }

  // Each makes a private route and the other sends to it.
  std::vector<std::string> route_ids(nodes.size()), blobs(nodes.size());
  for (int i : nat) {
    const json route = new_route(*nodes[i].process);
    ASSERT_TRUE(route.value("ok", false)) << "node " << i << ": " << route.dump() << "\nlog:\n"
                                          << tail_of(nodes[i].process->log());
    route_ids[i] = route.at("route_id");
    blobs[i] = route.at("blob");
  }
  for (int i : nat)
    for (int j : nat) {
      if (i == j) continue;
      const json imported = nodes[i].process->ask("import_private_route " + blobs[j]);
      ASSERT_TRUE(imported.value("ok", false)) << "node " << i << " imports node " << j << ": " << imported.dump();
      EXPECT_EQ(imported.value("route_id", std::string()), route_ids[j]);
    }
  Messenger messenger(nodes, route_ids);
  messenger.exchange(nat, nat, kMessagesPerPair);
  std::cout << fmt::format("{} messages each way, resends {}; the whole run took {:.0f} s\n", kMessagesPerPair,
                           messenger.resends(), seconds_since(started));
  for (const json& r : messenger.reports_) std::cout << "report during the exchange: " << r.dump() << "\n";

  lab.quit_all();
}

// A node behind a NAT that requires an inbound relay among four public
// nodes: it confirms nothing (its address changes are not detected) and
// publishes with a relay without counting five nodes. Under the soak
// label, for its length (about 70 s: published 24 s after the first node
// started).
TEST(TestNodesBehindNats, DISABLED_ANodeRequiringAnInboundRelayPublishesAmongFourPublicNodes) {
  std::vector<Placement> placements(5);
  placements[4] = Placement{.behind_nat = true, .require_inbound_relay = true};
  TestNodes lab(placements);
  lab.prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  std::vector<Node>& nodes = lab.nodes;
  const auto started = Clock::now();
  lab.start_listed_nodes();
  if (HasFatalFailure()) return;
  for (int i : {2, 3, 4}) {
    lab.start_node(i);
    if (HasFatalFailure()) return;
  }
  std::string report;
  ASSERT_TRUE(wait_for_publications(
      nodes, {4}, started + std::chrono::minutes(3), [](const Publication& p) { return p.published_with_relay(); },
      report))
      << "the node behind the NAT is not published with a relay:\n"
      << report;
  std::cout << fmt::format("published with a relay after {:.0f} s: {}\n", seconds_since(started), report);
  lab.quit_all();
}

// Idle traffic against Tox's core library: eight test nodes and, in the
// same run, eight idle nodes of Tox's core library (lumerk-tox-idle-node,
// bootstrapped from the first two of them as the test nodes are from
// theirs), each in a namespace of its own on the one bridge, which has no
// way out. Once every test node is AttachedGood or better and every Tox
// node says it is connected, the bridge's counters start; after ten idle
// minutes (LUMERK_IDLE_MINUTES) the bytes each set sent onto the bridge
// per node per second, whole frames, and the ratio of ours to Tox's are
// printed, and so is the processor time each set's nodes used meanwhile
// (their /proc figures). A measurement (ctest bench_idle_traffic, label bench): it fails
// only when a set does not come up. Its first run (sanitized test build,
// machine load 17 to 79): test nodes attached after 10 s, Tox's connected
// after 15 s; over 600 idle seconds 14,286 bytes a second a test node
// against 20,140 a Tox node: 0.71. Once pings meant for one kind of flow
// stopped being asked again every second (load 33 to 115): attached after
// 16 s, connected after 21 s; 1,310 bytes a second against 13,598: 0.10.
// A later run (load 11 to 123 over the idle minutes, mostly 13 to 25):
// attached after 7 s, connected after 12 s; 10,264 bytes a second against
// 16,218: 0.63. On the simulated network the routes' keepalives and tests
// are most of an idle core's bytes: six public cores with their routes send
// 14,282 bytes a second each, 14,106 of them routed, as the liveness
// schedules ask (OverlayOnSim.DISABLED_SixPublicCoresWithRoutesKeepToTheLivenessSchedules).
// Processor time over five idle minutes (sanitized debug test nodes
// against Tox's release library, so ours is inflated several times): with
// pool jobs handed to threads woken elsewhere and spins after each, 55.1 s
// a test node (18.3 % of one processor) against 4.6 s a Tox node, 11.9
// (load 10 to 60); with a sleeping pool's jobs run beside their worker,
// 14.9 s (5.0 %) against 1.3 s, 11.3 (load 40 to 145). Both sets moved
// together: the machine's load, not the change, set the absolute figures.
constexpr int kIdleSetSize = 8;
constexpr uint16_t kToxPort = 33445;

// Named nft counters of the bridge, one per bridge port, counting each
// frame that enters the bridge through that port once (forwarded, or for
// the bridge itself).
class BridgePortCounters {
 public:
  BridgePortCounters(const NodeNetworkLab& lab, fs::path dir, int ports) : lab_(lab), dir_(std::move(dir)) {
    std::string rules = "table bridge lmkidle {\n";
    for (int i = 0; i < ports; ++i) rules += fmt::format("  counter port{} {{}}\n", i);
    // A broadcast frame passes both hooks: it counts in the first only.
    for (const auto& [hook, match] : {std::pair{"forward", ""}, std::pair{"input", " pkttype host"}}) {
      rules += fmt::format("  chain {} {{\n    type filter hook {} priority 0; policy accept;\n", hook, hook);
      for (int i = 0; i < ports; ++i)
        rules += fmt::format("    iifname \"port{}\"{} counter name \"port{}\"\n", i, match, i);
      rules += "  }\n";
    }
    rules += "}\n";
    std::ofstream(dir_ / "counters.nft") << rules;
  }

  std::optional<std::string> install() { return nft({"-f", (dir_ / "counters.nft").string()}); }
  std::optional<std::string> reset() { return nft({"reset", "counters", "table", "bridge", "lmkidle"}); }

  // The bytes counted on the port; none when nft cannot say.
  std::optional<uint64_t> bytes(int port) {
    const fs::path out = dir_ / "counter.txt";
    if (nft({"list", "counter", "bridge", "lmkidle", fmt::format("port{}", port)}, out)) return std::nullopt;
    const std::string text = lab::read_file(out);
    const std::size_t at = text.find("bytes ");
    if (at == std::string::npos) return std::nullopt;
    return std::strtoull(text.c_str() + at + 6, nullptr, 10);
  }

 private:
  std::optional<std::string> nft(std::vector<std::string> args, std::optional<fs::path> out = std::nullopt) {
    std::vector<std::string> command{"ip", "netns", "exec", lab_.bridge_namespace(), "nft"};
    command.insert(command.end(), args.begin(), args.end());
    return lab::run(command, out ? *out : dir_ / "nft.log");
  }

  const NodeNetworkLab& lab_;
  fs::path dir_;
};

std::string tox_bootstrap_argument(int i, const json& hello) {
  return fmt::format("{}:{}:{}", node_address(i), hello.value("port", 0), hello.value("dht_key", std::string()));
}

TEST(IdleTrafficInNamespaces, DISABLED_IdleTrafficOfEightTestNodesAgainstEightToxNodes) {
  const fs::path tox_program = testing::program_beside_this_one("lumerk-tox-idle-node");
  if (!fs::exists(tox_program))
    LUMERK_MISSING_PREREQUISITE() << "lumerk-tox-idle-node is not built: install Tox's core library "
                                     "(apt-get install libtoxcore-dev) and configure the build again";
  if (lab::run({"sh", "-c", "command -v nft"}, testing::TempDir().path() / "which.log"))
    LUMERK_MISSING_PREREQUISITE() << "nft is not installed";
  double minutes = 10;
  if (const char* m = std::getenv("LUMERK_IDLE_MINUTES")) minutes = std::max(0.5, std::atof(m));

  TestNodes ours(std::vector<Placement>(2 * kIdleSetSize));
  ours.prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  testing::TempDir dir;
  BridgePortCounters counters(ours.network(), dir.path(), 2 * kIdleSetSize);
  ASSERT_EQ(counters.install(), std::nullopt) << lab::read_file(dir.path() / "nft.log");

  const auto started = Clock::now();
  ours.start_listed_nodes();
  ASSERT_FALSE(HasFatalFailure());
  for (int i = kListedNodes; i < kIdleSetSize; ++i) {
    ours.start_node(i);
    ASSERT_FALSE(HasFatalFailure());
  }

  // Tox's nodes: the first two, then the rest bootstrapped from them.
  std::vector<std::unique_ptr<NodeProcess>> tox;
  std::vector<std::string> tox_bootstrap;
  for (int k = 0; k < kIdleSetSize; ++k) {
    const int i = kIdleSetSize + k;
    std::vector<std::string> command{tox_program.string(), std::to_string(kToxPort)};
    command.insert(command.end(), tox_bootstrap.begin(), tox_bootstrap.end());
    tox.push_back(std::make_unique<NodeProcess>(ours.network().node_namespace(i), command,
                                                dir.path() / fmt::format("tox{}.log", k)));
    const std::optional<json> hello = tox.back()->read_reply(std::chrono::seconds(10));
    ASSERT_TRUE(hello && hello->contains("dht_key")) << "Tox node " << k << ":\n" << tail_of(tox.back()->log());
    if (k < kListedNodes) tox_bootstrap.push_back(tox_bootstrap_argument(i, *hello));
  }

  // Both sets up: every test node AttachedGood or better, every Tox node
  // connected. (The lab's later namespaces hold Tox's nodes.)
  std::vector<Node> set(std::make_move_iterator(ours.nodes.begin()),
                        std::make_move_iterator(ours.nodes.begin() + kIdleSetSize));
  const auto deadline = started + std::chrono::minutes(5);
  std::string report;
  ASSERT_TRUE(wait_for_all(
      set, deadline, [](const TableView& view, int) { return attached_good_or_better(view.attachment); }, report))
      << "not every test node attached:\n"
      << report;
  const auto ours_up = Clock::now();
  for (int k = 0; k < kIdleSetSize; ++k) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const std::optional<json> event = tox[k]->read_reply(std::max(left, std::chrono::milliseconds(1000)));
    ASSERT_TRUE(event && event->value("event", std::string()) == "connected")
        << "Tox node " << k << " did not connect:\n"
        << tail_of(tox[k]->log());
  }
  std::printf("test nodes attached after %.0f s, Tox nodes connected after %.0f s\n",
              std::chrono::duration<double>(ours_up - started).count(),
              std::chrono::duration<double>(Clock::now() - started).count());

  // Each node's processor time over the same idle minutes.
  const auto cpu_now = [&] {
    std::vector<std::optional<double>> used;
    for (const Node& node : set) used.push_back(node.process->cpu_seconds());
    for (const auto& node : tox) used.push_back(node->cpu_seconds());
    return used;
  };
  ASSERT_EQ(counters.reset(), std::nullopt) << lab::read_file(dir.path() / "nft.log");
  const std::vector<std::optional<double>> cpu_before = cpu_now();
  const auto counting = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double, std::ratio<60>>(minutes));
  const double seconds = std::chrono::duration<double>(Clock::now() - counting).count();
  const std::vector<std::optional<double>> cpu_after = cpu_now();
  double cpu[2] = {0, 0};
  for (std::size_t i = 0; i < cpu_after.size(); ++i) {
    ASSERT_TRUE(cpu_before[i] && cpu_after[i]) << "no processor time of node " << i;
    cpu[i / kIdleSetSize] += *cpu_after[i] - *cpu_before[i];
  }
  std::printf("idle over %.0f s, processor seconds per node: test nodes %.2f (%.2f %% of one processor), "
              "Tox nodes %.2f (%.2f %%); ours / Tox's = %.2f\n",
              seconds, cpu[0] / kIdleSetSize, 100 * cpu[0] / kIdleSetSize / seconds, cpu[1] / kIdleSetSize,
              100 * cpu[1] / kIdleSetSize / seconds, cpu[1] > 0 ? cpu[0] / cpu[1] : 0.0);
  double sent[2] = {0, 0};
  for (int i = 0; i < 2 * kIdleSetSize; ++i) {
    const std::optional<uint64_t> b = counters.bytes(i);
    ASSERT_TRUE(b) << "no counter of port " << i << ": " << lab::read_file(dir.path() / "counter.txt");
    sent[i / kIdleSetSize] += static_cast<double>(*b);
  }
  const double ours_rate = sent[0] / kIdleSetSize / seconds;
  const double tox_rate = sent[1] / kIdleSetSize / seconds;
  std::printf("idle over %.0f s, bytes sent onto the bridge per node per second: test nodes %.1f, Tox nodes %.1f; "
              "ours / Tox's = %.2f\n",
              seconds, ours_rate, tox_rate, tox_rate > 0 ? ours_rate / tox_rate : 0.0);
  tox.clear();
  for (int i = 0; i < kIdleSetSize; ++i)
    EXPECT_EQ(set[i].process->quit(), 0) << "node " << i << ":\n" << tail_of(set[i].process->log());
}

// --- a node killed while it writes ---

// Whether the file is an SQLite database (its header).
bool is_sqlite_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char head[16] = {};
  in.read(head, sizeof head);
  return in.gcount() == 16 && std::string(head, 15) == "SQLite format 3";
}

// A node alone (offline, so its writes stay local and queued) creates a
// DFLT(64) record and is sent a set of each subkey in turn, all at once;
// it is killed with SIGKILL once a few of them were acknowledged, with the
// rest in flight. Restarted from its folder, it opens the record with the
// owner's key pair: every acknowledged subkey holds its whole value, every
// other one its whole value or nothing. Its SQLite files then pass
// `PRAGMA integrity_check` in the sqlite3 program.
TEST(DhtRecordsOfAKilledTestNode, AcknowledgedWritesSurviveAndTheFilesStayWhole) {
  if (lab::run({"sh", "-c", "command -v sqlite3"}, fs::temp_directory_path() / "lmk-which-sqlite3.log"))
    LUMERK_MISSING_PREREQUISITE() << "the sqlite3 program is not installed";
  TestNodes lab(std::vector<Placement>(1));
  lab.prepare();
  if (HasFatalFailure() || IsSkipped()) return;
  lab.start_node(0);
  if (HasFatalFailure()) return;
  Node& node = lab.nodes[0];
  constexpr int kSubkeys = 64;
  const json created = dht_ask(node, 0, fmt::format(R"(dht_create {{"DFLT": {{"o_cnt": {}}}}})", kSubkeys));
  ASSERT_TRUE(created.value("ok", false));
  const std::string key = created.at("key");
  const std::string owner_keypair = created.at("owner_keypair");

  for (int k = 0; k < kSubkeys; ++k)
    ASSERT_TRUE(node.process->send(fmt::format("dht_set {} {} {}", key, k, record_value(k, 1))));
  // The replies come in order; the node dies with the later sets unanswered.
  int acknowledged = 0;
  for (; acknowledged < kSubkeys / 4; ++acknowledged) {
    const std::optional<json> reply = node.process->read_reply(kDhtCommandLimit);
    ASSERT_TRUE(reply) << "no reply to set " << acknowledged << "; log:\n" << tail_of(node.process->log());
    ASSERT_TRUE(reply->value("ok", false)) << reply->dump();
  }
  node.process->kill_now();
  node.process.reset();

  lab.start_node(0);
  if (HasFatalFailure()) return;
  dht_ask(node, 0, "dht_open " + key + " " + owner_keypair);
  // Offline, a subkey with no value here is TryAgain (a get would have to
  // ask the network).
  int kept_beyond = 0;
  for (int k = 0; k < kSubkeys; ++k) {
    const json got = node.process->ask(fmt::format("dht_get {} {}", key, k), kDhtCommandLimit);
    const json value = got.value("value", json());
    if (!got.value("ok", false))
      EXPECT_TRUE(k >= acknowledged && got.value("error", std::string()) == "TryAgain: offline, try again later")
          << "subkey " << k << ": " << got.dump();
    if (k < acknowledged) {
      ASSERT_TRUE(value.is_object()) << "acknowledged subkey " << k << " lost: " << got.dump();
    } else if (!value.is_object()) {
      continue;
    } else {
      ++kept_beyond;
    }
    EXPECT_EQ(value.value("data", std::string()), record_value(k, 1)) << "subkey " << k << " is not whole";
  }
  std::cout << fmt::format("{} sets acknowledged before the kill, {} more kept\n", acknowledged, kept_beyond);
  EXPECT_EQ(node.process->quit(), 0);
  node.process.reset();

  std::size_t checked = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(lab.data_directory(0))) {
    if (!e.is_regular_file() || !is_sqlite_file(e.path())) continue;
    const fs::path out = e.path().string() + ".integrity";
    EXPECT_FALSE(lab::run({"sqlite3", e.path().string(), "PRAGMA integrity_check;"}, out)) << e.path();
    EXPECT_EQ(lab::read_file(out), "ok\n") << e.path();
    ++checked;
  }
  EXPECT_GT(checked, 0u) << "no SQLite file under " << lab.data_directory(0);
}

}  // namespace
}  // namespace lumerk::nodes_in_namespaces_test
