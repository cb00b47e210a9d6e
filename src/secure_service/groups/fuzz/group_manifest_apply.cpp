// Received manifests applied to a history file: parsing and validation never
// crash, a refusal has a text and leaves no group or member row, and an
// applied manifest leaves the group with one active member row per listed
// user, and is applied again when it comes a second time. Every input starts
// from empty tables; the record key is empty, so the vault is never reached.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "src/secure_service/formats/group_manifest.h"
#include "src/secure_service/groups/manifest_validation.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/queries.h"

namespace {

// The signed-in user of the seeds, whose key is 32 bytes of 0x42.
constexpr int64_t kApplyFuzzUser = 20;

struct ManifestApplyWorld {
  std::filesystem::path dir;
  std::shared_ptr<messenger::MessengerServiceState> state;
  std::unique_ptr<messenger::Connection> db;

  ManifestApplyWorld() {
    std::string path = (std::filesystem::temp_directory_path() / "group-manifest-apply-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
    dir = path;
    auto made = messenger::init_local_schema((dir / "secure-history.sqlite3").string(), "tarnwick.messenger.fuzz");
    if (!made) std::abort();
    state = *made;
    messenger::SecureContext context;
    context.user_id = kApplyFuzzUser;
    context.username = "Sam";
    context.device_id = "fuzz-device";
    messenger::IdentityKeyPair keys;
    keys.public_key.fill(0x42);
    context.identity_keypair = keys;
    state->context.set(std::move(context));
    auto connection = messenger::open_local_database(state->database_path);
    if (!connection) std::abort();
    db = std::move(*connection);
  }
  ~ManifestApplyWorld() {
    db.reset();
    state.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  int64_t rows(std::string_view sql, int64_t group_id) {
    auto n = messenger::queries::query_integer(*db, sql, {kApplyFuzzUser, group_id});
    if (!n) std::abort();
    return *n;
  }
  void clear() {
    if (!messenger::execute_batch(*db, "DELETE FROM local_groups; DELETE FROM local_group_members; "
                                       "DELETE FROM secure_peers; DELETE FROM secure_peer_rendezvous; "
                                       "DELETE FROM secure_peer_identity_records;"))
      std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  auto manifest = parse_group_manifest(std::span(data, size));
  if (!manifest) return 0;
  static ManifestApplyWorld world;
  const int64_t group = manifest->group_id;
  constexpr std::string_view kGroups = "SELECT COUNT(*) FROM local_groups WHERE account_user_id=? AND group_id=?";
  constexpr std::string_view kMembers =
      "SELECT COUNT(*) FROM local_group_members WHERE account_user_id=? AND group_id=? AND active=1";

  auto applied = validate_group_manifest(*world.state, "", *manifest, std::nullopt);
  if (!applied) {
    if (applied.error().empty()) std::abort();
    if (world.rows(kGroups, group) != 0 || world.rows(kMembers, group) != 0) std::abort();
  } else {
    // Nothing was stored before, so nothing can be newer.
    if (!*applied) std::abort();
    std::set<int64_t> listed;
    for (const GroupMemberManifest& m : manifest->members) listed.insert(m.user_id);
    if (world.rows(kGroups, group) != 1 || world.rows(kMembers, group) != static_cast<int64_t>(listed.size()))
      std::abort();
    auto again = validate_group_manifest(*world.state, "", *manifest, std::nullopt);
    if (!again || !*again) std::abort();
  }
  world.clear();
  return 0;
}
