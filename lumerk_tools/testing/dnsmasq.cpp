#include "lumerk_tools/testing/dnsmasq.h"

#include <arpa/nameser.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace lumerk::testing {

namespace {

namespace ip = asio::ip;

// A free UDP port on 127.0.0.1 (dnsmasq cannot be given port 0).
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  ::close(fd);
  return port;
}

// A TXT query for `name` to 127.0.0.1:port that waits up to `wait_ms` for any reply.
bool answers(uint16_t port, const std::string& name, int wait_ms) {
  uint8_t q[NS_PACKETSZ];
  int n = res_mkquery(ns_o_query, name.c_str(), ns_c_in, ns_t_txt, nullptr, 0, nullptr, q, sizeof q);
  if (n < 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::send(fd, q, n, 0) == n) {
    pollfd p{fd, POLLIN, 0};
    uint8_t reply[NS_PACKETSZ];
    ok = ::poll(&p, 1, wait_ms) == 1 && ::recv(fd, reply, sizeof reply, 0) > 0;
  }
  ::close(fd);
  return ok;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

// What the server wrote, read by a thread of its own so the server never
// blocks on a full pipe.
struct Dnsmasq::Output {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool closed = false;

  // Waits up to `wait` until the text holds `needle` (false when the server
  // stopped writing or the time ran out).
  bool wait_for(const std::string& needle, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, wait, [&] { return closed || text.find(needle) != std::string::npos; }) &&
           text.find(needle) != std::string::npos;
  }
};

Dnsmasq::Dnsmasq(std::vector<std::string> records) {
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = free_port();
    launch(records);
  }
}

Dnsmasq::~Dnsmasq() { stop(); }

std::string Dnsmasq::log() const {
  if (!output_) return "dnsmasq was not started";
  std::lock_guard lock(output_->mutex);
  return output_->text;
}

ResolverConfig Dnsmasq::config() const { return ResolverConfig{ip::udp::endpoint(ip::address_v4::loopback(), port_)}; }

bool Dnsmasq::restart(std::vector<std::string> records) {
  stop();
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) launch(records);
  return running();
}

std::size_t Dnsmasq::query_count(std::string_view type, std::string_view name) {
  const std::string fence = "fence" + std::to_string(++fences_) + ".test";
  // The server logs a query before it answers, and in the order received.
  if (!answers(port_, fence, 5000) || !output_->wait_for("query[TXT] " + fence + " from", std::chrono::seconds(10)))
    return static_cast<std::size_t>(-1);
  return count_of(log(), "query[" + std::string(type) + "] " + std::string(name) + " from ");
}

void Dnsmasq::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

bool Dnsmasq::launch(const std::vector<std::string>& records) {
  if (port_ == 0) return false;
  std::string program = std::filesystem::exists("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq";
  std::vector<std::string> args{program,
                                "--keep-in-foreground",
                                "--no-resolv",
                                "--no-hosts",
                                "--conf-file=/dev/null",
                                "--pid-file=",
                                "--bind-interfaces",
                                "--listen-address=127.0.0.1",
                                "--port=" + std::to_string(port_),
                                "--user=root",
                                "--group=root",
                                "--log-facility=-",
                                "--log-queries",
                                "--local=/test/",
                                "--local=/in-addr.arpa/",
                                "--local=/ip6.arpa/"};
  args.insert(args.end(), records.begin(), records.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto output = std::make_shared<Output>();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    output->text = "could not start dnsmasq";
    output_ = std::move(output);
    return false;
  }
  reader_ = std::thread([fd = out[0], output] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(output->mutex);
      if (n <= 0) {
        output->closed = true;
        output->changed.notify_all();
        break;
      }
      output->text.append(buf, static_cast<std::size_t>(n));
      output->changed.notify_all();
    }
    ::close(fd);
  });
  output_ = output;

  // Ready once it says it started and answers a query (bounded).
  bool ready = output->wait_for("started", std::chrono::seconds(10));
  for (int i = 0; ready && i < 25; ++i) {
    if (answers(port_, "probe.test", 200)) {
      pid_ = pid;
      return true;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  reader_.join();
  return false;
}

}  // namespace lumerk::testing
