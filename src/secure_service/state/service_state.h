// The messenger service state: built by the start-up step, kept by the
// program for its whole life and handed to every messenger operation. It
// holds the history database's path and the twenty cells of the services,
// each behind its own lock or atomic.
//
// Lock order: each cell's lock is taken alone and held only to read, test,
// copy or replace its content, never across a database call, a vault call or
// an await. The one exception: whoever needs both pairing cells takes
// `pairing_status` first, then `pending_pairing`. The pairing receiver's own
// lock (`pairing_receive`) is taken before either of them and held for a
// whole receive, database and vault work included; nothing else takes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/state/session_types.h"

namespace messenger {

// The accounts' check of the session's Secret Service
// (accounts/vault/secret_service_check.h).
class SecretServiceCheck;

// The product's application name of every vault entry.
inline constexpr std::string_view kVaultApplication = "tarnwick.messenger";

// A value behind its own lock.
template <class T>
class Cell {
 public:
  // Runs `fn` on the value under the lock; the lock is not held after it.
  template <class Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  T get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// Closed while the program's start-up activation of the last identity runs
// (off the main thread, so that no window waits on the keyring), open
// otherwise. Whoever would activate the identity meanwhile waits until it
// opens: what the start-up activation decided is what the page is told, and
// the identity's key is read from the vault once. One mutex, a leaf.
class StartUpActivationGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    opened_.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }
  // Blocks while the gate is closed.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
};

struct MessengerServiceState {
  explicit MessengerServiceState(std::string path, std::string vault_application = std::string(kVaultApplication))
      : database_path(std::move(path)), vault_application(std::move(vault_application)) {}
  MessengerServiceState(const MessengerServiceState&) = delete;
  MessengerServiceState& operator=(const MessengerServiceState&) = delete;

  // Every connection is opened from this path.
  const std::string database_path;
  // A connection the start-up step leaves open, idle, for the state's whole
  // life (never used for a statement). With it open, an operation's
  // connection is never the file's last one: its close does not checkpoint
  // and remove the write-ahead log, and the next open finds the log's index
  // in place instead of rebuilding it. Empty when the state was built
  // without the start-up step.
  std::shared_ptr<void> resident_connection;
  // The credential store's application of every vault entry of this
  // service: the product's one, or in a test one per device.
  const std::string vault_application;
  // The program's version, which every presence record this device
  // publishes carries: handed over by the program at set-up, before any
  // task runs; empty otherwise.
  std::string program_version;
  // Whether the session's Secret Service is usable, which sign-up and
  // sign-in ask before they touch the vault: the program's own check, set
  // once at set-up before any task runs; none (nothing asked) otherwise.
  std::shared_ptr<SecretServiceCheck> secret_service;

  Cell<std::optional<SecureContext>> context;
  Cell<TypingTable> typing;
  // The room a history page writes its messages in, kept between pages
  // (empty while a page holds it) so that it is not taken from the system
  // and given back on every page.
  Cell<std::string> history_page_room;
  // The fingerprints of the stored keys the pending-request list showed,
  // by the key's text: the list is polled every few seconds and may hold
  // hundreds of rows, whose keys are fixed once stored, so each key is read
  // and hashed once. Bounded by the list.
  Cell<std::map<std::string, std::string, std::less<>>> key_fingerprints;
  Cell<std::set<int64_t>> away_replied;
  Cell<std::optional<std::string>> idle_since;
  Cell<std::optional<MonotonicInstant>> last_retention_run;
  std::atomic<bool> retry_cycle_busy{false};
  std::atomic<uint64_t> decrypt_failures{0};
  std::atomic<uint64_t> authenticated_decrypts{0};
  std::atomic<uint64_t> proofs_passed{0};
  std::atomic<uint64_t> retries{0};
  std::atomic<uint64_t> failed_deliveries{0};
  Cell<std::optional<std::string>> last_route_registered_at;
  Cell<std::optional<std::string>> last_rendezvous_published_at;
  Cell<std::optional<std::string>> last_route_discovery_source;
  Cell<std::optional<std::string>> last_peer_route_error;
  // When the network service last published its records.
  Cell<std::optional<MonotonicInstant>> publication_marker;
  Cell<std::map<std::string, PendingProof>> pending_proofs;
  Cell<std::optional<PendingPairing>> pending_pairing;
  Cell<PairingStatus> pairing_status;
  // Claimed pairing transfers are received one at a time.
  std::mutex pairing_receive;

  // The wall clock of the pairing's expiry times (start, status, send and
  // receive): the process clock unless a test gives another. Set once at
  // set-up, before any task runs.
  std::function<UtcInstant()> wall_clock = utc_now;

  // The program's start-up activation, while it runs (see the gate).
  StartUpActivationGate start_up_activation;
};

// The start-up step: makes the history database's folder, creates its
// schema, runs its start-up migrations and returns the service state holding
// the path, the vault application (the product's, or a test device's own)
// and an idle connection to the file that stays open while the state lives.
Result<std::shared_ptr<MessengerServiceState>, std::string> init_local_schema(
    const std::string& path, std::string vault_application = std::string(kVaultApplication));

}  // namespace messenger
