// Stand-in components for lifecycle tests: each records its phase calls in
// a shared log and fails the phase it is told to.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_tools/stop_token.h"

namespace lumerk::testing {

inline constexpr std::array<std::string_view, 8> kStubNames = {"ProtectedStore", "Crypto",           "TableStore",
                                                               "RoutingTable",   "StorageManager",   "NetworkManager",
                                                               "RPCProcessor",   "AttachmentManager"};

class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct StubBehaviour {
  std::shared_ptr<CallLog> log;
  int fail_init_at = 0;       // position (1..8) whose init fails
  int fail_post_init_at = 0;  // position whose post_init fails
  // When set, init waits for this token before it answers.
  std::optional<StopToken> init_gate;
  // When set, pre_terminate waits for this token.
  std::optional<StopToken> pre_terminate_gate;
  // Runs at the start of a failing init (with the registry).
  std::function<void(const LumerkComponentRegistry&)> before_init_failure;
};

// The N-th component (1..8) under its core name; `instance` tells two
// registrations of one type apart.
template <int N>
class Stub final : public LumerkComponentBase<Stub<N>> {
 public:
  Stub(const LumerkComponentRegistry& registry, StubBehaviour behaviour, int instance = 1)
      : LumerkComponentBase<Stub<N>>(registry), behaviour_(std::move(behaviour)), instance_(instance) {}

  int instance() const { return instance_; }
  std::string_view name() const override { return kStubNames[N - 1]; }
  LogFacilityMap log_facilities() const override {
    return log_facility_map(
        {{"stub" + std::to_string(N), {"#common"}}, {"network_result", {"#n" + std::to_string(N)}}});
  }

  Awaitable<Result<void, ErrorReport>> init() override {
    record("init");
    if (behaviour_.init_gate) co_await behaviour_.init_gate->wait();
    if (behaviour_.fail_init_at == N) {
      if (behaviour_.before_init_failure) behaviour_.before_init_failure(this->registry());
      co_return err(ErrorReport(std::string(name()) + " init failed"));
    }
    co_return Result<void, ErrorReport>{};
  }
  Awaitable<Result<void, ErrorReport>> post_init() override {
    record("post_init");
    if (behaviour_.fail_post_init_at == N) co_return err(ErrorReport(std::string(name()) + " post_init failed"));
    co_return Result<void, ErrorReport>{};
  }
  Awaitable<void> pre_terminate() override {
    record("pre_terminate");
    if (behaviour_.pre_terminate_gate) co_await behaviour_.pre_terminate_gate->wait();
  }
  Awaitable<void> terminate() override {
    record("terminate");
    co_return;
  }

 private:
  void record(std::string_view phase) {
    std::string entry = std::string(phase) + " " + std::string(name());
    if (instance_ != 1) entry += "#" + std::to_string(instance_);
    behaviour_.log->add(std::move(entry));
  }

  StubBehaviour behaviour_;
  int instance_;
};

template <int... N>
void register_stubs_seq(const LumerkComponentRegistry& registry, const StubBehaviour& b,
                        std::integer_sequence<int, N...>) {
  (registry.register_component([&b](const LumerkComponentRegistry& r) { return std::make_shared<Stub<N + 1>>(r, b); }),
   ...);
}

// Registers the eight stubs in the core's order.
inline void register_stubs(const LumerkComponentRegistry& registry, const StubBehaviour& behaviour) {
  register_stubs_seq(registry, behaviour, std::make_integer_sequence<int, 8>{});
}

// Phase calls over positions in the given order, e.g. phase_calls("terminate", {3, 2, 1}).
inline std::vector<std::string> phase_calls(std::string_view phase, std::initializer_list<int> positions) {
  std::vector<std::string> out;
  for (int p : positions) out.push_back(std::string(phase) + " " + std::string(kStubNames[p - 1]));
  return out;
}

inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace lumerk::testing
