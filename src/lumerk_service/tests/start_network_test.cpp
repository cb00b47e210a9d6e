// The network task's start-up steps against start functions of the test's
// own, real listener ports of a small range, and a real second start of
// the core.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/lumerk_service/testing/unstarted_api.h"
#include "lumerk_core/lumerk_api/startup.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/lumerk_service/start_network.h"

namespace messenger {
namespace {

using testing::unstarted_api;

using lumerk::APIResult;
using lumerk::LumerkAPI;
using lumerk::LumerkConfig;

// A socket held for the test: TCP listening or UDP bound on 0.0.0.0.
class HeldPort {
 public:
  HeldPort(int type, uint16_t port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    held_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// The first of `count` ports in a row that are free for TCP and UDP now.
uint16_t free_range(uint16_t count) {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    const uint16_t first = static_cast<uint16_t>(30000 + random() % 20000);
    bool free = true;
    for (uint16_t p = first; p < first + count && free; ++p) {
      HeldPort tcp(SOCK_STREAM, p);
      HeldPort udp(SOCK_DGRAM, p);
      free = tcp.held() && udp.held();
    }
    if (free) return first;
  }
  ADD_FAILURE() << "no free port range";
  return 0;
}

struct Service {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> statuses = std::make_shared<std::vector<std::string>>();
  NetworkService service = make_network_service(
      std::make_shared<const std::function<void(std::string)>>([m = mutex, s = statuses](std::string text) {
        std::lock_guard lock(*m);
        s->push_back(std::move(text));
      }),
      nullptr, nullptr);
  std::vector<std::string> status_copies() {
    std::lock_guard lock(*mutex);
    return *statuses;
  }
};

// start_network to its end with `start` as the core's start function;
// what it wrote to standard error.
std::string run_start(lumerk::Runtime& rt, Service& s, CoreStartFunction start, uint16_t first, uint16_t last) {
  NetworkServiceOptions options;
  options.start_core = std::move(start);
  options.first_port = first;
  options.last_port = last;
  ::testing::internal::CaptureStderr();
  rt.block_on(start_network(s.service, std::move(options)));
  return ::testing::internal::GetCapturedStderr();
}

// run_start whose start function runs `before`, then hands out a new
// unstarted API, also kept in `kept`.
std::string run_unstarted(lumerk::Runtime& rt, Service& s, uint16_t port, std::string program,
                          std::optional<LumerkAPI>& kept, std::function<void()> before = {}) {
  return run_start(
      rt, s,
      [&, program](lumerk::UpdateCallback, LumerkConfig) -> lumerk::Awaitable<APIResult<LumerkAPI>> {
        if (before) before();
        kept = unstarted_api(program);
        co_return *kept;
      },
      port, port);
}

TEST(ListenerPort, SkipsPortsTakenForTcpOrUdpAndFailsWhenAllAre) {
  const uint16_t p = free_range(3);
  ASSERT_NE(p, 0);
  {
    HeldPort tcp(SOCK_STREAM, p);
    HeldPort udp(SOCK_DGRAM, static_cast<uint16_t>(p + 1));
    ASSERT_TRUE(tcp.held() && udp.held());
    EXPECT_EQ(select_listener_port(p, static_cast<uint16_t>(p + 2)), p + 2);
    const auto none = select_listener_port(p, static_cast<uint16_t>(p + 1));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No free Lumerk listener port is available in the Messenger range 5151-5250.");
    EXPECT_EQ(none.error().size(), 75u);

    // The task: no core is started.
    lumerk::Runtime rt{1};
    Service s;
    bool started = false;
    const std::string err = run_start(
        rt, s,
        [&](lumerk::UpdateCallback, LumerkConfig) -> lumerk::Awaitable<APIResult<LumerkAPI>> {
          started = true;
          co_return lumerk::err(lumerk::LumerkAPIError::already_initialized());
        },
        p, static_cast<uint16_t>(p + 1));
    EXPECT_FALSE(started);
    EXPECT_EQ(err, "[Lumerk] listener selection failed: " + none.error() + "\n");
    const NetworkMetrics m = s.service.network_metrics_snapshot();
    EXPECT_EQ(m.startup_error, none.error());
    EXPECT_EQ(m.listener_port, std::nullopt);
    EXPECT_EQ(s.status_copies(),
              (std::vector<std::string>{"Lumerk: starting\u2026", "Lumerk: no listener port available"}));
  }
  // Both sockets of the chosen port were closed again.
  EXPECT_EQ(select_listener_port(p, p), p);
  EXPECT_EQ(select_listener_port(p, p), p);
}

TEST(NetworkConfig, IsTheCoresDefaultButForTheSixListenFields) {
  LumerkConfig expected =
      LumerkConfig::new_with_directories("tarnwick_messenger", "tarnwick", "com", std::nullopt, std::nullopt);
  expected.network.protocol.udp.listen_address = ":5151";
  expected.network.protocol.udp.public_address.reset();
  expected.network.protocol.tcp.listen_address = ":5151";
  expected.network.protocol.tcp.public_address.reset();
  expected.network.protocol.ws.listen_address = ":5151";
  expected.network.protocol.ws.url.reset();
  const LumerkConfig config = network_config(5151);
  EXPECT_TRUE(config == expected);
  EXPECT_EQ(config.program_name, "tarnwick_messenger");
  EXPECT_EQ(config.namespace_, "");
  EXPECT_EQ(network_config(5250).network.protocol.ws.listen_address, ":5250");
}

TEST(NetworkStart, ARefusedStartIsReportedWithThePort) {
  const uint16_t p = free_range(1);
  lumerk::Runtime rt{1};
  Service s;
  std::optional<LumerkConfig> handed;
  const std::string err = run_start(
      rt, s,
      [&](lumerk::UpdateCallback, LumerkConfig config) -> lumerk::Awaitable<APIResult<LumerkAPI>> {
        handed = config;
        co_return lumerk::err(lumerk::LumerkAPIError::already_initialized());
      },
      p, p);
  ASSERT_TRUE(handed);
  EXPECT_TRUE(*handed == network_config(p));
  const std::string text = lumerk::LumerkAPIError::already_initialized().to_string();
  EXPECT_EQ(err, "[Lumerk] startup failed: " + text + "\n");
  const NetworkMetrics m = s.service.network_metrics_snapshot();
  EXPECT_EQ(m.listener_port, p);
  EXPECT_EQ(m.startup_error, text);
  EXPECT_EQ(s.status_copies().back(), "Lumerk: startup failed on port " + std::to_string(p));
  EXPECT_EQ(s.service.network_ready_check().error(), "Lumerk is not ready.");
}

// A second real start of a running core of the same name and namespace.
TEST(NetworkStart, ASecondStartOfTheSameCoreIsAlreadyInitialized) {
  const uint16_t p = free_range(1);
  lumerk::Runtime rt{2};
  lumerk::testing::TempDir dir;
  const auto in_folder = [&](LumerkConfig config) {
    config = LumerkConfig::new_with_directories(config.program_name, "tarnwick", "com", dir.path(), dir.path());
    config.namespace_ = "second_start";
    config.protected_store.always_use_insecure_storage = true;
    config.protected_store.allow_insecure_fallback = true;
    return config;
  };
  APIResult<LumerkAPI> first = rt.block_on(lumerk::api_startup(
      std::make_shared<const lumerk::UpdateCallbackFn>([](lumerk::LumerkUpdate) {}), in_folder(network_config(p))));
  ASSERT_TRUE(first) << first.error().to_string();
  Service s;
  const std::string err = run_start(
      rt, s,
      [&](lumerk::UpdateCallback updates, LumerkConfig config) {
        return lumerk::api_startup(std::move(updates), in_folder(std::move(config)));
      },
      p, p);
  EXPECT_EQ(s.service.network_metrics_snapshot().startup_error,
            lumerk::LumerkAPIError::already_initialized().to_string());
  EXPECT_EQ(err.rfind("[Lumerk] startup failed: ", 0), 0u) << err;
  rt.block_on(std::move(*first).shutdown());
}

TEST(NetworkStart, ARefusedAttachIsReportedAndTheApiShutDown) {
  const uint16_t p = free_range(1);
  lumerk::Runtime rt{1};
  Service s;
  std::optional<LumerkAPI> kept;
  const std::string err = run_unstarted(rt, s, p, "ns_attach_refused", kept);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is_shutdown());
  const std::string text = lumerk::LumerkAPIError::not_initialized().to_string();
  EXPECT_EQ(err, "[Lumerk] attach failed: " + text + "\n");
  EXPECT_EQ(s.service.network_metrics_snapshot().startup_error, "Attach failed: " + text);
  EXPECT_EQ(s.status_copies(), (std::vector<std::string>{"Lumerk: starting\u2026", "Lumerk: attaching\u2026",
                                                         "Lumerk: attach failed on port " + std::to_string(p)}));
  EXPECT_EQ(s.service.network_ready_check().error(), "Lumerk is not ready.");
}

TEST(NetworkStart, AStopBeforeTheStartFinishesShutsTheApiDown) {
  const uint16_t p = free_range(1);
  lumerk::Runtime rt{1};
  Service s;
  std::optional<LumerkAPI> kept;
  const std::string err = run_unstarted(rt, s, p, "ns_stopped_early", kept, [&] { s.service.stopping->store(true); });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is_shutdown());
  EXPECT_EQ(err, "");
  EXPECT_EQ(s.status_copies(), std::vector<std::string>{"Lumerk: starting\u2026"});
  EXPECT_EQ(s.service.network_metrics_snapshot().listener_port, p);
  EXPECT_EQ(s.service.network_ready_check().error(), "Lumerk is not ready.");
}

// The node keeps its secrets in the Secret Service: while none is usable
// the start waits, says why and asks again, a second later, then two.
TEST(NetworkStart, WaitsForASecretServiceAndSaysWhyWhileItWaits) {
  const uint16_t p = free_range(1);
  lumerk::Runtime rt{1};
  Service s;
  std::vector<std::chrono::steady_clock::time_point> probes;
  std::optional<std::string> error_while_waiting;
  NetworkServiceOptions options;
  options.first_port = p;
  options.last_port = p;
  options.secret_service_missing = [&]() -> std::optional<std::string> {
    probes.push_back(std::chrono::steady_clock::now());
    if (probes.size() == 2) error_while_waiting = s.service.network_metrics_snapshot().startup_error;
    if (probes.size() < 3) return "No Secret Service is running or unlocked in this session: gone";
    return std::nullopt;
  };
  bool started = false;
  options.start_core = [&](lumerk::UpdateCallback, LumerkConfig) -> lumerk::Awaitable<APIResult<LumerkAPI>> {
    started = true;
    co_return lumerk::err(lumerk::LumerkAPIError::already_initialized());
  };
  ::testing::internal::CaptureStderr();
  rt.block_on(start_network(s.service, std::move(options)));
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_TRUE(started);
  EXPECT_GE(probes[1] - probes[0], std::chrono::milliseconds(kSecretServiceWaitFirstMs));
  EXPECT_GE(probes[2] - probes[1], std::chrono::milliseconds(2 * kSecretServiceWaitFirstMs));
  EXPECT_EQ(error_while_waiting, "No Secret Service is running or unlocked in this session: gone");
  const std::string waiting = "No Secret Service is running or unlocked in this session: gone";
  EXPECT_EQ(s.status_copies(),
            (std::vector<std::string>{"Lumerk: starting\u2026", waiting, waiting, "Lumerk: starting\u2026",
                                      "Lumerk: startup failed on port " + std::to_string(p)}));
  // The failure shown at the end is the core's, not the wait's.
  EXPECT_EQ(s.service.network_metrics_snapshot().startup_error,
            lumerk::LumerkAPIError::already_initialized().to_string());
}

TEST(NetworkStart, AStopWhileWaitingForASecretServiceStartsNothing) {
  lumerk::Runtime rt{1};
  Service s;
  NetworkServiceOptions options;
  int probes = 0;
  options.secret_service_missing = [&]() -> std::optional<std::string> {
    if (++probes == 2) s.service.stopping->store(true);
    return "No Secret Service is running or unlocked in this session: gone";
  };
  bool started = false;
  options.start_core = [&](lumerk::UpdateCallback, LumerkConfig) -> lumerk::Awaitable<APIResult<LumerkAPI>> {
    started = true;
    co_return lumerk::err(lumerk::LumerkAPIError::already_initialized());
  };
  rt.block_on(start_network(s.service, std::move(options)));
  EXPECT_EQ(probes, 2);
  EXPECT_FALSE(started);
  EXPECT_EQ(s.service.network_metrics_snapshot().listener_port, std::nullopt);
}

}  // namespace
}  // namespace messenger
