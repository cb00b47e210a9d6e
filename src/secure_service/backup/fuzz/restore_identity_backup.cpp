// The restore of an identity from the plaintext an opened backup or a
// paired device's transfer gives (its portable identity state), on a
// history file that holds one other identity ("Alice2", id 50) and under a
// private Secret Service: never crashes; a restore that succeeds leaves
// the identity stored, active and signed in, with no more messages than the
// state carried; one that fails before its commit leaves the history file
// as it found it. Every input starts from the same file and an empty vault.
// fuzz-flags: -max_len=65536
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/vault/fuzz/private_secret_service.h"
#include "src/secure_service/backup/restore_identity_backup.h"
#include "src/secure_service/formats/portable/portable_identity_state.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"

namespace restore_fuzz {
namespace {

constexpr const char* kApplication = "tarnwick.messenger.fuzz-restore";

// The history file every input starts from, and the one it works on.
struct Files {
  std::filesystem::path dir;
  std::string start;
  std::string work;
  Files() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lumerk-fuzz-restore-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    start = (dir / "start.sqlite3").string();
    work = (dir / "secure-history.sqlite3").string();
    {
      auto state = messenger::init_local_schema(start, kApplication);
      if (!state) std::abort();
      auto c = messenger::open_local_database(start);
      if (!c || !messenger::execute_batch(**c, "INSERT INTO local_identities(user_id,username,status,away_message,"
                                               "settings_json,created_at,updated_at) VALUES(50,'Alice2','away','brb',"
                                               "'{}','2026-01-01T00:00:00Z','2026-01-02T00:00:00Z');"
                                               "PRAGMA wal_checkpoint(TRUNCATE);"))
        std::abort();
    }
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void reset() const {
    std::error_code ec;
    std::filesystem::remove(work + "-wal", ec);
    std::filesystem::remove(work + "-shm", ec);
    std::filesystem::copy_file(start, work, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) std::abort();
  }
};

int64_t count(const std::string& path, const std::string& sql) {
  auto c = messenger::open_local_database(path);
  if (!c) std::abort();
  auto n =
      messenger::query_row(**c, sql, {}, [](messenger::CachedStatement& st) { return messenger::read_integer(st, 0); });
  if (!n) std::abort();
  return *n;
}

}  // namespace
}  // namespace restore_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  messenger::fuzzing::enter_private_secret_service();
  static const restore_fuzz::Files files;
  auto portable = messenger::parse_portable_identity_state(std::span(data, size));
  if (!portable) return 0;
  files.reset();
  bool committed = false;
  {
    messenger::MessengerServiceState state(files.work, restore_fuzz::kApplication);
    messenger::RestoreHooks hooks;
    hooks.after_commit = [&] { committed = true; };
    auto restored = messenger::restore_identity_backup(state, *portable, hooks);
    const std::string id = std::to_string(portable->user_id);
    if (restored) {
      if (!committed) std::abort();
      auto context = state.context.get();
      if (!context || context->user_id != portable->user_id) std::abort();
      if (restore_fuzz::count(files.work, "SELECT COUNT(*) FROM local_identities WHERE user_id=" + id) != 1)
        std::abort();
      if (restore_fuzz::count(files.work, "SELECT COUNT(*) FROM secure_messages WHERE account_user_id=" + id) >
          static_cast<int64_t>(portable->messages.size()))
        std::abort();
    } else if (!committed) {
      if (restore_fuzz::count(files.work, "SELECT COUNT(*) FROM local_identities") != 1) std::abort();
      if (restore_fuzz::count(files.work,
                              "SELECT COUNT(*) FROM local_identities WHERE user_id=50 AND username='Alice2'") != 1)
        std::abort();
      if (restore_fuzz::count(files.work, "SELECT COUNT(*) FROM secure_messages") != 0) std::abort();
      if (restore_fuzz::count(files.work, "SELECT COUNT(*) FROM local_contacts") != 0) std::abort();
    }
  }
  messenger::fuzzing::clear_vault(restore_fuzz::kApplication);
  messenger::fuzzing::settle_secret_service();
  return 0;
}
