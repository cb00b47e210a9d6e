// The publication of this device's rendezvous record and its identity's
// directory, between whole devices on the simulated network: the first run
// of a new identity, the throttle, the second device of the same user, and
// the stored directory's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_tools/clock_source.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/lumerk_service/testing/paired_identity.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/presence/presence.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/identity_directory.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"

namespace messenger::testing {
namespace {

using lumerk::testing::PrivateSecretService;
using Bytes = std::vector<uint8_t>;
using Outcome = lumerk::Result<void, std::string>;

constexpr const char* kMismatch = "Stored Lumerk identity directory does not match this cryptographic identity.";
constexpr const char* kIncomplete = "Protected identity-directory credentials are incomplete on this device.";

MonotonicInstant monotonic_now() {
  return MonotonicInstant(std::chrono::nanoseconds(lumerk::clock_source().steady_ns()));
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string text_of(const std::optional<std::string>& value) { return value.value_or("<none>"); }

class PublicationOnSim : public ::testing::Test {
 protected:
  // Two devices with routes; device 0 signed up as "Robin".
  void start() {
    ASSERT_TRUE(w.start_public_cores());
    ASSERT_TRUE(w.start_device(0));
    ASSERT_TRUE(w.start_device(1));
    blob0 = w.wait_for_route(0);
    blob1 = w.wait_for_route(1);
    ASSERT_TRUE(blob0 && blob1) << "no route:" << w.readiness_text();
    auto signed_up = sign_up_local_identity(state(0), "Robin");
    ASSERT_TRUE(signed_up) << signed_up.error();
  }

  MessengerServiceState& state(std::size_t i) { return *w.device(i).state; }
  NetworkService& service(std::size_t i) { return w.device(i).service; }
  SecureContext context(std::size_t i) { return *state(i).context.get(); }
  uint64_t writes(std::size_t i) { return service(i).network_metrics_snapshot().dht_writes; }

  Outcome publish(std::size_t i, std::optional<Bytes> blob) {
    lumerk::Result<void, NetworkError> published =
        w.run(publish_identity_directory(std::move(blob), w.device(i).state, service(i)));
    if (!published) return lumerk::err(std::move(published.error().text));
    return {};
  }
  // Lets the next run of device `i` past the throttle.
  void clear_throttle(std::size_t i) { state(i).publication_marker.set(std::nullopt); }

  // Subkey 0 of a record as another device reads it.
  template <class T, class Parse>
  T read_as(std::size_t reader, const std::string& key, Parse parse) {
    auto read = w.run(service(reader).read_dht_record_value(key));
    EXPECT_TRUE(read) << read.error();
    if (!read) return T{};
    auto parsed = parse(read->data);
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : T{};
  }
  RendezvousRecord rendezvous_as(std::size_t reader, const std::string& key) {
    return read_as<RendezvousRecord>(reader, key, [](const Bytes& b) { return parse_rendezvous_record(b); });
  }
  IdentityDirectory directory_as(std::size_t reader, const std::string& key) {
    return read_as<IdentityDirectory>(reader, key, [](const Bytes& b) { return parse_identity_directory(b); });
  }

  // Writes `directory` into the identity's directory record with the
  // context's credentials of device `i`.
  void overwrite_directory(std::size_t i, const IdentityDirectory& directory) {
    const SecureContext c = context(i);
    auto written = w.run(service(i).publish_own_dht_record(bytes_of(serialize_identity_directory(directory).value()),
                                                           c.identity_record_key, c.identity_owner_keypair));
    ASSERT_TRUE(written) << written.error();
  }

  DeviceWorld w{DeviceWorldOptions{11, 2, 6}};
  std::optional<Bytes> blob0, blob1;
};

TEST_F(PublicationOnSim, FirstRunThrottleAndASecondDevice) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  MessengerServiceState& one = state(0);

  // Nothing to publish: no blob, an empty blob, a context without key pair.
  {
    SecureContext keyless = context(0);
    for (const std::optional<Bytes>& blob : {std::optional<Bytes>(), std::optional<Bytes>(Bytes{})}) {
      auto run = publish(0, blob);
      ASSERT_TRUE(run) << run.error();
    }
    const SecureContext full = context(0);
    keyless.identity_keypair.reset();
    one.context.set(keyless);
    auto run = publish(0, blob0);
    ASSERT_TRUE(run) << run.error();
    one.context.set(full);
    EXPECT_EQ(writes(0), 0u);
    EXPECT_FALSE(one.publication_marker.get());
    // Nobody signed in: the session's text.
    one.context.set(std::nullopt);
    auto nobody = publish(0, blob0);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), "Secure messaging is not initialized for this account.");
    one.context.set(full);
  }

