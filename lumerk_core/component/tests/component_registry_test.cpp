// The component registry: lifecycle order and roll-backs, registration and
// look-up, its guards, and that a core let go is freed.
#include <gtest/gtest.h>

#include "lumerk_core/component/component_registry.h"
#include "lumerk_core/component/tests/stub_components.h"
#include "lumerk_core/lumerk_config/update.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk::component_registry_test {
namespace {

using testing::CallLog;
using testing::concat;
using testing::phase_calls;
using testing::Stub;
using testing::StubBehaviour;

LumerkStartupOptions options(std::string program = "app", std::string namespace_ = "") {
  LumerkConfig config;
  config.program_name = std::move(program);
  config.namespace_ = std::move(namespace_);
  return LumerkStartupOptions{std::make_shared<const UpdateCallbackFn>([](LumerkUpdate) {}),
                              std::make_shared<const LumerkConfig>(std::move(config))};
}

struct Fixture : ::testing::Test {
  Runtime rt{2};
  log::ScopedCapture capture;
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  LumerkComponentRegistry registry = LumerkComponentRegistry::create(options());

  StubBehaviour behaviour() const { return StubBehaviour{calls}; }
  Result<void, ErrorReport> init() { return rt.block_on(registry.init()); }
  Result<void, ErrorReport> post_init() { return rt.block_on(registry.post_init()); }
  void pre_terminate() { rt.block_on(registry.pre_terminate()); }
  void terminate() { rt.block_on(registry.terminate()); }
  bool bus_started() { return registry.event_bus().post(TickEventForTest{}).has_value(); }
  std::vector<std::string> error_lines() {
    std::vector<std::string> out;
    for (const auto& r : capture->matching(log::Level::Error, "registry")) out.push_back(r.message);
    return out;
  }
  struct TickEventForTest {};
};

using Registry = Fixture;

TEST_F(Registry, InitFailureTerminatesTheEarlierComponentsInReverse) {
  StubBehaviour b = behaviour();
  b.fail_init_at = 4;
  testing::register_stubs(registry, b);
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "RoutingTable init failed");
  EXPECT_EQ(calls->take(), concat({phase_calls("init", {1, 2, 3, 4}), phase_calls("terminate", {3, 2, 1})}));
  EXPECT_EQ(error_lines(),
            std::vector<std::string>{"Error initializing component 'RoutingTable': RoutingTable init failed"});
  EXPECT_FALSE(bus_started());
  // Not initialised: post_init refuses, and init may be tried again.
  EXPECT_EQ(post_init().error().to_string(), "not initialized");
}

TEST_F(Registry, PostInitFailurePreTerminatesTheEarlierComponentsAndStaysInitialized) {
  StubBehaviour b = behaviour();
  b.fail_post_init_at = 6;
  testing::register_stubs(registry, b);
  ASSERT_TRUE(init());
  calls->take();
  auto r = post_init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "NetworkManager post_init failed");
  EXPECT_EQ(calls->take(),
            concat({phase_calls("post_init", {1, 2, 3, 4, 5, 6}), phase_calls("pre_terminate", {5, 4, 3, 2, 1})}));
  EXPECT_EQ(init().error().to_string(), "already initialized");
  EXPECT_TRUE(bus_started());
  terminate();
  EXPECT_EQ(calls->take(), phase_calls("terminate", {8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_FALSE(bus_started());
}

TEST_F(Registry, FullLifecycleRunsEachPassInOrder) {
  testing::register_stubs(registry, behaviour());
  ASSERT_TRUE(init());
  ASSERT_TRUE(post_init());
  pre_terminate();
  terminate();
  EXPECT_EQ(calls->take(),
            concat({phase_calls("init", {1, 2, 3, 4, 5, 6, 7, 8}), phase_calls("post_init", {1, 2, 3, 4, 5, 6, 7, 8}),
                    phase_calls("pre_terminate", {8, 7, 6, 5, 4, 3, 2, 1}),
                    phase_calls("terminate", {8, 7, 6, 5, 4, 3, 2, 1})}));
  EXPECT_TRUE(error_lines().empty());
  EXPECT_TRUE(capture->matching(log::Level::Warn, "registry").empty());
}

TEST_F(Registry, DoubleRegistrationKeepsTheNewerInstanceInTheFirstPosition) {
  StubBehaviour b = behaviour();
  registry.register_component([&](const LumerkComponentRegistry& r) { return std::make_shared<Stub<1>>(r, b); });
  registry.register_component([&](const LumerkComponentRegistry& r) { return std::make_shared<Stub<2>>(r, b); });
  registry.register_component([&](const LumerkComponentRegistry& r) { return std::make_shared<Stub<1>>(r, b, 2); });
  EXPECT_EQ(error_lines(), std::vector<std::string>{"should not register same component twice"});
  EXPECT_EQ(registry.lookup<Stub<1>>()->instance(), 2);
  const auto order = registry.components_in_init_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0]->name(), "ProtectedStore");
  EXPECT_EQ(order[1]->name(), "Crypto");
  ASSERT_TRUE(init());
  EXPECT_EQ(calls->take(), (std::vector<std::string>{"init ProtectedStore#2", "init Crypto"}));
  terminate();
}

