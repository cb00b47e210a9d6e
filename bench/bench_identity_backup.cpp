// The identity backup of a signed-in identity with 10,000 stored messages
// (half of them its own, each of those with a delivery row), each case
// beside its floor in the same run:
//   export: export_identity_backup against one Argon2id derivation, one seal
//     of the same plaintext and the ten collection statements stepping the
//     same rows;
//   import: a fresh device per iteration (made outside the timing) importing
//     the backup, against one derivation, one open of the same bytes and
//     the same rows inserted in one transaction.
// Goal: each case within 1.3 times its floor by wall time, read from
// BM_IdentityBackupExportOverFloor and BM_IdentityBackupImportOverFloor,
// which alternate the two inside each iteration.
//
// The identity's keys live in the credential vault: run it under
// bench/private-keyring (scripts/bench and the smoke test do).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/alternating.h"
#include "bench/busy_threads.h"
#include "bench/growth_size.h"
#include "bench/smoke.h"
#include "credential_store/secure.h"
#include "src/secure_service/accounts/identities/identities.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/accounts/vault/vault_entries.h"
#include "src/secure_service/backup/backup_envelope.h"
#include "src/secure_service/backup/collect_backup_rows.h"
#include "src/secure_service/backup/export_identity_backup.h"
#include "src/secure_service/backup/import_identity_backup.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace bench_identity_backup {

using namespace messenger;

constexpr int64_t kPeer = 42;
const std::string kPassphrase = "a long enough bench phrase";

// Runs `sql` on a raw handle; false on any failure.
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// One row of the history as the restore inserts it: the body's bytes decoded.
struct MessageRow {
  const PortableMessage* row = nullptr;
  std::vector<uint8_t> nonce;
  std::vector<uint8_t> cipher;
};

