// The history page of a 300-message conversation (half of them own, each
// with a delivery row), up to the JSON text the chat window receives,
// against its floor: the raw select of the same 300
// rows on a fresh connection, plus opening each sealed body. Goal: the
// page within 1.5 times the floor by wall time, read from
// BM_HistoryPageOverFloor, which alternates the two inside each iteration.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include <fmt/format.h>

#include "bench/alternating.h"
#include "bench/busy_threads.h"
#include "bench/history_context.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/delivery/delivery_state.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"

namespace bench_history_page {

using namespace messenger;

constexpr int kMessages = 300;
constexpr int64_t kMe = 7;
constexpr int64_t kPeer = 42;

// A history file holding the conversation, removed with the object.
class HistoryFixture {
 public:
  HistoryFixture()
      : dir_(std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-history-{}", ::getpid())) {
    std::filesystem::create_directories(dir_);
    state_ = init_local_schema((dir_ / "secure-history.sqlite3").string()).value();
    context_ = lumerk::bench::history_context(kMe, "Olga");
    state_->context.set(context_);
    for (int i = 0; i < kMessages; ++i) {
      const bool own = i % 2 == 0;
      SecureEvent e;
      e.v = 1;
      e.kind = "message";
      e.wire_id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      e.sender_user_id = own ? kMe : kPeer;
      e.sender_username = own ? "Olga" : "Bruno";
      e.conversation_type = "dm";
      e.target_id = own ? kPeer : kMe;
      e.created_at = now_rfc3339();
      e.body = fmt::format("Message number {} of a conversation that runs for a while.", i);
      if (!store_local_message(*state_, context_, e, kPeer, own)) std::abort();
      if (own && !init_delivery_tracking(*state_, context_, e.wire_id, kPeer)) std::abort();
    }
    // The steady state of an open chat: everything read already, and the
    // read receipts that reading queued sent to the peer, who is online, so
    // the sender has removed them from the queue as it does after each one.
    if (!conversation_history_page(*state_, "dm", kPeer, 0)) std::abort();
    auto connection = open_local_database(state_->database_path);
    if (!connection ||
        !execute_cached(**connection, "DELETE FROM secure_pending_read_receipts WHERE account_user_id=?", {kMe}))
      std::abort();
  }
  ~HistoryFixture() { std::filesystem::remove_all(dir_); }

  MessengerServiceState& state() { return *state_; }
  const SecureContext& context() const { return context_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<MessengerServiceState> state_;
  SecureContext context_;
};

HistoryFixture& fixture() {
  static HistoryFixture f;
  return f;
}

// The page, up to the JSON text the chat window receives.
void history_page(HistoryFixture& f) {
  auto page = conversation_history_page(f.state(), "dm", kPeer, 0);
  if (!page || page->message_count != kMessages) std::abort();
  ConversationView view = conversation_view(std::move(*page), nlohmann::json::object());
  benchmark::DoNotOptimize(view.text);
}

// The same rows read with SQLite's own calls and opened, nothing more.
void raw_select_and_open(HistoryFixture& f) {
  const SecureContext& context = f.context();
  auto connection = open_local_database(f.state().database_path);
  if (!connection) std::abort();
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2((*connection)->handle(),
                     "SELECT seq,wire_id,sender_user_id,sender_username,body_nonce,body_cipher,created_at,is_self "
                     "FROM secure_messages WHERE account_user_id=? AND conversation_type=? AND target_id=? AND "
                     "seq>? ORDER BY seq LIMIT 300",
                     -1, &stmt, nullptr);
  sqlite3_bind_int64(stmt, 1, kMe);
  sqlite3_bind_text(stmt, 2, "dm", 2, SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 3, kPeer);
  sqlite3_bind_int64(stmt, 4, 0);
  int rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string wire_id(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    const int64_t sender = sqlite3_column_int64(stmt, 2);
    const auto* nonce = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 4));
    const auto* cipher = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 5));
    const std::size_t cipher_size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 5));
    const std::string created_at(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 6)));
    crypto::Nonce n{};
    std::copy(nonce, nonce + n.size(), n.begin());
    const std::string ad = history_associated_data(wire_id, "dm", kPeer, sender, created_at);
    auto opened = crypto::open_local_body(context.storage_key.bytes, n, std::span(cipher, cipher_size),
                                          std::span(reinterpret_cast<const uint8_t*>(ad.data()), ad.size()));
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened);
    ++rows;
  }
  sqlite3_finalize(stmt);
  if (rows != kMessages) std::abort();
}

void BM_HistoryPage(benchmark::State& state) {
  HistoryFixture& f = fixture();
  for (auto _ : state) history_page(f);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryRawSelectAndOpen(benchmark::State& state) {
  HistoryFixture& f = fixture();
  for (auto _ : state) raw_select_and_open(f);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_HistoryRawSelectAndOpen)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Goal: the page within 1.5 times its floor by wall time, one of each
// alternated in every iteration.
void BM_HistoryPageOverFloor(benchmark::State& state) {
  HistoryFixture& f = fixture();
  lumerk::bench::AlternatingRatio ratio(lumerk::bench::Timing::wall, 1);
  for (auto _ : state) ratio.iteration([&] { history_page(f); }, [&] { raw_select_and_open(f); });
  ratio.report(state, "page", "floor");
}
BENCHMARK(BM_HistoryPageOverFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace bench_history_page

LUMERK_BENCHMARK_MAIN()