TEST_F(Registry, GuardsRefuseOutOfOrderPhases) {
  testing::register_stubs(registry, behaviour());
  EXPECT_EQ(post_init().error().to_string(), "not initialized");
  pre_terminate();
  terminate();
  EXPECT_EQ(error_lines(), (std::vector<std::string>{"not initialized", "not initialized"}));
  EXPECT_TRUE(calls->take().empty());
  ASSERT_TRUE(init());
  EXPECT_EQ(init().error().to_string(), "already initialized");
  terminate();
}

TEST_F(Registry, OverlappingPhasesAreRefusedNotAwaited) {
  StopSource gate;
  StubBehaviour b = behaviour();
  b.init_gate = gate.token();
  registry.register_component([&](const LumerkComponentRegistry& r) { return std::make_shared<Stub<1>>(r, b); });
  auto outcome = rt.block_on([](LumerkComponentRegistry reg, std::shared_ptr<CallLog> log,
                                StopSource* gate) -> Awaitable<std::vector<std::string>> {
    auto running = spawn("init", reg.init());
    while (log->calls().empty()) co_await lumerk::sleep(1);
    std::vector<std::string> texts;
    auto second_init = co_await reg.init();
    texts.push_back(second_init.error().to_string());
    auto post = co_await reg.post_init();
    texts.push_back(post.error().to_string());
    co_await reg.terminate();
    gate->fire();
    auto first = co_await running.join();
    texts.push_back(first ? "ok" : first.error().to_string());
    co_return texts;
  }(registry, calls, &gate));
  EXPECT_EQ(outcome, (std::vector<std::string>{"init should only happen one at a time",
                                               "init should only happen one at a time", "ok"}));
  EXPECT_EQ(error_lines(), std::vector<std::string>{"terminate should only happen one at a time"});
  terminate();
}

TEST_F(Registry, TerminateWarnsAboutComponentsHeldElsewhere) {
  testing::register_stubs(registry, behaviour());
  ASSERT_TRUE(init());
  auto held1 = registry.lookup<Stub<5>>();
  auto held2 = registry.lookup<Stub<5>>();
  terminate();
  const auto warnings = capture->matching(log::Level::Warn, "registry");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Terminating component 'StorageManager' while still referenced (2 extra references)");
  EXPECT_EQ(*warnings[0].field("__LUMERK_LOG_KEY"), "app");
  EXPECT_EQ(calls->take().back(), "terminate ProtectedStore");
}

TEST_F(Registry, LookupOfAnUnregisteredTypeIsNothingAndItsAccessorStops) {
  EXPECT_EQ(registry.lookup<Stub<3>>(), nullptr);
  EXPECT_THROW(registry_component<Stub<3>>(registry), FatalFault);
  ASSERT_FALSE(capture->matching(log::Level::Error).empty());
  EXPECT_EQ(capture->matching(log::Level::Error).back().message, "called `Option::unwrap_or_log()` on a `None` value");
}

