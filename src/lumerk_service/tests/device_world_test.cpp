// The network service over whole cores on the simulated network, and the
// devices' vault scopes in one keyring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credential_store/secure.h"
#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/lumerk_api/api/routing_context.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/vault_entries.h"

namespace messenger::testing {
namespace {

using lumerk::LumerkAPI;
using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;

lumerk::APIResult<lumerk::LumerkState> state_of(DeviceWorld& w, const LumerkAPI& api) {
  return w.run(api.get_state());
}

bool ready_of(DeviceWorld& w, const LumerkAPI& api) {
  auto state = state_of(w, api);
  EXPECT_TRUE(state) << state.error().to_string();
  return state && state->attachment.public_internet_ready;
}

// Two devices on six public cores: node state and readiness through the
// API, one app message from device 0's core to device 1's service over
// device 1's private route, then device 0's shut-down.
TEST(DeviceWorldOnSim, NodeStateAppMessageAndShutdown) {
  DeviceWorld w;
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(w.start_device(0, /*alone=*/true));
  Device& a = w.device(0);
  Device& b = w.device(1);
  const LumerkAPI api_a = a.service.network_ready_check().value();

  // Alone, the attached node is not ready for the public internet. (Left
  // alone longer, it would need a bootstrap, which the world has none of.)
  EXPECT_FALSE(ready_of(w, api_a));
  w.cores().run_for(2'000);
  EXPECT_FALSE(ready_of(w, api_a));

  w.introduce_device(0);
  ASSERT_TRUE(w.start_device(1));
  ASSERT_TRUE(w.settle()) << "the devices never reached public-internet readiness:" << w.readiness_text();
  for (Device* d : {&a, &b}) {
    auto state = state_of(w, d->service.network_ready_check().value());
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_TRUE(state->attachment.public_internet_ready) << d->name;
    EXPECT_TRUE(state->network.started) << d->name;
    EXPECT_FALSE(state->network.node_ids.empty()) << d->name;
    EXPECT_EQ(state->config.config.program_name, "tarnwick_messenger");
    EXPECT_EQ(state->config.config.namespace_, d->name);
    EXPECT_EQ(state->config.config.table_store.directory, (d->folder / "core" / "table_store").string());
  }

  // Device 1's route, as its start-up path records it.
  const std::optional<Bytes> blob = w.allocate_route(1);
  ASSERT_TRUE(blob);
  EXPECT_EQ(b.service.current_route_blob(), blob);
  EXPECT_EQ(b.seen->route_copies(), std::vector<Bytes>{*blob});
  EXPECT_TRUE(b.service.network_metrics_snapshot().private_route_active);

  // Device 0's core sends one app message to it (again after ten seconds
  // while none arrived: an app message is a statement).
  const lumerk::RouteId target = api_a.import_remote_private_route(*blob).value();
  const lumerk::RoutingContext context = api_a.routing_context().value();
  const Bytes message = {'h', 'e', 'l', 'l', 'o', 0, 0xff};
  bool arrived = false;
  for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
    const lumerk::APIResult<void> sent = w.run(context.app_message(lumerk::Target{target}, message));
    EXPECT_TRUE(sent) << sent.error().to_string();
    arrived = w.cores().run_until([&] { return b.service.network_metrics_snapshot().rx_app_messages > 0; }, 10'000);
  }
  ASSERT_TRUE(arrived) << "device 1's service got no app message";
  const NetworkMetrics m = b.service.network_metrics_snapshot();
  EXPECT_EQ(m.last_rx_bytes, message.size());
  EXPECT_EQ(m.last_rx_payload_sha256->size(), 64u);
  EXPECT_EQ(m.last_rx_at->size(), 24u);
  const std::vector<Bytes> incoming = b.seen->incoming_copies();
  ASSERT_FALSE(incoming.empty());
  EXPECT_EQ(incoming.front(), message);
  EXPECT_EQ(m.rx_app_messages, incoming.size());
  EXPECT_EQ(a.service.network_metrics_snapshot().rx_app_messages, 0u);

  // Device 0 stops: the handle is taken out and shut down; every copy sees
  // it.
  std::optional<NodeHandle> taken;
  a.service.node->with([&](std::optional<NodeHandle>& node) { taken.swap(node); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(a.service.network_ready_check().error(), "Lumerk is not ready.");
  EXPECT_FALSE(api_a.is_shutdown());
  w.run(std::move(taken->api).shutdown());
  EXPECT_TRUE(api_a.is_shutdown());
  auto after = state_of(w, api_a);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().variant(), lumerk::LumerkAPIError::Variant::NotInitialized);
  EXPECT_FALSE(b.service.network_ready_check().value().is_shutdown());
}

// Two devices of one user in one keyring: each device's service state
// names its own vault application, so their device ids and their entries
// of the same service and account stay apart.
TEST(DeviceWorldVault, TwoDevicesOfOneUserKeepTheirOwnEntries) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w;
  MessengerServiceState& one = *w.device(0).state;
  MessengerServiceState& two = *w.device(1).state;
  ASSERT_NE(one.vault_application, two.vault_application);

  auto signed_up = sign_up_local_identity(one, "Robin");
  ASSERT_TRUE(signed_up) << signed_up.error();
  const SecureContext first = *one.context.get();
  // The same identity on the second device: its key in that device's scope.
  std::array<uint8_t, 32> secret{};
  {
    auto stored = read_identity_key(one, first.user_id);
    ASSERT_TRUE(stored && *stored);
    std::copy((*stored)->begin(), (*stored)->end(), secret.begin());
  }
  ASSERT_TRUE(write_identity_key(two, first.user_id, secret));
  auto loaded = load_identity_key(two, LocalIdentity{"Robin", "online", "", "{}", first.user_id});
  ASSERT_TRUE(loaded) << loaded.error();
  const SecureContext second = *two.context.get();
  EXPECT_EQ(second.user_id, first.user_id);
  EXPECT_EQ(second.identity_keypair->public_key, first.identity_keypair->public_key);
  EXPECT_NE(second.device_id, first.device_id);

  // Each device's rendezvous entry, and an identity entry written on one.
  ASSERT_TRUE(vault_write_entry(one.vault_application, kRendezvousRecordService,
                                device_account(first.user_id, first.device_id), "record one"));
  ASSERT_TRUE(vault_write_entry(two.vault_application, kRendezvousRecordService,
                                device_account(first.user_id, second.device_id), "record two"));
  ASSERT_TRUE(write_identity_record_key(one, first.user_id, "directory one"));
  EXPECT_EQ(read_rendezvous_record_key(one, first.user_id, first.device_id).value(), "record one");
  EXPECT_EQ(read_rendezvous_record_key(two, first.user_id, second.device_id).value(), "record two");
  EXPECT_EQ(read_rendezvous_record_key(two, first.user_id, first.device_id).value(), std::nullopt);
  EXPECT_EQ(read_identity_record_key(one, first.user_id).value(), "directory one");
  EXPECT_EQ(read_identity_record_key(two, first.user_id).value(), std::nullopt);

  // Signed in again, each device reads its own.
  ASSERT_TRUE(load_identity_key(one, LocalIdentity{"Robin", "online", "", "{}", first.user_id}));
  ASSERT_TRUE(load_identity_key(two, LocalIdentity{"Robin", "online", "", "{}", first.user_id}));
  EXPECT_EQ(one.context.get()->device_id, first.device_id);
  EXPECT_EQ(two.context.get()->device_id, second.device_id);
  EXPECT_EQ(one.context.get()->rendezvous_record_key, "record one");
  EXPECT_EQ(two.context.get()->rendezvous_record_key, "record two");
  EXPECT_EQ(two.context.get()->identity_record_key, std::nullopt);
  // And the product's own application holds nothing of theirs.
  EXPECT_FALSE(lumerk::SecureKeyring(std::string(kVaultApplication)).get_value(kDeviceIdService, kDeviceIdAccount));
}

}  // namespace
}  // namespace messenger::testing
