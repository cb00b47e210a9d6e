// The publication tasks and quit: their lines on standard error, quit's
// offline record (or none) and the node's shut-down on whole devices on the
// simulated network, the shut-down's failures on a node that never started,
// two quits, and publication runs overlapping a quit on a runtime of four
// threads (what the ThreadSanitizer build checks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/attachment_manager/attachment_manager.h"
#include "lumerk_core/routing_table/route_spec_store/route_spec_store.h"
#include "lumerk_tools/clock_source.h"
#include "lumerk_tools/runtime.h"
#include "lumerk_tools/sleep.h"
#include "lumerk_tools/spawn.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/app/network_tasks/network_tasks.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/unstarted_api.h"
#include "src/secure_service/accounts/activation/activation.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/session_actions.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"

namespace messenger::testing {
namespace {

using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;

constexpr const char* kStopping = "Lumerk: stopping\u2026";

// The exit codes the shell was asked for.
struct Exits {
  std::mutex mutex;
  std::vector<int> codes;
  std::vector<int> copy() {
    std::lock_guard lock(mutex);
    return codes;
  }
};
ShellHandle exit_recorder(const std::shared_ptr<Exits>& exits) {
  return [exits](int code) {
    std::lock_guard lock(exits->mutex);
    exits->codes.push_back(code);
  };
}

lumerk::RouteId some_route_id(uint8_t fill) {
  return lumerk::RouteId(lumerk::kCryptoKindLMK0, lumerk::BareRouteId(Bytes(32, fill)));
}

SecureContext keyed_context(int64_t user_id) {
  crypto::Key secret{};
  secret.fill(5);
  SecureContext c;
  c.username = "Robin";
  c.device_id = "device-a";
  c.user_id = user_id;
  c.identity_keypair = IdentityKeyPair{crypto::SecretKey(secret), crypto::x25519_public_key(secret)};
  return c;
}

// A state on a history file of its own, without an identity row.
std::shared_ptr<MessengerServiceState> bare_state(const lumerk::testing::TempDir& dir) {
  return init_local_schema((dir.path() / "secure-history.sqlite3").string(), "tarnwick.messenger.test.tasks").value();
}

// The status texts the service showed.
struct Statuses {
  std::mutex mutex;
  std::vector<std::string> texts;
};
NetworkService recorded_service(const std::shared_ptr<Statuses>& seen) {
  return make_network_service(std::make_shared<const std::function<void(std::string)>>([seen](std::string s) {
                                std::lock_guard lock(seen->mutex);
                                seen->texts.push_back(std::move(s));
                              }),
                              nullptr, nullptr);
}

// The lines each task writes, and the throttle the route's task clears.
TEST(PublicationTasks, LinesOnStandardError) {
  lumerk::Runtime rt{1};
  lumerk::testing::TempDir dir;
  auto state = bare_state(dir);
  const NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  const Bytes blob = {1, 2, 3};
  const std::string not_signed_in = "Secure messaging is not initialized for this account.";

  ::testing::internal::CaptureStderr();
  rt.block_on(register_rendezvous_task(state, blob, service));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Secure] DHT rendezvous registration pending: " + not_signed_in + "\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(rt.block_on(publish_identity_task(state, blob, service)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Secure] background identity rendezvous publication pending: " + not_signed_in + "\n");
  // Without a route blob nothing is published and nothing written.
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rt.block_on(publish_identity_task(state, std::nullopt, service)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The restored identity's task fails the same way (its service holds a
  // route) and writes nothing.
  const NetworkService routed = make_network_service(nullptr, nullptr, nullptr);
  routed.store_api_handle(unstarted_api("tasks_routed"));
  routed.on_private_route_allocated(some_route_id(3), blob);
  ::testing::internal::CaptureStderr();
  rt.block_on(restored_identity_publish_task(state, routed));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  // Signed in with a key pair and held off by the throttle: the sign-in's
  // task publishes nothing; the new route's task clears the throttle and
  // gets as far as the presence read.
  state->context.set(keyed_context(7));
  const auto marker = MonotonicInstant(std::chrono::nanoseconds(lumerk::clock_source().steady_ns()));
  state->publication_marker.set(marker);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(rt.block_on(publish_identity_task(state, blob, service)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(state->publication_marker.get(), marker);
  ::testing::internal::CaptureStderr();
  rt.block_on(register_rendezvous_task(state, blob, service));
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[Secure] DHT rendezvous registration pending: Could not read local presence: ", 0), 0u) << line;
  ASSERT_TRUE(state->publication_marker.get());
  EXPECT_GE(*state->publication_marker.get(), marker);
  routed.node->set(std::nullopt);
}

// A route allocated while the start-up activation still reads the keyring
// is registered once that has settled, under the identity it activated.
TEST(PublicationTasks, ARouteWaitsForTheStartUpActivation) {
  lumerk::Runtime rt{1};
  lumerk::testing::TempDir dir;
  auto state = bare_state(dir);
  const NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  std::function<void()> job = start_up_activation_job(state);
  std::atomic<bool> done{false};
  ::testing::internal::CaptureStderr();
  std::thread registering([&] {
    rt.block_on(register_rendezvous_task(state, Bytes{1, 2, 3}, service));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the route was registered before the start-up activation settled";
  // What the activation installs, then its end.
  state->context.set(keyed_context(7));
  job();
  registering.join();
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("[Secure] DHT rendezvous registration pending: Could not read local presence: ", 0), 0u) << line;
}

// A user who imports an invite before this device has published its own
// records: the request names the own directory, so it cannot be built and
// waits, due. The publication that follows (of a new route, of the sign-in)
// sends it at once, without a heartbeat; the peer takes it as a pending
// request.
TEST(PublicationTasksOnSim, ARequestMadeBeforeTheOwnRecordsGoesAfterThem) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  using nlohmann::json;
  DeviceWorld w(DeviceWorldOptions{43, 3, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.start_device(i));
  std::vector<Bytes> blobs;
  for (std::size_t i = 0; i < w.device_count(); ++i) {
    std::optional<Bytes> blob = w.wait_for_route(i);
    ASSERT_TRUE(blob) << i << w.readiness_text();
    blobs.push_back(*blob);
  }
  const auto call = [&w](std::size_t i, std::string action, json body) {
    auto answer = w.run(
        desktop_api(w.device(i).state, w.device(i).service, std::move(action), "POST", std::move(body), std::nullopt));
    return answer ? json::parse(*answer) : json{{"error", answer.error()}};
  };
  const std::size_t bob = 2;
  ASSERT_TRUE(sign_up_local_identity(*w.device(bob).state, "Bob"));
  auto published = w.run(publish_identity_directory(blobs[bob], w.device(bob).state, w.device(bob).service));
  ASSERT_TRUE(published) << published.error();
  const json invite = call(bob, "contact_invite", json::object());
  ASSERT_TRUE(invite.contains("invite")) << invite;

  using Task = lumerk::Awaitable<void> (*)(std::shared_ptr<MessengerServiceState>, Bytes, NetworkService);
  struct Case {
    const char* name;
    std::size_t device;
    Task publish;
  };
  const std::vector<Case> cases = {
      {"a new route", 0,
       [](std::shared_ptr<MessengerServiceState> state, Bytes blob, NetworkService service) {
         return register_rendezvous_task(std::move(state), std::move(blob), std::move(service));
       }},
      {"the sign-in", 1, [](std::shared_ptr<MessengerServiceState> state, Bytes blob, NetworkService service) {
         return sign_in_publication_task(std::move(state), std::move(blob), std::move(service));
       }}};
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& d = w.device(c.device);
    const std::string name = std::string("User") + char('A' + c.device);
    ASSERT_TRUE(sign_up_local_identity(*d.state, name));
    const json imported = call(c.device, "import_contact", json{{"invite", invite.at("invite")}});
    EXPECT_EQ(imported.value("pending", false), true) << imported;
    EXPECT_EQ(imported.value("sent", true), false) << imported;

    w.run(c.publish(d.state, blobs[c.device], d.service));
    ASSERT_TRUE(w.cores().run_until([&] { return w.device(bob).seen->incoming_copies().size() > seen; }, 20'000))
        << "the request did not reach Bob";
    const auto incoming = w.device(bob).seen->incoming_copies();
    for (; seen < incoming.size(); ++seen) (void)dispatch_incoming_app_message(*w.device(bob).state, incoming[seen]);
    auto listed = pending_contact_list(*w.device(bob).state);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(listed->find("\"username\":\"" + name + "\""), std::string::npos) << *listed;
  }
}

// Quit before the node was attached exits at once; a second quit at the
// same time does nothing more.
TEST(Quit, WithoutANodeExitsAtOnceAndOnlyOnce) {
  lumerk::Runtime rt{1};
  lumerk::testing::TempDir dir;
  auto state = bare_state(dir);
  auto seen = std::make_shared<Statuses>();
  const NetworkService service = recorded_service(seen);
  auto exits = std::make_shared<Exits>();
  rt.block_on([&]() -> lumerk::Awaitable<void> {
    auto quitting = lumerk::spawn("quit", quit_app(exit_recorder(exits), state, service));
    auto again = lumerk::spawn("quit again", quit_app(exit_recorder(exits), state, service));
    co_await quitting.join();
    co_await again.join();
    co_await lumerk::sleep(100);
  }());
  EXPECT_EQ(exits->copy(), std::vector<int>{0});
  EXPECT_EQ(seen->texts, std::vector<std::string>{kStopping});
  EXPECT_TRUE(service.stopping->load());
}

// Publication runs of every task overlapping one another and a quit on
// four threads (every run past the throttle fails without a node): one
// exit, and every run ends.
TEST(Quit, OverlapsPublicationRuns) {
  lumerk::Runtime rt{4};
  lumerk::testing::TempDir dir;
  auto state = bare_state(dir);
  state->context.set(keyed_context(8));
  {
    auto connection = open_local_database(state->database_path).value();
    ASSERT_TRUE(execute_cached(
        *connection, "INSERT INTO local_identities(user_id,username,created_at,updated_at) VALUES(8,'Robin','t','t')",
        {}));
  }
  const NetworkService service = make_network_service(nullptr, nullptr, nullptr);
  auto exits = std::make_shared<Exits>();
  ::testing::internal::CaptureStderr();
  rt.block_on([&]() -> lumerk::Awaitable<void> {
    std::vector<lumerk::MustJoinHandle<void>> tasks;
    for (int k = 0; k < 6; ++k) {
      tasks.push_back(lumerk::spawn("route", register_rendezvous_task(state, Bytes{uint8_t(k + 1)}, service)));
      tasks.push_back(lumerk::spawn("sign-in", sign_in_publication_task(state, service.current_route_blob(), service)));
      tasks.push_back(lumerk::spawn("restored", restored_identity_publish_task(state, service)));
      if (k == 2) tasks.push_back(lumerk::spawn("quit", quit_app(exit_recorder(exits), state, service)));
    }
    for (auto& task : tasks) co_await task.join();
    co_await lumerk::sleep(200);
  }());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exits->copy(), std::vector<int>{0});
  EXPECT_TRUE(state->publication_marker.get());
}

// Quit on whole devices: with nobody signed in, without a key pair, without
// vault entries, with both entries, cut off from the network, and with a
// release and a detach that fail (an id the node never allocated, a node
// detached before). Each ends with the status, its node detached and shut
// down and exit code 0; only the one with both entries (and a network)
// leaves an offline record, which another device reads.
TEST(QuitOnSim, OfflineRecordOrNoneThenShutDown) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w(DeviceWorldOptions{21, 7, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.wait_for_route(i)) << i << w.readiness_text();

  enum Kind { kNobody, kNoKeyPair, kNoEntries, kBothEntries, kCutOff, kFailingSteps };
  struct Case {
    const char* name;
    Kind kind;
    std::size_t device;
  };
  const std::vector<Case> cases = {{"nobody signed in", kNobody, 0},
                                   {"no key pair", kNoKeyPair, 1},
                                   {"no vault entries", kNoEntries, 2},
                                   {"both entries", kBothEntries, 3},
                                   {"cut off", kCutOff, 4},
                                   {"failing release and detach", kFailingSteps, 5}};
  const std::size_t reader = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& d = w.device(c.device);
    MessengerServiceState& state = *d.state;
    if (c.kind != kNobody) ASSERT_TRUE(sign_up_local_identity(state, std::string("User") + char('A' + c.device)));
    if (c.kind == kBothEntries || c.kind == kCutOff || c.kind == kNoKeyPair) {
      auto published = w.run(publish_identity_directory(d.service.current_route_blob(), d.state, d.service));
      ASSERT_TRUE(published) << published.error();
    }
    if (c.kind == kNoKeyPair) {
      SecureContext keyless = *state.context.get();
      keyless.identity_keypair.reset();
      state.context.set(keyless);
    }
    const std::optional<SecureContext> context = state.context.get();
    if (c.kind == kCutOff) w.cut_off_device(c.device);
    std::optional<lumerk::RouteId> route_id;
    d.service.node->with([&](std::optional<NodeHandle>& node) { route_id = node->route_id; });
    ASSERT_TRUE(route_id);
    // (The core's parts are reached before it shuts down.)
    const auto store = d.core->routing_table()->route_spec_store();
    const auto attachment = d.core->attachment_manager();
    ASSERT_TRUE(store->allocated_route_info(*route_id));
    const lumerk::LumerkAPI api = d.service.network_ready_check().value();
    if (c.kind == kFailingSteps) {
      d.service.node->with([&](std::optional<NodeHandle>& node) { node->route_id = some_route_id(9); });
      ASSERT_TRUE(w.cores().detach(*d.core));
    }
    const NetworkMetrics before = d.service.network_metrics_snapshot();

    auto exits = std::make_shared<Exits>();
    ::testing::internal::CaptureStderr();
    w.run(quit_app(exit_recorder(exits), d.state, d.service));
    const bool exited = w.cores().run_until([&] { return !exits->copy().empty(); }, 30'000, 100);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exits->copy(), std::vector<int>{0});
    if (c.kind == kFailingSteps) {
      EXPECT_NE(lines.find("[Lumerk] release_private_route failed during shutdown: "), std::string::npos) << lines;
      EXPECT_NE(lines.find("[Lumerk] detach during shutdown: "), std::string::npos) << lines;
    } else if (c.kind == kCutOff) {
      // Cut off, the node may find its route dead and drop it before the
      // quit comes: the release then fails with its line, and the shut-down
      // goes on all the same.
      EXPECT_EQ(lines.find("[Lumerk] detach during shutdown: "), std::string::npos) << lines;
      EXPECT_EQ(store->allocated_route_info(*route_id), nullptr);
    } else {
      EXPECT_EQ(lines.find("during shutdown"), std::string::npos) << lines;
      EXPECT_EQ(store->allocated_route_info(*route_id), nullptr);
    }
    EXPECT_EQ(d.seen->status_copies().back(), kStopping);
    EXPECT_EQ(attachment->attachment_state(), lumerk::AttachmentState::Detached);
    EXPECT_TRUE(api.is_shutdown());
    EXPECT_FALSE(d.service.network_ready_check());

    const NetworkMetrics after = d.service.network_metrics_snapshot();
    if (c.kind == kBothEntries) {
      EXPECT_EQ(after.dht_writes, before.dht_writes + 1);
      auto read = w.run(w.device(reader).service.read_dht_record_value(*context->rendezvous_record_key));
      ASSERT_TRUE(read) << read.error();
      const RendezvousRecord offline = parse_rendezvous_record(read->data).value();
      EXPECT_EQ(offline.status, "offline");
      EXPECT_EQ(offline.route_blob, "");
      EXPECT_EQ(offline.away_message, "");
      EXPECT_EQ(offline.idle_since, "");
      EXPECT_EQ(offline.app_version, "1.0.9");
      EXPECT_EQ(offline.device_id, context->device_id);
      EXPECT_EQ(offline.identity_directory_record_key, *context->identity_record_key);
      const auto updated = parse_rfc3339(offline.updated_at).value();
      const auto expires = parse_rfc3339(offline.expires_at).value();
      EXPECT_GE(expires.seconds - updated.seconds, 180);
      EXPECT_LE(expires.seconds - updated.seconds, 181);
    } else if (c.kind == kCutOff) {
      // The publication failed without a trace.
      EXPECT_EQ(after.dht_writes, before.dht_writes);
      EXPECT_EQ(lines.find("[Secure]"), std::string::npos) << lines;
    } else {
      // No publication was tried.
      EXPECT_EQ(after.dht_writes, before.dht_writes);
      EXPECT_EQ(after.dht_failures, before.dht_failures);
    }
    if (context) {
      // The vault entries are as they were.
      EXPECT_EQ(read_rendezvous_record_key(state, context->user_id, context->device_id).value(),
                context->rendezvous_record_key);
      EXPECT_EQ(rendezvous_owner_entry(state, context->user_id, context->device_id).value(),
                context->rendezvous_owner_keypair);
    }
  }
}

}  // namespace
}  // namespace messenger::testing
