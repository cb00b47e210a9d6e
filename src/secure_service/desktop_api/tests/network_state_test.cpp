// The network's one state, on a whole device of the simulated network: its
// node cut off (it knows no other host, as when no bootstrap node answers),
// then let through (it meets the public cores), then stopped. At each state the four places that show it are
// read at once: the tray's first line (the status text the shell is
// handed), the buddy list's footer line and the Security pane's "Lumerk
// state" (both from the session answer's network object; the diagnostics'
// status too), and the Security pane's invite box (the contact_invite
// answer or its reason). Each row of the table must hold in all four.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "credential_store/testing/private_secret_service.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/desktop_api/desktop_api.h"

namespace messenger::network_state_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;

std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }

// The four places, read at once.
struct Reading {
  std::string tray;
  std::optional<std::string> footer;
  std::string security;
  std::string diagnostics;
  std::string invite_box;
};

std::ostream& operator<<(std::ostream& out, const Reading& r) {
  return out << "tray " << r.tray << " | footer " << r.footer.value_or("(secure label)") << " | security " << r.security
             << " | diagnostics " << r.diagnostics << " | invite box " << r.invite_box;
}

constexpr const char* kNotPublished = "Lumerk identity directory is not published yet. ";

class NetworkStateOnSim : public ::testing::Test {
 protected:
  std::string call(std::string action) {
    testing::Device& d = w.device(0);
    return text_of(w.run(desktop_api(d.state, d.service, std::move(action), "GET", json::object(), std::nullopt)));
  }

  Reading read_once() {
    Reading r;
    const auto statuses = w.device(0).seen->status_copies();
    r.tray = statuses.empty() ? std::string() : statuses.back();
    const json network = json::parse(call("session")).at("network");
    if (!network.at("line").is_null()) r.footer = network.at("line").get<std::string>();
    r.security = network.at("status").get<std::string>();
    r.diagnostics = network_status_json(w.device(0).service.network_metrics_snapshot()).at("status");
    const std::string invite = call("contact_invite");
    r.invite_box = invite.starts_with("error: ") ? invite.substr(7)
                                                 : json::parse(invite).at("invite").get<std::string>();
    return r;
  }

  // A reading during which the tray's line did not change (each read runs
  // a moment of simulated time; the network task's passes are seconds
  // apart).
  Reading read() {
    for (int tries = 0;; ++tries) {
      const std::size_t before = w.device(0).seen->status_copies().size();
      Reading r = read_once();
      if (w.device(0).seen->status_copies().size() == before || tries == 5) return r;
    }
  }

  NetworkPhase phase() { return w.device(0).service.network_state().phase; }

  void expect_row(const char* what, const Reading& got, const std::string& tray,
                  const std::optional<std::string>& footer, const std::string& invite_box) {
    EXPECT_EQ(got.tray, tray) << what << ": " << got;
    EXPECT_EQ(got.footer, footer) << what << ": " << got;
    EXPECT_EQ(got.security, tray) << what << ": " << got;
    EXPECT_EQ(got.diagnostics, tray) << what << ": " << got;
    EXPECT_EQ(got.invite_box, invite_box) << what << ": " << got;
  }

  // The node calls the network unreachable after five seconds instead of a
  // minute: alone longer than ten, a core waits for a bootstrap, which the
  // simulated network has none of.
  DeviceWorld w{DeviceWorldOptions{83, 1, 6, {}, std::chrono::seconds(5)}};
};

TEST_F(NetworkStateOnSim, OneStateInTheTrayTheFooterTheSecurityPaneAndTheInviteBox) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  ASSERT_TRUE(w.start_public_cores());
  ASSERT_TRUE(sign_up_local_identity(*w.device(0).state, "Alice"));
  // Cut off: the node knows no other host (no bootstrap node answers).
  ASSERT_TRUE(w.start_device(0, /*alone=*/true));
  EXPECT_EQ(w.device(0).seen->status_copies().front(), "Lumerk: starting\u2026");

  // Looking for the network, then, after a while, unreachable.
  ASSERT_TRUE(w.cores().run_until(
      [&] { return w.device(0).seen->status_copies().back() == "Lumerk: attached \u2022 discovering network\u2026"; },
      5'000, 100));
  expect_row("connecting", read(), "Lumerk: attached \u2022 discovering network\u2026",
             std::string("Connecting to Lumerk\u2026"),
             std::string(kNotPublished) + "Lumerk is connecting to the network; the invite appears here once it is "
                                          "ready.");
  ASSERT_TRUE(w.cores().run_until([&] { return phase() == NetworkPhase::unreachable; }, 10'000, 100));
  expect_row("unreachable", read(), "Lumerk unreachable: no bootstrap node answered",
             std::string("Lumerk unreachable: no bootstrap node answered"),
             std::string(kNotPublished) + "Lumerk unreachable: no bootstrap node answered. The invite appears here "
                                          "once Lumerk reaches the network.");

  // Let through: it meets the public cores; the private route, then the
  // published invite.
  w.introduce_device(0);
  ASSERT_TRUE(w.cores().run_until([&] { return phase() == NetworkPhase::ready; }, 240'000)) << w.readiness_text();
  expect_row("private route active", read(), "Lumerk: READY \u2022 private route active", std::nullopt,
             std::string(kNotPublished) + "Lumerk is ready and publishing it; the invite appears here in a moment.");
  ASSERT_TRUE(w.run(
      publish_identity_directory(w.device(0).service.current_route_blob(), w.device(0).state, w.device(0).service)));
  const Reading published = read();
  ASSERT_TRUE(published.invite_box.starts_with("tkm:")) << published;
  expect_row("published", published, "Lumerk: READY \u2022 private route active", std::nullopt, published.invite_box);

  // Stopped: every place says so.
  ASSERT_TRUE(w.stop_device(0));
  expect_row("stopping", read(), "Lumerk: stopping\u2026", std::string("Lumerk: stopping\u2026"), published.invite_box);
}

}  // namespace
}  // namespace messenger::network_state_tests
