// The incoming dispatcher over a history file in a temporary folder, with a
// signed-in identity that has one pinned buddy, who is also an active
// member of one group (a double of the group services). The first byte
// picks the payload: even, the rest as it arrived; odd, the rest as an
// event text sealed from the buddy to this identity, so the checks and
// actions behind the opening are reached. Never crashes; every payload but
// a pairing transfer moves exactly one of the two counters; a delivered
// message is in the history; the quarantine keeps within its bounds.
// fuzz-flags: -max_len=32768
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/formats/wire_sealing.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"

namespace incoming_dispatcher_fuzz {

using namespace messenger;

constexpr int64_t kFuzzAccount = 22;
constexpr int64_t kFuzzBuddy = 23;
constexpr int64_t kFuzzGroup = 900;

IdentityKeyPair fuzz_key_pair(uint8_t fill) {
  crypto::Key secret{};
  secret.fill(fill);
  return IdentityKeyPair{crypto::SecretKey(secret), crypto::x25519_public_key(secret)};
}

std::filesystem::path fuzz_folder() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                                             : std::filesystem::temp_directory_path();
  std::string name = (base / "incoming-dispatcher-fuzz-XXXXXX").string();
  if (!mkdtemp(name.data())) std::abort();
  return name;
}

struct DispatchFixture {
  DispatchFixture() : folder(fuzz_folder()), buddy(fuzz_key_pair(0x6b)) {
    auto started = init_local_schema((folder / "secure-history.sqlite3").string());
    if (!started) std::abort();
    state = *started;
    SecureContext context;
    context.username = "Fuzz";
    context.user_id = kFuzzAccount;
    context.device_id = "device-1";
    crypto::Key storage{};
    storage.fill(0x11);
    context.storage_key = crypto::SecretKey(storage);
    context.identity_keypair = fuzz_key_pair(0x5a);
    own_public = context.identity_keypair->public_key;
    state->context.set(std::move(context));
    auto c = open_local_database(state->database_path);
    if (!c) std::abort();
    db = std::move(*c);
    const std::string key = encode_base64(buddy.public_key);
    if (!execute_cached(
            *db, "INSERT INTO secure_peers VALUES(?,?,'Buddy',?,0,'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')",
            {kFuzzAccount, kFuzzBuddy, key}) ||
        !execute_cached(*db,
                        "INSERT INTO local_contacts(account_user_id,peer_user_id,username,public_key,blocked,added_at,"
                        "updated_at) VALUES(?,?,'Buddy',?,0,'2020-01-01T00:00:00Z','2020-01-01T00:00:00Z')",
                        {kFuzzAccount, kFuzzBuddy, key}))
      std::abort();
    services.read_group_sender_state = [](MessengerServiceState&, const SecureContext&, int64_t group,
                                          int64_t sender) -> lumerk::Result<bool, std::string> {
      return group == kFuzzGroup && sender == kFuzzBuddy;
    };
    // The group service's own validation has a fuzz target of its own; this
    // one stops at the dispatcher's checks.
    services.validate_group_manifest =
        [](MessengerServiceState&, std::string_view, const GroupManifest& manifest,
           const std::optional<DeclaredGroupOwner>&) -> lumerk::Result<bool, std::string> {
      if (manifest.name.empty()) return lumerk::err(std::string("Group manifest contents are invalid."));
      return true;
    };
    services.away_reply_text = [](MessengerServiceState&, int64_t) -> std::optional<std::string> {
      return std::string("Away: fuzz");
    };
  }
  ~DispatchFixture() {
    db.reset();
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  int64_t count(std::string_view sql, const SqlValues& values) {
    auto n = queries::query_integer(*db, sql, values);
    if (!n) std::abort();
    return *n;
  }

  std::filesystem::path folder;
  IdentityKeyPair buddy;
  crypto::Key own_public{};
  std::shared_ptr<MessengerServiceState> state;
  std::unique_ptr<Connection> db;
  IncomingServices services;
};

int dispatch_one(const uint8_t* data, size_t size) {
  static DispatchFixture f;
  if (size == 0) return 0;
  std::vector<uint8_t> payload;
  if (data[0] % 2 == 0) {
    payload.assign(data + 1, data + size);
  } else {
    crypto::Nonce nonce{};
    nonce.fill(data[0]);
    auto sealed = seal_wire_plaintext(f.buddy, f.own_public, nonce, std::span(data + 1, size - 1));
    if (!sealed) return 0;
    payload.assign(sealed->begin(), sealed->end());
  }
  auto transfer = parse_pairing_transfer_envelope(payload);
  const bool pairing = transfer && transfer->kind == kPairingTransferKind;
  const uint64_t before = f.state->decrypt_failures.load() + f.state->authenticated_decrypts.load();

  IncomingOutcome outcome = dispatch_incoming_app_message(*f.state, std::move(payload), f.services);

  const uint64_t after = f.state->decrypt_failures.load() + f.state->authenticated_decrypts.load();
  if (after != before + (pairing ? 0 : 1)) std::abort();
  if (auto* delivered = std::get_if<IncomingDelivered>(&outcome)) {
    if (delivered->conversation_type != "dm" && delivered->conversation_type != "group") std::abort();
    if (delivered->sender_user_id != kFuzzBuddy) std::abort();
    if (delivered->proof_challenge) {
      if (delivered->proof_challenge->reply_route.empty() || !delivered->wire_id.empty()) std::abort();
    } else if (f.count("SELECT COUNT(*) FROM secure_messages WHERE account_user_id=? AND wire_id=?",
                       {kFuzzAccount, delivered->wire_id}) != 1) {
      std::abort();
    }
  } else if (auto* leave = std::get_if<GroupLeaveRequested>(&outcome)) {
    if (leave->group_id != kFuzzGroup || leave->member_user_id != kFuzzBuddy) std::abort();
  }
  if (f.count("SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=? AND sender_public_key='unknown'",
              {kFuzzAccount}) > kMaxUnknownQuarantineRows ||
      f.count("SELECT COUNT(*) FROM secure_quarantine WHERE account_user_id=?", {kFuzzAccount}) > kMaxQuarantineRows)
    std::abort();
  return 0;
}

}  // namespace incoming_dispatcher_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return incoming_dispatcher_fuzz::dispatch_one(data, size);
}
