// What a person is told about a pasted contact invite or device-pairing
// code that cannot be used, and where the lower layers' texts go: each
// failure a person can cause or meet, given to the real actions on devices
// of the simulated network (a node that is not started, a code cut short,
// wrong characters, a code for another purpose, a record nobody published,
// a pairing request whose time ran out), answers its one sentence; the
// program's log file holds the texts they replace, without the pasted
// text. Then the rules alone over the lower texts the network core gives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "credential_store/testing/private_secret_service.h"
#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_tools/testing/test_support.h"
#include "src/lumerk_service/testing/device_world.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/contacts/tests/users_on_sim.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/failure_sentences.h"
#include "src/secure_service/formats/pairing/pairing.h"

namespace messenger::pasted_codes_tests {
namespace {

using lumerk::testing::PrivateSecretService;
using nlohmann::json;
using testing::DeviceWorld;
using testing::DeviceWorldOptions;
using trust_testing::RouteBlobs;

std::string text_of(const ApiAnswer& answer) { return answer ? *answer : "error: " + answer.error(); }
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The sentences, as the windows show them.
constexpr const char* kInviteNotWhole =
    "Peer Lumerk DHT record key is invalid: this is not a whole Tarnwick contact invite: it should be tkm: "
    "followed by the code from the sender's Security pane, copied whole.";
constexpr const char* kInviteOffline =
    "Lumerk is not connected to the network. The invite stays in the box: press Add again once the buddy list's "
    "footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\".";
constexpr const char* kInviteIsAPairingCode =
    "That is not a Tarnwick contact invite: it is a device-pairing code. Paste it under Settings, Identity, Add "
    "another device, on a device that has your identity.";
constexpr const char* kInviteIsABackup =
    "That is not a Tarnwick contact invite: it is an identity backup. Restore it with Recover in the sign-in view, "
    "and keep it private.";
constexpr const char* kNotAnInvite =
    "That is not a Tarnwick contact invite: an invite begins with tkm: and comes from the sender's Security & "
    "Diagnostics pane, copied whole.";
constexpr const char* kInviteNotFound =
    "Could not open peer Lumerk DHT rendezvous record: no invite was found under this code. Check that it was "
    "copied whole, or ask the sender for a new one.";
constexpr const char* kCodeWrongCharacters =
    "Device-pairing code is invalid: it holds characters a pairing code never has. Copy it from the new device "
    "again, whole.";
constexpr const char* kCodeCutShort =
    "Device-pairing code data is invalid: the code is cut short or changed. Copy it from the new device again, "
    "whole.";
constexpr const char* kCodeIsAnInvite =
    "That is not a Tarnwick device-pairing code: it is a contact invite. Paste it into the buddy list's invite box "
    "to add that person.";
constexpr const char* kCodeCutMidCharacter =
    "Device-pairing code is invalid: it is cut short. Copy it from the new device again, whole.";
constexpr const char* kCodeOffline =
    "Lumerk is not connected to the network. Send the identity again once the buddy list's footer shows \"Lumerk: "
    "online\" or \"Lumerk \u2022 E2EE\".";
constexpr const char* kCodeNotFound =
    "Could not open peer Lumerk DHT rendezvous record: no pairing request was found under this code. Choose Start "
    "Pairing again on the new device and paste its new code.";
constexpr const char* kCodeExpired = "Device-pairing code has expired. Generate a new code on the new device.";

class PastedCodesOnSim : public ::testing::Test {
 protected:
  std::string call(std::size_t i, std::string action, json body = json::object()) {
    return text_of(w.run(
        desktop_api(w.device(i).state, w.device(i).service, std::move(action), "POST", std::move(body), std::nullopt)));
  }
  std::string import(std::size_t i, const std::string& invite) {
    return call(i, "import_contact", {{"invite", invite}});
  }
  std::string send(std::size_t i, const std::string& code) {
    return call(i, "identity_pair_send", {{"pairingCode", code}});
  }

