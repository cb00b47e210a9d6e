// The receiving end of a pairing transfer on a real history file and a
// private Secret Service: a table of refused transfers (each leaving the
// pending pairing and restoring nothing), then a correct transfer that
// completes and its replay that is ignored, and status polls racing a
// transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "credential_store/testing/private_secret_service.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/tests/backup_test_support.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/inbox/pairing_receiver.h"

namespace messenger::pairing_receiver_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using namespace messenger::backup_testing;

constexpr int64_t kUser = 7;

crypto::Key one_time_secret(uint8_t seed) {
  crypto::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 5 * i);
  return k;
}

PortableIdentityState state_of(const crypto::Key& secret) {
  PortableIdentityState p;
  p.v = 1;
  p.user_id = kUser;
  p.username = "Alice";
  p.status = "online";
  p.settings_json = "{}";
  p.identity_secret = encode_base64(secret);
  p.fingerprint = format_key_fingerprint(crypto::x25519_public_key(secret));
  p.storage_key = encode_base64(test_storage_key(kUser));
  p.contacts = {PortableContact{42, "Carol", "pk", 0, 0, "", "Buddies", "t", "t"}};
  return p;
}

IdentityKeyPair key_pair(const crypto::Key& secret) {
  IdentityKeyPair keys;
  keys.secret_key = crypto::SecretKey(secret);
  keys.public_key = crypto::x25519_public_key(secret);
  return keys;
}

PendingPairing pending_until(const std::string& expires_at) {
  PendingPairing p;
  p.pairing_id = "pair-1";
  p.token = "token-1";
  p.pairing_code = "tkmpair1:code";
  p.expires_at = expires_at;
  p.secret_key = crypto::SecretKey(one_time_secret(1));
  return p;
}

std::string in_seconds(int64_t s) {
  return format_rfc3339_utc(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      s);
}

// What the sending device builds: the state of `identity_secret`, sealed by
// `sealer` for `receiver`, with the given id and token.
struct Transfer {
  crypto::Key identity_secret = test_secret_key(kUser);
  crypto::Key sealer = test_secret_key(kUser);
  crypto::Key receiver = one_time_secret(1);
  std::string pairing_id = "pair-1";
  std::string token = "token-1";
  std::optional<std::string> fingerprint;

  PairingTransferEnvelope seal() const {
    PairingTransferPlaintext plain{pairing_id, token, state_of(identity_secret)};
    if (fingerprint) plain.state.fingerprint = *fingerprint;
    auto sealed = seal_pairing_transfer(plain, key_pair(sealer), crypto::x25519_public_key(receiver));
    EXPECT_TRUE(sealed) << sealed.error();
    return sealed ? *sealed : PairingTransferEnvelope{};
  }
};

PairingStatus waiting_status() {
  PairingStatus s;
  s.active = true;
  s.pairing_code = "tkmpair1:code";
  s.message = "Waiting for the other device.";
  return s;
}

TEST(AcceptPairingTransfer, RefusalsThenACorrectTransferThenItsReplay) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("pairing-receiver");
  auto nothing_restored = [&] {
    EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities"), 0);
    auto key = read_identity_key(h.s(), kUser);
    ASSERT_TRUE(key) << key.error();
    EXPECT_FALSE(*key);
  };

  // No pairing pending: nothing changes.
  h.s().pairing_status.set(waiting_status());
  accept_pairing_transfer(h.s(), Transfer{}.seal());
  EXPECT_EQ(h.s().pairing_status.get(), waiting_status());
  EXPECT_FALSE(h.s().pending_pairing.get());
  nothing_restored();

  const struct {
    const char* name;
    std::function<void(Transfer&)> change;
    std::string expires_at;
    const char* message;
  } refusals[] = {
      {"expired a second ago", [](Transfer&) {}, in_seconds(-1),
       "Identity-pairing request expired before the transfer arrived."},
      {"sealed for another one-time key", [](Transfer& t) { t.receiver = one_time_secret(2); }, in_seconds(600),
       "Identity-pairing transfer failed authenticated decryption."},
      {"another token", [](Transfer& t) { t.token = "token-2"; }, in_seconds(600),
       "Identity-pairing transfer did not match this one-time pairing code."},
      {"another pairing id", [](Transfer& t) { t.pairing_id = "pair-2"; }, in_seconds(600),
       "Identity-pairing transfer did not match this one-time pairing code."},
      {"identity secret is not the sealing key", [](Transfer& t) { t.sealer = test_secret_key(8); }, in_seconds(600),
       "Transferred identity key does not match the device that sent it."},
      {"refused by the restore", [](Transfer& t) { t.fingerprint = "0000-0000-0000-0000-0000"; }, in_seconds(600),
       "Identity backup fingerprint does not match its private key."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    h.s().pending_pairing.set(pending_until(r.expires_at));
    h.s().pairing_status.set(waiting_status());
    Transfer t;
    r.change(t);
    accept_pairing_transfer(h.s(), t.seal());
    PairingStatus expected = waiting_status();
    expected.message = r.message;
    EXPECT_EQ(h.s().pairing_status.get(), expected);
    auto kept = h.s().pending_pairing.get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->expires_at, r.expires_at);
    EXPECT_EQ(kept->token, "token-1");
    nothing_restored();
  }

  // After the failures a correct transfer completes.
  h.s().pending_pairing.set(pending_until(in_seconds(600)));
  const PairingTransferEnvelope correct = Transfer{}.seal();
  accept_pairing_transfer(h.s(), correct);
  const std::string fingerprint = format_key_fingerprint(crypto::x25519_public_key(test_secret_key(kUser)));
  PairingStatus done = waiting_status();
  done.active = false;
  done.completed = true;
  done.username = "Alice";
  done.fingerprint = fingerprint;
  done.message = std::string(kPairedMessage);
  EXPECT_EQ(h.s().pairing_status.get(), done);
  EXPECT_FALSE(h.s().pending_pairing.get());
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities WHERE user_id=7 AND username='Alice'"), 1);
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_contacts WHERE account_user_id=7"), 1);
  auto key = read_identity_key(h.s(), kUser);
  ASSERT_TRUE(key) << key.error();
  ASSERT_TRUE(*key);
  const crypto::Key want = test_secret_key(kUser);
  EXPECT_EQ(**key, Blob(want.begin(), want.end()));
  auto context = active_secure_context(h.s());
  ASSERT_TRUE(context) << context.error();
  EXPECT_EQ(context->user_id, kUser);

  // Its replay finds no pairing pending and is ignored.
  h.s().pairing_status.with([](PairingStatus& s) { s.message = "seen"; });
  accept_pairing_transfer(h.s(), correct);
  EXPECT_EQ(h.s().pairing_status.get().message, "seen");
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities"), 1);
}