TEST_F(Registry, FacilitiesLiveFromInitToTerminate) {
  testing::register_stubs(registry, behaviour());
  ASSERT_TRUE(init());
  {
    auto table = log_facility_table();
    ASSERT_TRUE(table->contains("app"));
    const auto& app = table->at("app");
    EXPECT_EQ(app.at("stub1"), (LogFacilityTags{"#common", "#lumerk"}));
    EXPECT_EQ(app.at("network_result"),
              (LogFacilityTags{"#lumerk", "#n1", "#n2", "#n3", "#n4", "#n5", "#n6", "#n7", "#n8"}));
    EXPECT_EQ(app.at("attach"), (LogFacilityTags{"#common", "#lumerk"}));
  }
  terminate();
  EXPECT_FALSE(log_facility_table()->contains("app"));
}

TEST_F(Registry, AComponentReachesTheCoreThroughItsRegistry) {
  testing::register_stubs(registry, behaviour());
  auto stub = registry.lookup<Stub<2>>();
  EXPECT_EQ(stub->registry(), registry);
  EXPECT_EQ(stub->config(), registry.config());
  EXPECT_EQ(stub->update_callback(), registry.update_callback());
  EXPECT_EQ(stub->log_key(), "app");
}

TEST_F(Registry, AFreedCoreLeavesItsComponentsWithoutARegistry) {
  testing::register_stubs(registry, behaviour());
  ASSERT_TRUE(init());
  ASSERT_TRUE(post_init());
  pre_terminate();
  terminate();
  std::weak_ptr<Stub<4>> component = registry.lookup<Stub<4>>();
  const WeakLumerkComponentRegistry weak = registry.downgrade();
  registry = LumerkComponentRegistry::create(options());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(component.expired());
}

// A component built with a start-up context of its own.
struct StartupContext {
  std::shared_ptr<StartupLock> startup_lock = std::make_shared<StartupLock>();
};
class WithContext final : public LumerkComponentBase<WithContext> {
 public:
  WithContext(const LumerkComponentRegistry& r, StartupContext c) : LumerkComponentBase(r), context(std::move(c)) {}
  std::string_view name() const override { return "RoutingTable"; }
  LogFacilityMap log_facilities() const override { return {}; }
  Awaitable<Result<void, ErrorReport>> init() override { co_return Result<void, ErrorReport>{}; }
  Awaitable<Result<void, ErrorReport>> post_init() override { co_return Result<void, ErrorReport>{}; }
  Awaitable<void> pre_terminate() override { co_return; }
  Awaitable<void> terminate() override { co_return; }
  StartupContext context;
};

TEST_F(Registry, RegistrationWithAStartupContextHandsItOver) {
  StartupContext context;
  auto lock = context.startup_lock;
  registry.register_with_context(
      [](const LumerkComponentRegistry& r, StartupContext c) { return std::make_shared<WithContext>(r, std::move(c)); },
      std::move(context));
  EXPECT_EQ(registry.lookup<WithContext>()->context.startup_lock, lock);
  EXPECT_EQ(registry_component<WithContext>(registry)->name(), "RoutingTable");
}

TEST(RegistryLogKey, IsTheProgramNameAndTheNamespace) {
  struct Case {
    std::string program, namespace_, key;
  };
  for (const Case& c : {Case{"app", "", "app"}, Case{"app", "x", "app|x"}, Case{"a|b", "c", "a|b|c"}}) {
    auto r = LumerkComponentRegistry::create(options(c.program, c.namespace_));
    EXPECT_EQ(r.log_key(), c.key);
    EXPECT_EQ(r.program_name(), c.program);
    EXPECT_EQ(r.namespace_(), c.namespace_);
    // Interned: one stored copy per text.
    EXPECT_EQ(intern_text(c.key).data(), r.log_key().data());
  }
}

}  // namespace
}  // namespace lumerk::component_registry_test