  lumerk::testing::TempDir dir;
  DeviceWorld w{DeviceWorldOptions{71, 3, 6}};
  RouteBlobs blobs;
};

// A pairing code for record `r` with a whole token.
std::string pairing_code_for(const std::string& r) {
  return encode_pairing_code(PairingCodePayload{r, std::string(43, 'T')}).value();
}

TEST_F(PastedCodesOnSim, EachFailureAnswersItsSentenceAndTheLogHoldsTheLowerText) {
  PrivateSecretService keyring(PrivateSecretService::Setup::Keyring);
  if (!keyring.in_child()) return;
  const std::filesystem::path log = dir.path() / "state" / "tarnwick.messenger" / "tarnwick-messenger.log";
  ASSERT_TRUE(open_program_log(log.string()));

  // Alice on device 0 and Bob on device 1, both on the network; device 2's
  // user signs up before its node starts.
  trust_testing::start_two_users(w, blobs, "Alice", "Bob");
  if (HasFatalFailure()) return;
  trust_testing::publish_records(w, blobs, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(sign_up_local_identity(*w.device(2).state, "Carol"));
  const std::string invite = json::parse(call(0, "contact_invite")).at("invite");
  const std::string key = invite.substr(4);

  // Device 2 has no node yet: offline.
  EXPECT_EQ(import(2, invite), error_of(kInviteOffline));
  EXPECT_EQ(send(2, pairing_code_for(key)), error_of(kCodeOffline));

  // Bob's device, on the network.
  const std::string unpublished_key = "LMK0:" + std::string(43, 'A');
  const struct {
    const char* what;
    std::string pasted;
    const char* sentence;
  } invites[] = {
      {"cut short by three characters", invite.substr(0, invite.size() - 3), kInviteNotWhole},
      {"wrong characters", "tkm:" + key.substr(0, 10) + "!?*" + key.substr(13), kInviteNotWhole},
      {"a pairing code", pairing_code_for(key), kInviteIsAPairingCode},
      {"a backup", "tkmbak1:eyJ2IjoxfQ", kInviteIsABackup},
      {"no code at all", "hello alice", kNotAnInvite},
      {"a record nobody published", "tkm:" + unpublished_key, kInviteNotFound},
  };
  for (const auto& c : invites) EXPECT_EQ(import(1, c.pasted), error_of(c.sentence)) << c.what;

  const std::string whole = pairing_code_for(key);
  // Four characters of Base64 fewer: the rest still decodes, to JSON cut off.
  const std::string body = whole.substr(9);
  const std::string cut = whole.substr(0, 9) + body.substr(0, (body.size() / 4 - 1) * 4);
  // Cut inside a character: a length no Base64 text has.
  const std::string cut_mid = whole.substr(0, 9) + body.substr(0, (body.size() / 4 - 1) * 4 + 1);
  const struct {
    const char* what;
    std::string pasted;
    const char* sentence;
  } codes[] = {
      {"cut short", cut, kCodeCutShort},
      {"cut to a length of 1 mod 4", cut_mid, kCodeCutMidCharacter},
      {"wrong characters", whole.substr(0, 20) + "!*" + whole.substr(22), kCodeWrongCharacters},
      {"a contact invite", invite, kCodeIsAnInvite},
      {"a record nobody published", pairing_code_for(unpublished_key), kCodeNotFound},
  };
  for (const auto& c : codes) EXPECT_EQ(send(1, c.pasted), error_of(c.sentence)) << c.what;

  // A real pairing request on a signed-out device, read after its ten
  // minutes.
  ASSERT_EQ(json::parse(call(0, "logout")).value("ok", false), true);
  const json started = json::parse(call(0, "identity_pair_start"));
  w.advance_wall_clock(1, 601);
  EXPECT_EQ(send(1, started.at("pairingCode").get<std::string>()), error_of(kCodeExpired));

  // The lower texts went to the log file, without what was pasted.
  const std::string written = read_file(log);
  EXPECT_NE(written.find("[Secure] contact invite refused: Lumerk is not ready."), std::string::npos) << written;
  EXPECT_NE(written.find("key length: 30 != 32"), std::string::npos) << written;
  EXPECT_NE(written.find("[Secure] device-pairing code refused: Device-pairing code is invalid."), std::string::npos)
      << written;
  EXPECT_EQ(written.find(key), std::string::npos) << written;
  EXPECT_EQ(written.find(std::string(43, 'T')), std::string::npos) << written;
  close_program_log();
}

// The network's refusal at `step` as the service gives it: the step's
// prefix, then the core's text, with the core's kind.
NetworkError refused(std::string_view step, const lumerk::LumerkAPIError& core) { return NetworkError(step, core); }

NetworkError no_node() {
  NetworkError error("Lumerk is not ready.");
  error.core = lumerk::LumerkAPIError::Variant::NotInitialized;
  return error;
}

NetworkError key_not_found_at_open() {
  const lumerk::RecordKey key = lumerk::typed_key_from_text<lumerk::RecordKey>("LMK0:AAAA").value();
  return refused(kRecordOpenStep,
                 lumerk::LumerkAPIError::key_not_found(lumerk::OpaqueRecordKey(key.kind(), key.value().key)));
}

// The rules alone, over the network's failures: the same failure in each of
// its forms gets the same sentence, chosen by the core's kind at its step
// and never by the core's words, and a failure that already says what to do
// stays as it is.
TEST(PastedCodeSentences, LowerTextsToSentences) {
  using E = lumerk::LumerkAPIError;
  const E offline = E::try_again("offline, try again later");
  const struct {
    const char* what;
    const char* pasted;
    NetworkError failure;
    const char* sentence;
  } invites[] = {
      {"a key of the wrong length", "tkm:abc",
       refused(kRecordOpenStep, E::generic("invalid record key length: 30 != 32")), kInviteNotWhole},
      {"a key of a kind no node reads", "tkm:abc", refused(kRecordOpenStep, E::generic("unsupported record key kind")),
       kInviteNotWhole},
      {"offline at the open", "tkm:abc", refused(kRecordOpenStep, offline),
       "Could not open peer Lumerk DHT rendezvous record: Lumerk is not connected to the network. The invite stays in "
       "the box: press Add again once the buddy list's footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\"."},
      {"no value", "tkm:abc", "Peer Lumerk DHT rendezvous record has no published value.",
       "Peer Lumerk DHT rendezvous record has no published value: the sender's invite is not on the network yet. Ask "
       "the sender to go online, then add the invite again."},
      {"a read that timed out", "tkm:abc", refused(kRecordReadStep, E::timeout()),
       "Could not read peer Lumerk DHT rendezvous value: the network did not answer for this invite. Try again in a "
       "minute."},
      {"not signed in", "tkm:abc", "No local identity is signed in.", "No local identity is signed in."},
      {"the core's offline words, not its refusal", "tkm:abc",
       "Could not open peer Lumerk DHT rendezvous record: TryAgain: offline, try again later",
       "Could not open peer Lumerk DHT rendezvous record: TryAgain: offline, try again later"},
  };
  for (const auto& c : invites) EXPECT_EQ(invite_failure_sentence(c.pasted, c.failure), c.sentence) << c.what;

  // Every failure of an identity send, each with the code it came from.
  const std::string code = "tkmpair1:eyJyIjoiTE1LMDpBQUFB";
  constexpr const char* kCodeNotWhole = "the code is cut short or changed. Copy it from the new device again, whole.";
  const std::string kOffline = std::string("Lumerk is not connected to the network. Send the identity again once the "
                                           "buddy list's footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\".");
  const std::string kNoAnswer = "the network did not answer for this code. Try again in a minute.";
  const std::string kNoRequest =
      "no pairing request was found under this code. Choose Start Pairing again on the new device and paste its new "
      "code.";
  const char* kTooMuch =
      "This identity has too much contact/group state for one live pairing transfer. Use the encrypted identity "
      "backup instead.";
  const struct {
    const char* what;
    std::string pasted;
    NetworkError failure;
    std::string sentence;
  } codes[] = {
      {"a contact invite", "tkm:LMK0:QUFB", "That is not a Tarnwick device-pairing code.", kCodeIsAnInvite},
      {"a backup", "tkmbak1:eyJ2IjoxfQ", "That is not a Tarnwick device-pairing code.",
       "That is not a Tarnwick device-pairing code: it is an identity backup. Restore it with Recover in the new "
       "device's sign-in view, and keep it private."},
      {"no code at all", "hello", "That is not a Tarnwick device-pairing code.",
       "That is not a Tarnwick device-pairing code: a pairing code begins with tkmpair1: and comes from Recover, "
       "Start Pairing on the new device."},
      {"wrong characters", code + "!*", "Device-pairing code is invalid.", kCodeWrongCharacters},
      {"cut to a length of 1 mod 4", code + "Q", "Device-pairing code is invalid.", kCodeCutMidCharacter},
      {"cut after bits of no byte", code + "QR", "Device-pairing code is invalid.", kCodeCutMidCharacter},
      {"data cut short", code, "Device-pairing code data is invalid.",
       std::string("Device-pairing code data is invalid: ") + kCodeNotWhole},
      {"incomplete", code, "Device-pairing code is incomplete.",
       std::string("Device-pairing code is incomplete: ") + kCodeNotWhole},
      {"a record key the parser refused", code, refused(kRecordKeyInvalidStep, E::generic("invalid length at 6")),
       std::string("Peer Lumerk DHT record key is invalid: ") + kCodeNotWhole},
      {"a record key the core refused", code,
       refused(kRecordOpenStep, E::generic("invalid record key length: 31 != 32")),
       std::string("Peer Lumerk DHT record key is invalid: ") + kCodeNotWhole},
      {"no node yet", code, no_node(), kOffline},
      {"offline at the open", code, refused(kRecordOpenStep, offline),
       "Could not open peer Lumerk DHT rendezvous record: " + kOffline},
      {"offline at the read", code, refused(kRecordReadStep, offline),
       "Could not read peer Lumerk DHT rendezvous value: " + kOffline},
      {"offline at the own record's open", code, refused(kOwnRecordOpenStep, offline), kOffline},
      {"a record nobody published", code, key_not_found_at_open(),
       "Could not open peer Lumerk DHT rendezvous record: " + kNoRequest},
      {"no value", code, "Peer Lumerk DHT rendezvous record has no published value.",
       "Peer Lumerk DHT rendezvous record has no published value: " + kNoRequest},
      {"an open that timed out", code, refused(kRecordOpenStep, E::timeout()),
       "Could not open peer Lumerk DHT rendezvous record: " + kNoAnswer},
      {"a read that timed out", code, refused(kRecordReadStep, E::timeout()),
       "Could not read peer Lumerk DHT rendezvous value: " + kNoAnswer},
      {"a send that timed out", code, refused(kDeliveryStep, E::timeout()),
       "Lumerk delivery failed: the new device did not answer in time. Check that it is online and still shows this "
       "code, then send the identity again."},
      // The rest say what is wrong and what to do as they are.
      {"expired", code, kCodeExpired, kCodeExpired},
      {"not signed in", code, "No local identity is signed in.", "No local identity is signed in."},
      {"version", code, "Device-pairing request version is unsupported.",
       "Device-pairing request version is unsupported."},
      {"expiry", code, "Device-pairing request expiry is invalid.", "Device-pairing request expiry is invalid."},
      {"record", code, "Device-pairing Lumerk record is invalid.", "Device-pairing Lumerk record is invalid."},
      {"route", code, "Device-pairing route is invalid.", "Device-pairing route is invalid."},
      {"no route", code, "Device-pairing route is empty.", "Device-pairing route is empty."},
      {"too much state", code, kTooMuch, kTooMuch},
      {"sealing", code, "Could not encrypt identity pairing transfer.", "Could not encrypt identity pairing transfer."},
      {"own publication timed out", code, "Lumerk DHT rendezvous publication did not reach the network before timeout.",
       "Lumerk DHT rendezvous publication did not reach the network before timeout."},
  };
  for (const auto& c : codes)
    EXPECT_EQ(pairing_failure_sentence(describe_pasted_pairing_code(c.pasted), c.failure), c.sentence) << c.what;
}

// A page action that could not reach a peer's devices: the look-up's
// notes (device names and the network core's reasons) become one sentence
// chosen by the look-up's kind, whatever came before them stays, other
// failures pass unchanged, and the lower text goes to the log.
TEST(PastedCodeSentences, UnreachedPeersToSentences) {
  const std::string unreached =
      "Peer DHT rendezvous lookup failed: none of this person's devices can be reached on the network now. Try "
      "again in a minute.";
  using K = LookupKind;
  RouteFailure not_found(
      "Peer DHT rendezvous lookup failed: Desk: Could not open peer Lumerk DHT rendezvous record: Key not found: "
      "LMK0:k; Laptop: DHT rendezvous route is invalid",
      K::unreached, false);
  not_found.logged = "Peer DHT rendezvous lookup failed: Desk: Could not open peer Lumerk DHT rendezvous record: Key "
                     "not found";
  const struct {
    const char* what;
    RouteFailure failure;
    std::string sentence;
  } cases[] = {
      {"an offline record",
       {"Peer DHT rendezvous lookup failed: Desktop: DHT rendezvous route is invalid", K::unreached, false},
       unreached},
      {"two devices",
       {"Peer DHT rendezvous lookup failed: Desk: DHT rendezvous record is expired; Laptop: Could not read peer Lumerk "
        "DHT rendezvous value: Timeout",
        K::unreached, true},
       unreached},
      {"behind a step's prefix",
       behind("Secure proof DHT route discovery failed: ",
              {"Peer DHT rendezvous lookup failed: Desk: DHT rendezvous record is expired", K::unreached, true}),
       "Secure proof DHT route discovery failed: " + unreached},
      {"this node offline",
       {"Peer DHT rendezvous lookup failed: Desk: Could not read peer Lumerk DHT rendezvous value: TryAgain: offline, "
        "try again later",
        K::offline, false},
       "Peer DHT rendezvous lookup failed: Lumerk is not connected to the network. Try again once the buddy "
       "list's footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\"."},
      {"no node",
       {"Peer DHT rendezvous lookup failed: Desk: Lumerk is not ready.", K::offline, false},
       "Peer DHT rendezvous lookup failed: Lumerk is not connected to the network. Try again once the buddy "
       "list's footer shows \"Lumerk: online\" or \"Lumerk \u2022 E2EE\"."},
      {"another failure",
       {"The group owner must delete the group instead of leaving it."},
       "The group owner must delete the group instead of leaving it."},
      {"no device known",
       {"No cached Lumerk DHT rendezvous pointer is available for this peer yet.", K::other, true},
       "No cached Lumerk DHT rendezvous pointer is available for this peer yet."},
      // The kind decides, not the words: the look-up's text or the core's
      // offline words without it pass unchanged, and its kind alone words
      // a text that has none of them.
      {"the look-up's text without its kind",
       {"Peer DHT rendezvous lookup failed: Desk: Lumerk is not ready."},
       "Peer DHT rendezvous lookup failed: Desk: Lumerk is not ready."},
      {"the core's offline words in the devices' notes, unreached",
       {"Peer DHT rendezvous lookup failed: Desk: offline, try again later", K::unreached, false},
       unreached},
      {"a not-found answer, its key kept from the log", not_found, unreached},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(action_failure_sentence("group_leave", c.failure), c.sentence) << c.what;
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(logged, c.sentence == c.failure.text
                          ? ""
                          : "[Secure] group_leave failed: " + c.failure.logged.value_or(c.failure.text) + "\n")
        << c.what;
  }
}

// Why the own invite is not there yet, in each state of the network.
TEST(PastedCodeSentences, TheInviteBoxSaysWhyInTheNetworksState) {
  const std::string prefix = "Lumerk identity directory is not published yet. ";
  const struct {
    NetworkPhase phase;
    std::optional<std::string> startup_error;
    std::string reason;
  } cases[] = {
      {NetworkPhase::starting, std::nullopt, "Lumerk is starting; the invite appears here once it is ready."},
      {NetworkPhase::connecting, std::nullopt,
       "Lumerk is connecting to the network; the invite appears here once it is ready."},
      {NetworkPhase::unreachable, std::nullopt,
       "Lumerk unreachable: no bootstrap node answered. The invite appears here once Lumerk reaches the network."},
      {NetworkPhase::online, std::nullopt,
       "Lumerk is online and allocating a private route; the invite appears here in a moment."},
      {NetworkPhase::ready, std::nullopt, "Lumerk is ready and publishing it; the invite appears here in a moment."},
      {NetworkPhase::blocked, std::string("No Secret Service is running or unlocked in this session: gone"),
       "No Secret Service is running or unlocked in this session: gone. The invite appears here once Lumerk is "
       "ready."},
      {NetworkPhase::stopping, std::nullopt, "Lumerk is stopping."},
  };
  for (const auto& c : cases) {
    NetworkState state;
    state.phase = c.phase;
    state.startup_error = c.startup_error;
    EXPECT_EQ(invite_wait_reason(state), prefix + c.reason) << static_cast<int>(c.phase);
  }
}

}  // namespace
}  // namespace messenger::pasted_codes_tests