class BackupFixture {
 public:
  BackupFixture()
      : messages_(lumerk::bench::growth_size(10'000, 50)),
        dir_(std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-backup-{}", ::getpid())) {
    std::filesystem::create_directories(dir_);
    auto made = init_local_schema((dir_ / "export" / std::string(kHistoryFileName)).string(),
                                  "tarnwick.messenger.bench.backup");
    if (!made) {
      error_ = made.error();
      return;
    }
    state_ = *made;
    // The identity's keys go to the vault: without a Secret Service this
    // is where the benchmark stops.
    if (auto signed_up = sign_up_local_identity(*state_, "Olga"); !signed_up) {
      error_ = "sign-up failed (run under bench/private-keyring): " + signed_up.error();
      return;
    }
    context_ = *state_->context.get();
    if (!store_history()) return;
    auto collected = collect_backup_rows(*state_, true, true);
    if (!collected) {
      error_ = collected.error();
      return;
    }
    portable_ = std::move(*collected);
    if (!write_portable_identity_state(portable_, plaintext_)) {
      error_ = "could not write the portable state";
      return;
    }
    auto exported = export_identity_backup(*state_, kPassphrase);
    if (!exported) {
      error_ = exported.error();
      return;
    }
    text_ = (*exported)["backup"].get<std::string>();
    auto read = read_backup_text(text_);
    if (!read) {
      error_ = read.error();
      return;
    }
    read_ = std::move(*read);
    for (const PortableMessage& m : portable_.messages) {
      rows_.push_back(MessageRow{&m, decode_base64(m.body_nonce).value(), decode_base64(m.body_cipher).value()});
    }
  }
  ~BackupFixture() { std::filesystem::remove_all(dir_); }

  const std::string& error() const { return error_; }
  int messages() const { return messages_; }
  MessengerServiceState& state() { return *state_; }
  int64_t user_id() const { return context_.user_id; }
  const std::string& plaintext() const { return plaintext_; }
  const std::string& text() const { return text_; }
  const ReadBackupText& read() const { return read_; }
  const PortableIdentityState& portable() const { return portable_; }
  const std::vector<MessageRow>& rows() const { return rows_; }

  // A fresh device's history file and state, with a vault scope of its own.
  std::shared_ptr<MessengerServiceState> fresh_device() {
    const int n = ++devices_;
    auto made = init_local_schema((dir_ / fmt::format("device{}", n) / std::string(kHistoryFileName)).string(),
                                  fmt::format("tarnwick.messenger.bench.device{}", n));
    if (!made) std::abort();
    return *made;
  }
  // The device's folder and what it stored in the vault: the keyring's
  // items do not pile up from one device to the next, each of whose writes
  // would otherwise cost more than the last.
  void remove_device(const std::shared_ptr<MessengerServiceState>& device) {
    std::filesystem::remove_all(std::filesystem::path(device->database_path).parent_path());
    const lumerk::SecureKeyring vault(device->vault_application);
    const std::string account = identity_account(context_.user_id);
    for (std::string_view service : {kIdentityKeyService, kStorageKeyService})
      (void)vault.delete_value(service, account);
    (void)vault.delete_value(kDeviceIdService, kDeviceIdAccount);
  }

 private:
  // The messages and delivery rows, in one transaction, each body sealed as
  // the history seals it.
  bool store_history() {
    auto connection = open_local_database(state_->database_path);
    if (!connection) {
      error_ = connection.error();
      return false;
    }
    sqlite3* db = (*connection)->handle();
    sqlite3_stmt* message = nullptr;
    sqlite3_stmt* receipt = nullptr;
    bool ok = exec(db, "BEGIN") &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,"
                                 "sender_user_id,sender_username,body_nonce,body_cipher,created_at,is_self,read_at) "
                                 "VALUES(?,?,'dm',?,?,?,?,?,?,?,?)",
                                 -1, &message, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "INSERT INTO secure_delivery_receipts(account_user_id,wire_id,recipient_user_id,"
                                 "delivered_at,read_at,attempt_count,next_attempt_at,failed,last_handoff_ok,"
                                 "last_error) VALUES(?,?,?,?,NULL,1,NULL,0,1,NULL)",
                                 -1, &receipt, nullptr) == SQLITE_OK;
    const std::string created_at = "2026-03-01T12:00:00Z";
    for (int i = 0; ok && i < messages_; ++i) {
      const bool own = i % 2 == 0;
      const std::string wire_id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      const int64_t sender = own ? context_.user_id : kPeer;
      const std::string body = fmt::format("Message number {} of a conversation that runs for a while.", i);
      const std::string ad = history_associated_data(wire_id, "dm", kPeer, sender, created_at);
      const crypto::Nonce nonce = crypto::random_nonce();
      auto sealed = crypto::seal_local_body(context_.storage_key.bytes, nonce, backup_bytes(body), backup_bytes(ad));
      if (!sealed) std::abort();
      sqlite3_reset(message);
      sqlite3_bind_text(message, 1, wire_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(message, 2, context_.user_id);
      sqlite3_bind_int64(message, 3, kPeer);
      sqlite3_bind_int64(message, 4, sender);
      sqlite3_bind_text(message, 5, own ? "Olga" : "Bruno", -1, SQLITE_STATIC);
      sqlite3_bind_blob(message, 6, nonce.data(), static_cast<int>(nonce.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(message, 7, sealed->data(), static_cast<int>(sealed->size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(message, 8, created_at.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(message, 9, own ? 1 : 0);
      sqlite3_bind_text(message, 10, created_at.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(message) == SQLITE_DONE;
      if (ok && own) {
        sqlite3_reset(receipt);
        sqlite3_bind_int64(receipt, 1, context_.user_id);
        sqlite3_bind_text(receipt, 2, wire_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(receipt, 3, kPeer);
        sqlite3_bind_text(receipt, 4, created_at.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(receipt) == SQLITE_DONE;
      }
    }
    sqlite3_finalize(message);
    sqlite3_finalize(receipt);
    ok = ok && exec(db, "COMMIT");
    if (!ok) error_ = std::string("could not store the history: ") + sqlite3_errmsg(db);
    return ok;
  }

  int messages_;
  std::filesystem::path dir_;
  std::string error_;
  std::shared_ptr<MessengerServiceState> state_;
  SecureContext context_;
  PortableIdentityState portable_;
  std::string plaintext_;
  std::string text_;
  ReadBackupText read_;
  std::vector<MessageRow> rows_;
  int devices_ = 0;
};

BackupFixture& fixture() {
  static BackupFixture f;
  return f;
}

// The fixture, or none with the benchmark marked failed.
BackupFixture* ready_fixture(benchmark::State& state) {
  BackupFixture& f = fixture();
  if (!f.error().empty()) {
    state.SkipWithError(f.error().c_str());
    return nullptr;
  }
  return &f;
}

void export_backup(BackupFixture* f) {
  auto exported = export_identity_backup(f->state(), kPassphrase);
  if (!exported) std::abort();
  benchmark::DoNotOptimize(exported);
}

void BM_IdentityBackupExport(benchmark::State& state) {
  BackupFixture* f = ready_fixture(state);
  if (f == nullptr) return;
  for (auto _ : state) export_backup(f);
  state.SetItemsProcessed(state.iterations() * f->messages());
}
BENCHMARK(BM_IdentityBackupExport)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ten statements stepped over the same rows in one read transaction,
// every column looked at, then one derivation and one seal of the
// collection's plaintext.
void export_floor(BackupFixture* f) {
  crypto::BackupSalt salt{};
  salt.fill(3);
  const crypto::Nonce nonce = crypto::random_nonce();
  auto connection = open_local_database(f->state().database_path);
  if (!connection) std::abort();
  sqlite3* db = (*connection)->handle();
  if (!exec(db, "BEGIN")) std::abort();
  std::size_t bytes = 0;
  for (std::string_view sql : backup_list_statements()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) std::abort();
    sqlite3_bind_int64(stmt, 1, f->user_id());
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
      }
    }
    sqlite3_finalize(stmt);
  }
  if (!exec(db, "ROLLBACK")) std::abort();
  benchmark::DoNotOptimize(bytes);
  auto key = crypto::derive_backup_key(kPassphrase, salt);
  if (!key) std::abort();
  auto sealed = crypto::seal_local_body(key->bytes, nonce, backup_bytes(f->plaintext()), backup_bytes(kBackupLabel));
  if (!sealed) std::abort();
  benchmark::DoNotOptimize(sealed);
}

void BM_IdentityBackupExportFloor(benchmark::State& state) {
  BackupFixture* f = ready_fixture(state);
  if (f == nullptr) return;
  for (auto _ : state) export_floor(f);
  state.SetItemsProcessed(state.iterations() * f->messages());
}
BENCHMARK(BM_IdentityBackupExportFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentityBackupImport(benchmark::State& state) {
  BackupFixture* f = ready_fixture(state);
  if (f == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto device = f->fresh_device();
    state.ResumeTiming();
    auto imported = import_identity_backup(*device, f->text(), kPassphrase);
    if (!imported) {
      state.SkipWithError(imported.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(imported);
    state.PauseTiming();
    f->remove_device(device);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * f->messages());
}
BENCHMARK(BM_IdentityBackupImport)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(lumerk::bench::iterations(10));

// One derivation and one open of the backup's bytes, then the identity row,
// the messages and the delivery rows inserted in one transaction into a
// fresh device's file.
void import_floor(BackupFixture* f, const std::shared_ptr<MessengerServiceState>& device) {
  const PortableIdentityState& p = f->portable();
  auto key = crypto::derive_backup_key(kPassphrase, f->read().salt);
  if (!key) std::abort();
  auto opened = crypto::open_local_body(key->bytes, f->read().nonce, f->read().ciphertext, backup_bytes(kBackupLabel));
  if (!opened) std::abort();
  benchmark::DoNotOptimize(opened);
  auto connection = open_local_database(device->database_path);
  if (!connection) std::abort();
  sqlite3* db = (*connection)->handle();
  sqlite3_stmt* identity = nullptr;
  sqlite3_stmt* message = nullptr;
  sqlite3_stmt* receipt = nullptr;
  bool ok = exec(db, "BEGIN") &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO local_identities(user_id,username,status,away_message,settings_json,"
                               "created_at,updated_at) VALUES(?,?,?,?,?,?,?)",
                               -1, &identity, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "INSERT INTO secure_messages(wire_id,account_user_id,conversation_type,target_id,"
                               "sender_user_id,sender_username,body_nonce,body_cipher,created_at,is_self,read_at) "
                               "VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(wire_id) DO NOTHING",
                               -1, &message, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "INSERT OR REPLACE INTO secure_delivery_receipts(account_user_id,wire_id,"
                               "recipient_user_id,delivered_at,read_at,attempt_count,next_attempt_at,failed,"
                               "last_handoff_ok,last_error) VALUES(?,?,?,?,?,?,?,?,?,?)",
                               -1, &receipt, nullptr) == SQLITE_OK;
  auto text_or_null = [](sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) {
      sqlite3_bind_text(s, i, v->c_str(), -1, SQLITE_STATIC);
    } else {
      sqlite3_bind_null(s, i);
    }
  };
  if (ok) {
    const char* now = "2026-03-02T00:00:00Z";
    sqlite3_bind_int64(identity, 1, p.user_id);
    sqlite3_bind_text(identity, 2, p.username.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(identity, 3, p.status.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(identity, 4, p.away_message.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(identity, 5, p.settings_json.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(identity, 6, now, -1, SQLITE_STATIC);
    sqlite3_bind_text(identity, 7, now, -1, SQLITE_STATIC);
    ok = sqlite3_step(identity) == SQLITE_DONE;
  }
  for (const MessageRow& m : f->rows()) {
    if (!ok) break;
    const PortableMessage& r = *m.row;
    sqlite3_reset(message);
    sqlite3_bind_text(message, 1, r.wire_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(message, 2, p.user_id);
    sqlite3_bind_text(message, 3, r.conversation_type.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(message, 4, r.target_id);
    sqlite3_bind_int64(message, 5, r.sender_user_id);
    sqlite3_bind_text(message, 6, r.sender_username.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_blob(message, 7, m.nonce.data(), static_cast<int>(m.nonce.size()), SQLITE_STATIC);
    sqlite3_bind_blob(message, 8, m.cipher.data(), static_cast<int>(m.cipher.size()), SQLITE_STATIC);
    sqlite3_bind_text(message, 9, r.created_at.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(message, 10, r.is_self);
    text_or_null(message, 11, r.read_at);
    ok = sqlite3_step(message) == SQLITE_DONE;
  }
  for (const PortableReceipt& r : p.receipts) {
    if (!ok) break;
    sqlite3_reset(receipt);
    sqlite3_bind_int64(receipt, 1, p.user_id);
    sqlite3_bind_text(receipt, 2, r.wire_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(receipt, 3, r.recipient_user_id);
    text_or_null(receipt, 4, r.delivered_at);
    text_or_null(receipt, 5, r.read_at);
    sqlite3_bind_int64(receipt, 6, r.attempt_count);
    text_or_null(receipt, 7, r.next_attempt_at);
    sqlite3_bind_int64(receipt, 8, r.failed);
    sqlite3_bind_int64(receipt, 9, r.last_handoff_ok);
    text_or_null(receipt, 10, r.last_error);
    ok = sqlite3_step(receipt) == SQLITE_DONE;
  }
  sqlite3_finalize(identity);
  sqlite3_finalize(message);
  sqlite3_finalize(receipt);
  if (!ok || !exec(db, "COMMIT")) std::abort();
  connection->reset();
}

void BM_IdentityBackupImportFloor(benchmark::State& state) {
  BackupFixture* f = ready_fixture(state);
  if (f == nullptr) return;
  for (auto _ : state) {
    state.PauseTiming();
    auto device = f->fresh_device();
    state.ResumeTiming();
    import_floor(f, device);
    state.PauseTiming();
    f->remove_device(device);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * f->messages());
}
BENCHMARK(BM_IdentityBackupImportFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(lumerk::bench::iterations(10));

// Goal: the export within 1.3 times its floor by wall time, one of each
// alternated in every iteration.
void BM_IdentityBackupExportOverFloor(benchmark::State& state) {
  BackupFixture* f = ready_fixture(state);
  if (f == nullptr) return;
  lumerk::bench::AlternatingRatio ratio(lumerk::bench::Timing::wall, 1);
  for (auto _ : state) ratio.iteration([&] { export_backup(f); }, [&] { export_floor(f); });
  ratio.report(state, "export", "floor");
}
BENCHMARK(BM_IdentityBackupExportOverFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Goal: the import within 1.3 times its floor by wall time: each iteration
// makes two fresh devices (outside the timing), imports into one and runs
// the floor into the other, in alternating order.
void BM_IdentityBackupImportOverFloor(benchmark::State& state) {
  BackupFixture* f = ready_fixture(state);
  if (f == nullptr) return;
  lumerk::bench::AlternatingRatio ratio(lumerk::bench::Timing::wall, 1);
  for (auto _ : state) {
    state.PauseTiming();
    auto for_import = f->fresh_device();
    auto for_floor = f->fresh_device();
    state.ResumeTiming();
    const auto import_once = [&] {
      const double start = ratio.now_us();
      auto imported = import_identity_backup(*for_import, f->text(), kPassphrase);
      if (!imported) std::abort();
      benchmark::DoNotOptimize(imported);
      return ratio.now_us() - start;
    };
    const auto floor_once = [&] {
      const double start = ratio.now_us();
      import_floor(f, for_floor);
      return ratio.now_us() - start;
    };
    double imported = 0, floor = 0;
    if (ratio.baseline_first()) {
      floor = floor_once();
      imported = import_once();
    } else {
      imported = import_once();
      floor = floor_once();
    }
    ratio.record(imported, floor);
    state.PauseTiming();
    f->remove_device(for_import);
    f->remove_device(for_floor);
    state.ResumeTiming();
  }
  ratio.report(state, "import", "floor");
}
BENCHMARK(BM_IdentityBackupImportOverFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(lumerk::bench::iterations(10));

}  // namespace bench_identity_backup

LUMERK_BENCHMARK_MAIN()