  // The first run of the identity: rendezvous record, directory, the
  // rendezvous record again naming it; four vault entries, the context
  // holding them.
  auto first = publish(0, blob0);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(writes(0), 3u);
  const SecureContext after = context(0);
  ASSERT_TRUE(after.rendezvous_record_key && after.rendezvous_owner_keypair && after.identity_record_key &&
              after.identity_owner_keypair);
  EXPECT_EQ(read_rendezvous_record_key(one, after.user_id, after.device_id).value(), after.rendezvous_record_key);
  EXPECT_EQ(rendezvous_owner_entry(one, after.user_id, after.device_id).value(), after.rendezvous_owner_keypair);
  EXPECT_EQ(read_identity_record_key(one, after.user_id).value(), after.identity_record_key);
  EXPECT_EQ(read_identity_owner_key(one, after.user_id).value(), after.identity_owner_keypair);
  EXPECT_NE(*after.rendezvous_record_key, *after.identity_record_key);
  EXPECT_TRUE(one.last_rendezvous_published_at.get());
  const std::optional<std::string> registered = one.last_route_registered_at.get();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->size(), 20u);

  // The other device reads both.
  const std::string own_key = encode_base64(after.identity_keypair->public_key);
  const RendezvousRecord record = rendezvous_as(1, *after.rendezvous_record_key);
  EXPECT_EQ(record.v, 1);
  EXPECT_EQ(record.user_id, after.user_id);
  EXPECT_EQ(record.username, "Robin");
  EXPECT_EQ(record.device_id, after.device_id);
  EXPECT_EQ(record.device_name, device_name());
  EXPECT_EQ(record.encryption_public_key, own_key);
  EXPECT_EQ(record.identity_directory_record_key, *after.identity_record_key);
  EXPECT_EQ(record.route_blob, encode_base64(*blob0));
  EXPECT_EQ(record.app_version, "1.0.9");
  EXPECT_EQ(record.status, "online");
  EXPECT_EQ(record.idle_since, "");
  const auto updated = parse_rfc3339(record.updated_at);
  const auto expires = parse_rfc3339(record.expires_at);
  ASSERT_TRUE(updated && expires) << record.updated_at << " " << record.expires_at;
  EXPECT_GE(expires->seconds - updated->seconds, 180);
  EXPECT_LE(expires->seconds - updated->seconds, 181);
  const IdentityDirectory listed = directory_as(1, *after.identity_record_key);
  EXPECT_EQ(listed.kind, "identity_directory");
  EXPECT_EQ(listed.user_id, after.user_id);
  EXPECT_EQ(listed.encryption_public_key, own_key);
  EXPECT_EQ(listed.devices,
            (std::vector<IdentityDirectoryDevice>{{after.device_id, device_name(), *after.rendezvous_record_key}}));

  // The throttle: at once and 44 s after the passing run nothing is
  // published; at 45 s it is, with one rendezvous write since the stored
  // directory key is the one returned.
  auto again = publish(0, blob0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(writes(0), 3u);
  one.publication_marker.set(monotonic_now() - std::chrono::milliseconds(44'500));
  auto at_44 = publish(0, blob0);
  ASSERT_TRUE(at_44) << at_44.error();
  EXPECT_EQ(writes(0), 3u);
  one.publication_marker.set(monotonic_now() - std::chrono::seconds(45));
  auto at_45 = publish(0, blob0);
  ASSERT_TRUE(at_45) << at_45.error();
  EXPECT_EQ(writes(0), 5u);
  EXPECT_EQ(context(0).rendezvous_record_key, after.rendezvous_record_key);
  EXPECT_EQ(context(0).identity_record_key, after.identity_record_key);

  // A status change lets the next run through, with the new presence.
  ASSERT_TRUE(update_presence_status(one, "away", "back soon"));
  one.idle_since.set("2026-01-02T03:04:05Z");
  auto away = publish(0, blob0);
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(writes(0), 7u);
  const RendezvousRecord away_record = rendezvous_as(1, *after.rendezvous_record_key);
  EXPECT_EQ(away_record.status, "away");
  EXPECT_EQ(away_record.away_message, "back soon");
  EXPECT_EQ(away_record.idle_since, "2026-01-02T03:04:05Z");
  // So does a sign-out (and the sign-in after it).
  ASSERT_TRUE(sign_out_local_identity(one));
  ASSERT_TRUE(sign_in_local_identity(one, "Robin"));
  auto signed_in = publish(0, blob0);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(writes(0), 9u);

  // The second device of the user, with the directory's credentials as a
  // pairing leaves them: its run lists both devices sorted by device id,
  // and writes its rendezvous record once.
  pair_identity(one, state(1));
  if (HasFatalFailure()) return;
  auto second = publish(1, blob1);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(writes(1), 2u);
  const SecureContext two = context(1);
  ASSERT_TRUE(two.rendezvous_record_key);
  EXPECT_NE(two.rendezvous_record_key, after.rendezvous_record_key);
  EXPECT_EQ(two.identity_record_key, after.identity_record_key);
  std::vector<IdentityDirectoryDevice> both = {{after.device_id, device_name(), *after.rendezvous_record_key},
                                               {two.device_id, device_name(), *two.rendezvous_record_key}};
  std::sort(both.begin(), both.end(), [](const auto& a, const auto& b) { return a.device_id < b.device_id; });
  EXPECT_EQ(directory_as(0, *after.identity_record_key).devices, both);
  EXPECT_EQ(rendezvous_as(0, *two.rendezvous_record_key).identity_directory_record_key, *after.identity_record_key);

  // An entry of device 0 under an old record key is replaced, the others
  // are kept as they were.
  IdentityDirectory stale = directory_as(0, *after.identity_record_key);
  for (IdentityDirectoryDevice& d : stale.devices)
    if (d.device_id == after.device_id) d.record_key = "LMK0:old";
  stale.devices.push_back({"~other", "Laptop", "LMK0:other"});
  overwrite_directory(0, stale);
  if (HasFatalFailure()) return;
  clear_throttle(0);
  auto replaced = publish(0, blob0);
  ASSERT_TRUE(replaced) << replaced.error();
  std::vector<IdentityDirectoryDevice> expected = both;
  expected.push_back({"~other", "Laptop", "LMK0:other"});
  EXPECT_EQ(directory_as(1, *after.identity_record_key).devices, expected);
}

TEST_F(PublicationOnSim, StoredDirectoryFaults) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  start();
  if (HasFatalFailure()) return;
  MessengerServiceState& one = state(0);
  ASSERT_TRUE(publish(0, blob0));
  const SecureContext c = context(0);
  const uint64_t published = writes(0);

  // A directory of another key: the rendezvous record is published first,
  // then the run fails; the route's registration time stays.
  IdentityDirectory foreign = directory_as(1, *c.identity_record_key);
  foreign.encryption_public_key = encode_base64(crypto::Key{});
  overwrite_directory(0, foreign);
  if (HasFatalFailure()) return;
  const std::optional<std::string> registered = one.last_route_registered_at.get();
  one.last_rendezvous_published_at.set("before");
  clear_throttle(0);
  auto mismatch = publish(0, blob0);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), kMismatch);
  EXPECT_EQ(writes(0), published + 2);  // the foreign directory, the rendezvous record
  EXPECT_EQ(one.last_route_registered_at.get(), registered);
  EXPECT_NE(text_of(one.last_rendezvous_published_at.get()), "before");

  // Only one directory credential: the incomplete text, after the
  // rendezvous record.
  SecureContext half = context(0);
  half.identity_owner_keypair.reset();
  one.context.set(half);
  clear_throttle(0);
  auto incomplete = publish(0, blob0);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error(), kIncomplete);
  EXPECT_EQ(writes(0), published + 3);

  // A rendezvous key without its owner: a new rendezvous record.
  SecureContext no_owner = c;
  no_owner.rendezvous_owner_keypair.reset();
  no_owner.identity_record_key.reset();
  no_owner.identity_owner_keypair.reset();
  one.context.set(no_owner);
  clear_throttle(0);
  auto renewed = publish(0, blob0);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(context(0).rendezvous_record_key, c.rendezvous_record_key);
}

}  // namespace
}  // namespace messenger::testing
