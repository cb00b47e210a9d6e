// The history of one conversation of N messages (LUMERK_GROWTH_SIZE, 1,000
// unless set, 400 in a smoke run; half of them own, each of those with a delivered delivery
// row, every message read), as the chat window reads it:
//   BM_HistoryGrowthFirstPage   opening the chat: the page after 0, the
//                               oldest 300 messages, with the unread summary
//                               and the newest own messages' receipts;
//   BM_HistoryGrowthMiddlePage  the page after the conversation's middle;
//   BM_HistoryGrowthNewestPage  the page of its newest 300 messages;
//   BM_HistoryGrowthIdlePoll    an open chat's poll with nothing new, after
//                               its last message.
// Each is the whole page up to the JSON text the window receives, on a
// connection of its own as the program opens one. The counters: the
// history file's bytes ("file_bytes", its log checkpointed into it)
// and the process's resident memory once the file was made ("rss_mib") and
// its peak while reading pages since ("peak_rss_mib"). scripts/bench-growth
// runs it at 10^3 to 10^6 messages.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/busy_threads.h"
#include "bench/growth_size.h"
#include "bench/history_context.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/time_text.h"
#include "src/secure_service/history/local_history.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/delivery_receipt_rows.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/message_rows.h"

namespace bench_history_growth {

using namespace messenger;

constexpr int64_t kMe = 7;
constexpr int64_t kPeer = 42;
// Rows stored between two commits while the file is made.
constexpr int64_t kBatch = 20'000;

std::span<const uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A field of /proc/self/status, in KiB.
double status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
  return 0;
}

class GrowthFixture {
 public:
  GrowthFixture()
      : rows_(lumerk::bench::growth_size<int64_t>(1'000, 400)),
        dir_(std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-history-growth-{}", ::getpid())) {
    std::filesystem::create_directories(dir_);
    state_ = init_local_schema((dir_ / "secure-history.sqlite3").string()).value();
    context_ = lumerk::bench::history_context(kMe, "Olga");
    state_->context.set(context_);
    fill();
    const std::string wal = state_->database_path + "-wal";
    file_bytes_ = static_cast<double>(std::filesystem::file_size(state_->database_path) +
                                      (std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0));
    // What the reads cost is measured from here: the heap the filling took
    // goes back and the peak starts again at the current size.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    rss_kib_ = status_kib("VmRSS");
  }
  ~GrowthFixture() { std::filesystem::remove_all(dir_); }

  MessengerServiceState& state() { return *state_; }
  int64_t rows() const { return rows_; }
  int64_t first_seq() const { return first_seq_; }
  double file_bytes() const { return file_bytes_; }
  double rss_kib() const { return rss_kib_; }

 private:
  // The conversation, its bodies sealed as the history seals them, in
  // batches of one transaction each; then everything read.
  void fill() {
    auto connection = open_local_database(state_->database_path);
    if (!connection) std::abort();
    Connection& db = **connection;
    const int64_t start = utc_now().seconds - rows_;
    for (int64_t done = 0; done < rows_;) {
      auto batch = begin_deferred_transaction(db);
      if (!batch) std::abort();
      for (const int64_t end = std::min(rows_, done + kBatch); done < end; ++done) {
        const bool own = done % 2 == 0;
        const std::string wire_id = fmt::format("00000000-0000-4000-8000-{:012}", done);
        const int64_t sender = own ? kMe : kPeer;
        const std::string created_at = format_rfc3339_utc(start + done);
        const std::string body = fmt::format("Message number {} of a conversation that runs for years.", done);
        const std::string ad = history_associated_data(wire_id, "dm", kPeer, sender, created_at);
        const crypto::Nonce nonce = crypto::random_nonce();
        auto sealed = crypto::seal_local_body(context_.storage_key.bytes, nonce, bytes_of(body), bytes_of(ad));
        if (!sealed) std::abort();
        message_rows::NewMessage m{
            wire_id, kMe,
            message_rows::MessageColumns{"dm", kPeer, sender, own ? "Olga" : "Bruno", Blob(nonce.begin(), nonce.end()),
                                         std::move(*sealed), created_at},
            own};
        if (!message_rows::insert(db, m)) std::abort();
        if (own && (!delivery_receipt_rows::track(db, kMe, wire_id, kPeer, created_at) ||
                    !delivery_receipt_rows::mark_acknowledged(db, kMe, wire_id, kPeer, created_at)))
          std::abort();
      }
      if (!message_rows::mark_read(db, kMe, "dm", kPeer, format_rfc3339_utc(start + done))) std::abort();
      if (!commit_transaction(std::move(*batch))) std::abort();
    }
    first_seq_ = message_rows::seq_of(db, kMe, "00000000-0000-4000-8000-000000000000").value();
    // The log's pages go into the file, as when the program's last
    // connection closes, so that the file's size is the history's.
    if (!execute_batch(db, "PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
  }

  int64_t rows_;
  std::filesystem::path dir_;
  std::shared_ptr<MessengerServiceState> state_;
  SecureContext context_;
  int64_t first_seq_ = 0;
  double file_bytes_ = 0;
  double rss_kib_ = 0;
};

GrowthFixture& fixture() {
  static GrowthFixture f;
  return f;
}

// The page after `after`, up to the JSON text the chat window receives.
void page_after(GrowthFixture& f, int64_t after, std::size_t expected) {
  auto page = conversation_history_page(f.state(), "dm", kPeer, after);
  if (!page || page->message_count != expected) std::abort();
  ConversationView view = conversation_view(std::move(*page), nlohmann::json::object());
  benchmark::DoNotOptimize(view.text);
}

void report(benchmark::State& state, GrowthFixture& f) {
  state.counters["rows"] = static_cast<double>(f.rows());
  state.counters["file_bytes"] = f.file_bytes();
  state.counters["rss_mib"] = f.rss_kib() / 1024;
  state.counters["peak_rss_mib"] = status_kib("VmHWM") / 1024;
}

// The seq of the conversation's message `index` (0 the oldest); the
// fixture's seqs follow one another.
int64_t seq_at(GrowthFixture& f, int64_t index) { return f.first_seq() + index; }

std::size_t full_page(int64_t rows) { return static_cast<std::size_t>(std::min(rows, kHistoryPageLimit)); }

void BM_HistoryGrowthFirstPage(benchmark::State& state) {
  GrowthFixture& f = fixture();
  for (auto _ : state) page_after(f, 0, full_page(f.rows()));
  report(state, f);
}
BENCHMARK(BM_HistoryGrowthFirstPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryGrowthMiddlePage(benchmark::State& state) {
  GrowthFixture& f = fixture();
  const int64_t middle = f.rows() / 2;
  for (auto _ : state) page_after(f, seq_at(f, middle - 1), full_page(f.rows() - middle));
  report(state, f);
}
BENCHMARK(BM_HistoryGrowthMiddlePage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryGrowthNewestPage(benchmark::State& state) {
  GrowthFixture& f = fixture();
  const int64_t from = std::max<int64_t>(0, f.rows() - kHistoryPageLimit);
  for (auto _ : state) page_after(f, from == 0 ? 0 : seq_at(f, from - 1), full_page(f.rows()));
  report(state, f);
}
BENCHMARK(BM_HistoryGrowthNewestPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HistoryGrowthIdlePoll(benchmark::State& state) {
  GrowthFixture& f = fixture();
  for (auto _ : state) page_after(f, seq_at(f, f.rows() - 1), 0);
  report(state, f);
}
BENCHMARK(BM_HistoryGrowthIdlePoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace bench_history_growth

LUMERK_BENCHMARK_MAIN()