// Under ThreadSanitizer: the page's one-second poll (both cells, status
// first) running against a transfer that fails and one that completes.
TEST(AcceptPairingTransfer, StatusPollsRaceATransfer) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("pairing-race");
  h.s().pairing_status.set(waiting_status());
  h.s().pending_pairing.set(pending_until(in_seconds(600)));
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::thread poller([&] {
    while (!stop.load()) {
      h.s().pairing_status.with([&](PairingStatus&) { (void)h.s().pending_pairing.get(); });
      polls.fetch_add(1);
      std::this_thread::yield();
    }
  });
  Transfer wrong;
  wrong.token = "token-2";
  accept_pairing_transfer(h.s(), wrong.seal());
  accept_pairing_transfer(h.s(), Transfer{}.seal());
  stop = true;
  poller.join();
  EXPECT_GT(polls.load(), 0);
  EXPECT_TRUE(h.s().pairing_status.get().completed);
  EXPECT_FALSE(h.s().pending_pairing.get());
}

// The same transfer handed to the receiver twice at once (one message
// delivered twice). While the first is inside its restore, just after the
// commit, the second is started: it must not get through (it would find
// the pairing still pending, fail the restore because the identity now
// exists, and its failure could replace the first one's success). Once the
// first is done, the second finds nothing pending and is dropped.
TEST(AcceptPairingTransfer, TheSameTransferTwiceAtOnceRestoresOnce) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("pairing-twice");
  h.s().pairing_status.set(waiting_status());
  h.s().pending_pairing.set(pending_until(in_seconds(600)));
  const PairingTransferEnvelope envelope = Transfer{}.seal();

  std::atomic<bool> second_returned{false};
  std::atomic<bool> returned_during_first{false};
  std::optional<std::thread> second;
  RestoreHooks hooks;
  hooks.after_commit = [&] {
    second.emplace([&] {
      accept_pairing_transfer(h.s(), envelope);
      second_returned = true;
    });
    // Long enough for a second receive that is not held back to fail and
    // return; one that is held back is never seen here.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!second_returned.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    returned_during_first = second_returned.load();
  };
  accept_pairing_transfer(h.s(), envelope, hooks);
  ASSERT_TRUE(second);
  second->join();

  EXPECT_FALSE(returned_during_first);
  PairingStatus done = waiting_status();
  done.active = false;
  done.completed = true;
  done.username = "Alice";
  done.fingerprint = format_key_fingerprint(crypto::x25519_public_key(test_secret_key(kUser)));
  done.message = std::string(kPairedMessage);
  EXPECT_EQ(h.s().pairing_status.get(), done);
  EXPECT_FALSE(h.s().pending_pairing.get());
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities"), 1);
}

// The receiver's expiry is the state's wall clock: one that runs ahead
// past the pending expiry refuses a transfer the system clock would take.
TEST(AcceptPairingTransfer, ExpiryReadsTheStatesWallClock) {
  PrivateSecretService service(PrivateSecretService::Setup::Keyring);
  if (!service.in_child()) return;
  History h("pairing-clock");
  h.s().wall_clock = [] {
    UtcInstant now = utc_now();
    now.seconds += 600;
    return now;
  };
  h.s().pairing_status.set(waiting_status());
  h.s().pending_pairing.set(pending_until(in_seconds(300)));
  accept_pairing_transfer(h.s(), Transfer{}.seal());
  EXPECT_EQ(h.s().pairing_status.get().message, "Identity-pairing request expired before the transfer arrived.");
  EXPECT_TRUE(h.s().pending_pairing.get());
  EXPECT_EQ(h.count("SELECT COUNT(*) FROM local_identities"), 0);
}

}  // namespace
}  // namespace messenger::pairing_receiver_tests
