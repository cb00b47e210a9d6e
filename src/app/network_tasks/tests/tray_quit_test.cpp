// The tray's Quit on a signed-in device of the simulated network: chosen
// twice from the menu handler, it announces the device as offline in its
// rendezvous record (which the other device reads) and asks for one exit,
// with code 0; the buddy list is neither shown nor hidden on the way. And
// the status line's change notice, which tells the buddy list to poll.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "src/app/start/tray_menu.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/rendezvous_record.h"

namespace messenger::testing {
namespace {

using lumerk::testing::PrivateSecretService;

// Every text goes on; only a text unlike the one before it is noticed, as
// the supervision reports the same status on each pass.
TEST(StatusLine, ChangeNoticeOnlyForAChangedText) {
  std::vector<std::string> shown;
  std::vector<std::size_t> noticed;  // how many texts had been shown at each notice
  const StatusTextCallback status = tarnwick_app::with_change_notice(
      std::make_shared<const std::function<void(std::string)>>([&](std::string text) { shown.push_back(text); }),
      [&] { noticed.push_back(shown.size()); });
  for (const char* text : {"Lumerk: starting\u2026", "Lumerk: attaching\u2026", "Lumerk: attaching\u2026",
                           "Lumerk: READY \u2022 private route active", "Lumerk: READY \u2022 private route active",
                           "Lumerk: attaching\u2026"})
    (*status)(text);
  EXPECT_EQ(shown.size(), 6u);
  EXPECT_EQ(noticed, (std::vector<std::size_t>{1, 2, 4, 6}));
}

TEST(TrayQuitOnSim, SignedInDeviceGoesOfflineAndExitsOnceWith0) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  DeviceWorld w(DeviceWorldOptions{33, 2, 6});
  ASSERT_TRUE(w.start_public_cores());
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.start_device(i));
  for (std::size_t i = 0; i < w.device_count(); ++i) ASSERT_TRUE(w.wait_for_route(i)) << i << w.readiness_text();

  Device& d = w.device(0);
  ASSERT_TRUE(sign_up_local_identity(*d.state, "Quitter"));
  auto published = w.run(publish_identity_directory(d.service.current_route_blob(), d.state, d.service));
  ASSERT_TRUE(published) << published.error();
  const std::optional<SecureContext> context = d.state->context.get();
  ASSERT_TRUE(context && context->rendezvous_record_key);

  struct Recorded {
    std::mutex mutex;
    std::vector<int> exits;
    int window_calls = 0;
  };
  auto recorded = std::make_shared<Recorded>();
  tarnwick_app::ManagedState managed;
  managed.manage(std::make_shared<tarnwick_app::AppState>(tarnwick_app::AppState{d.state, d.service}));
  tarnwick_app::TrayActions actions{[recorded] { ++recorded->window_calls; }, [recorded] { ++recorded->window_calls; },
                                    w.cores().runtime().executor(), &managed,
                                    [recorded](int code) {
                                      std::lock_guard lock(recorded->mutex);
                                      recorded->exits.push_back(code);
                                    }};
  auto exits = [&] {
    std::lock_guard lock(recorded->mutex);
    return recorded->exits;
  };
  // The tray's handler runs on the shell's main thread, not the runtime's.
  tarnwick_app::handle_tray_menu(actions, "quit");
  tarnwick_app::handle_tray_menu(actions, "quit");
  ASSERT_TRUE(w.cores().run_until([&] { return !exits().empty(); }, 30'000, 100));
  w.cores().run_until([] { return false; }, 2'000, 100);
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(recorded->window_calls, 0);
  EXPECT_FALSE(d.service.network_ready_check());
  EXPECT_EQ(d.service.network_metrics_snapshot().status, "Lumerk: stopping\u2026");

  auto read = w.run(w.device(1).service.read_dht_record_value(*context->rendezvous_record_key));
  ASSERT_TRUE(read) << read.error();
  const RendezvousRecord offline = parse_rendezvous_record(read->data).value();
  EXPECT_EQ(offline.status, "offline");
  EXPECT_EQ(offline.device_id, context->device_id);
}

}  // namespace
}  // namespace messenger::testing
