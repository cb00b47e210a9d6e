// The network callbacks: a new route published only once the slot holds
// the service (read back by another device on the simulated network).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/spawn.h"
#include "src/lib/setup/network_callbacks.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/formats/rendezvous_record.h"

namespace tarnwick_app {
namespace {

using lumerk::testing::PrivateSecretService;

TEST(RouteRegistrationOnSim, PublishesOnlyOnceTheSlotHoldsTheService) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  messenger::testing::DeviceWorld w(messenger::testing::DeviceWorldOptions{44, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.wait_for_route(i)) << i << w.readiness_text();
  messenger::testing::Device& d = w.device(0);
  ASSERT_TRUE(messenger::sign_up_local_identity(*d.state, "Router"));

  struct Spawned {
    std::mutex mutex;
    int started = 0;
    int finished = 0;
  };
  auto spawned = std::make_shared<Spawned>();
  auto counted = [](std::shared_ptr<Spawned> s, lumerk::Awaitable<void> task) -> lumerk::Awaitable<void> {
    co_await std::move(task);
    std::lock_guard lock(s->mutex);
    ++s->finished;
  };
  auto runtime = w.cores().runtime().executor();
  auto spawn = [spawned, counted, runtime](std::string_view name, lumerk::Awaitable<void> task) {
    {
      std::lock_guard lock(spawned->mutex);
      ++spawned->started;
    }
    lumerk::spawn_unjoined_on(runtime, name, counted(spawned, std::move(task)));
  };
  auto finished = [&] {
    std::lock_guard lock(spawned->mutex);
    return spawned->finished;
  };

  NetworkServiceSlot slot = make_network_service_slot();
  auto callback = route_registration_callback(d.state, slot, spawn);
  const uint64_t writes_before = d.service.network_metrics_snapshot().dht_writes;
  (*callback)(d.service.current_route_blob().value());
  w.cores().run_until([] { return false; }, 2'000, 100);
  EXPECT_EQ(spawned->started, 0);
  EXPECT_EQ(d.service.network_metrics_snapshot().dht_writes, writes_before);
  ASSERT_TRUE(d.state->context.get());
  EXPECT_FALSE(d.state->context.get()->rendezvous_record_key);

  slot->set(d.service);
  (*callback)(d.service.current_route_blob().value());
  ASSERT_TRUE(w.cores().run_until([&] { return finished() == 1; }, 60'000, 100));
  const auto context = d.state->context.get();
  ASSERT_TRUE(context && context->rendezvous_record_key);
  auto read = w.run(w.device(1).service.read_dht_record_value(*context->rendezvous_record_key));
  ASSERT_TRUE(read) << read.error();
  const messenger::RendezvousRecord record = messenger::parse_rendezvous_record(read->data).value();
  EXPECT_EQ(record.device_id, context->device_id);
  EXPECT_EQ(record.status, "online");
  EXPECT_FALSE(record.route_blob.empty());
}

}  // namespace
}  // namespace tarnwick_app
