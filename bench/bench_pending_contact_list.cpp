// The pending contact-request list at its cap of 200 rows (names with
// quotes, backslashes, control characters and non-ASCII letters among
// them), as the buddy list polls it every few seconds, written with the
// compact JSON writer, against the hand-written writer the list had
// before (copied here: member by member into one string, the fingerprints
// kept in a function-local cache for the process's life). Read from:
//  - BM_PendingListPollOverHandWritten: the whole poll, on the same history
//    file, the two alternated inside each iteration ("ratio");
//  - BM_PendingListWriterOverHandWritten: the writing alone, over rows and
//    fingerprints already in memory;
//  - BM_PendingListPollFreshFingerprints: a poll whose fingerprints are
//    all read and hashed again, the cost of keeping none.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/alternating.h"
#include "bench/busy_threads.h"
#include "bench/growth_size.h"
#include "lumerk_tools/json_string_chars.h"
#include "lumerk_tools/json_writer.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/contacts/incoming_contact_requests.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/row_query.h"

namespace bench_pending_contact_list {

using namespace messenger;

// 200 unless scripts/bench-growth names another size.
const int kRows = lumerk::bench::growth_size(200, 200);
constexpr int64_t kMe = 7;

// The names of the rows, in turn.
const std::vector<std::string>& names() {
  static const std::vector<std::string> n = {"Plain Name",     "quote \" and backslash \\",
                                             "tab\tnew\nline", "caf\xc3\xa9 \xf0\x9f\x98\x80",
                                             "ctl \x01\x1f",   "a plain name longer than sixteen bytes"};
  return n;
}

crypto::Key key_of(int i) {
  crypto::Key k{};
  for (std::size_t b = 0; b < k.size(); ++b) k[b] = static_cast<uint8_t>(i * 31 + static_cast<int>(b));
  return k;
}

// A history file with the signed-in account's 200 pending requests,
// removed with the object.
class ListFixture {
 public:
  ListFixture() : dir_(std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-pending-{}", ::getpid())) {
    std::filesystem::create_directories(dir_);
    state_ = init_local_schema((dir_ / "secure-history.sqlite3").string()).value();
    SecureContext context;
    context.user_id = kMe;
    context.username = "Olga";
    state_->context.set(context);
    auto connection = open_local_database(state_->database_path);
    if (!connection) std::abort();
    for (int i = 0; i < kRows; ++i) {
      const std::string name = names()[static_cast<std::size_t>(i) % names().size()] + " " + std::to_string(i);
      const bool incoming = i % 4 != 0;
      if (!execute_cached(
              **connection,
              "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,"
              "username,public_key,status,created_at,updated_at,next_attempt_at,last_sent_at,last_error) "
              "VALUES(?,?,?,'req',?,?,'pending','2026-01-01T00:00:00Z','2026-01-01T00:00:00Z',"
              "'2026-01-01T00:00:00Z',?,?)",
              {kMe, int64_t{1000} + i, std::string(incoming ? "incoming" : "outgoing"), name, encode_base64(key_of(i)),
               incoming ? SqlValue(Null{}) : SqlValue(std::string("2026-01-01T00:00:00Z")),
               i % 8 == 0 ? SqlValue(std::string("Lumerk delivery failed: \"no route\"")) : SqlValue(Null{})}))
        std::abort();
    }
  }
  ~ListFixture() { std::filesystem::remove_all(dir_); }

  MessengerServiceState& state() { return *state_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<MessengerServiceState> state_;
};

ListFixture& fixture() {
  static ListFixture f;
  return f;
}

// ---- the hand-written writer the list had before -------------------------

class FingerprintsByKey {
 public:
  lumerk::Result<void, std::string> append(std::string_view key_text, std::string& out) {
    {
      std::lock_guard lock(mutex_);
      if (auto found = by_key_.find(key_text); found != by_key_.end()) {
        out.append(found->second);
        return {};
      }
    }
    auto key = parse_secure_public_key(key_text);
    if (!key) return lumerk::err(std::move(key.error()));
    crypto::Key bytes{};
    std::copy_n(key->begin(), std::min(key->size(), bytes.size()), bytes.begin());
    std::string fingerprint = format_key_fingerprint(bytes);
    out.append(fingerprint);
    std::lock_guard lock(mutex_);
    if (by_key_.size() >= 4096) by_key_.clear();
    by_key_.emplace(std::string(key_text), std::move(fingerprint));
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> by_key_;
};

FingerprintsByKey& old_fingerprints() {
  static FingerprintsByKey fingerprints;
  return fingerprints;
}

void old_string(std::string& out, std::string_view text) {
  out.push_back('"');
  lumerk::append_json_string_chars<false>(out, text, [](std::size_t) {});
  out.push_back('"');
}

void old_integer(std::string& out, int64_t value) {
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits));
}

DbResult<void> old_entry(CachedStatement& s, std::string& out, bool first, std::optional<std::string>& bad_key) {
  if (bad_key) return {};
  auto id = read_integer(s, 0);
  if (!id) return lumerk::err(std::move(id.error()));
  auto direction = read_text_view(s, 1);
  if (!direction) return lumerk::err(std::move(direction.error()));
  auto username = read_text_view(s, 2);
  if (!username) return lumerk::err(std::move(username.error()));
  auto key = read_text_view(s, 3);
  if (!key) return lumerk::err(std::move(key.error()));
  auto sent_at = read_optional_text(s, 4);
  if (!sent_at) return lumerk::err(std::move(sent_at.error()));
  auto last_error = read_optional_text(s, 5);
  if (!last_error) return lumerk::err(std::move(last_error.error()));
  const std::size_t entry_start = out.size();
  out.append(first ? "{\"direction\":" : ",{\"direction\":");
  old_string(out, *direction);
  out.append(",\"fingerprint\":\"");
  if (auto fingerprint = old_fingerprints().append(*key, out); !fingerprint) {
    out.resize(entry_start);
    bad_key = std::move(fingerprint.error());
    return {};
  }
  out.append("\",\"id\":");
  old_integer(out, *id);
  out.append(",\"lastError\":");
  if (*last_error)
    old_string(out, **last_error);
  else
    out.append("null");
  out.append(sent_at->has_value() ? ",\"sent\":true,\"username\":" : ",\"sent\":false,\"username\":");
  old_string(out, *username);
  out.push_back('}');
  return {};
}

std::string old_pending_contact_list(MessengerServiceState& state) {
  constexpr std::string_view kHead = "{\"ok\":true,\"users\":[";
  const RowQueryTexts texts{"prepare: ", "bind: ", "step: ", "row: "};
  std::string text;
  text.reserve(1024);
  text.append(kHead);
  std::optional<std::string> bad_key;
  auto connection = open_local_database(state.database_path);
  if (!connection) std::abort();
  auto read = for_each_row(
      **connection,
      "SELECT peer_user_id,direction,username,public_key,last_sent_at,last_error FROM local_contact_requests WHERE "
      "account_user_id=? AND status='pending' ORDER BY CASE direction WHEN 'incoming' THEN 0 ELSE 1 END, username "
      "COLLATE NOCASE",
      {kMe}, texts, [&](CachedStatement& s) { return old_entry(s, text, text.size() == kHead.size(), bad_key); });
  if (!read || bad_key) std::abort();
  text.append("]}");
  return text;
}

// ---- the two writers over rows in memory -----------------------------------

struct Row {
  int64_t id;
  std::string direction, username, fingerprint;
  bool sent;
  std::optional<std::string> last_error;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::vector<Row> out;
    for (int i = 0; i < kRows; ++i)
      out.push_back(
          Row{int64_t{1000} + i, i % 4 != 0 ? "incoming" : "outgoing",
              names()[static_cast<std::size_t>(i) % names().size()] + " " + std::to_string(i),
              format_key_fingerprint(key_of(i)), i % 4 == 0,
              i % 8 == 0 ? std::optional<std::string>("Lumerk delivery failed: \"no route\"") : std::nullopt});
    return out;
  }();
  return r;
}

std::string write_rows_hand_written() {
  std::string out;
  out.reserve(1024);
  out.append("{\"ok\":true,\"users\":[");
  bool first = true;
  for (const Row& r : rows()) {
    out.append(first ? "{\"direction\":" : ",{\"direction\":");
    first = false;
    old_string(out, r.direction);
    out.append(",\"fingerprint\":\"");
    out.append(r.fingerprint);
    out.append("\",\"id\":");
    old_integer(out, r.id);
    out.append(",\"lastError\":");
    if (r.last_error)
      old_string(out, *r.last_error);
    else
      out.append("null");
    out.append(r.sent ? ",\"sent\":true,\"username\":" : ",\"sent\":false,\"username\":");
    old_string(out, r.username);
    out.push_back('}');
  }
  out.append("]}");
  return out;
}

std::string write_rows_json_writer() {
  lumerk::JsonWriter w(1024);
  const auto text = [&w](std::string_view name, std::string_view value) {
    w.key(name);
    w.string_value(value);
  };
  w.begin_object();
  w.key("ok");
  w.bool_value(true);
  w.key("users");
  w.begin_array();
  for (const Row& r : rows()) {
    w.begin_object();
    text("direction", r.direction);
    text("fingerprint", r.fingerprint);
    w.key("id");
    w.i64_value(r.id);
    if (r.last_error) {
      text("lastError", *r.last_error);
    } else {
      w.key("lastError");
      w.null_value();
    }
    w.key("sent");
    w.bool_value(r.sent);
    text("username", r.username);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).text();
}

std::string new_poll(ListFixture& f) {
  auto list = pending_contact_list(f.state());
  if (!list) std::abort();
  return std::move(*list);
}

// The two polls write the same bytes, and so do the two writers.
void check_same(ListFixture& f, benchmark::State& state) {
  if (new_poll(f) != old_pending_contact_list(f.state()))
    state.SkipWithError("the two polls' texts differ");
  else if (write_rows_json_writer() != write_rows_hand_written())
    state.SkipWithError("the two writers' texts differ");
}

void BM_PendingListPollOverHandWritten(benchmark::State& state) {
  ListFixture& f = fixture();
  check_same(f, state);
  lumerk::bench::AlternatingRatio ratio(lumerk::bench::Timing::wall, 4);
  for (auto _ : state) {
    ratio.iteration([&] { benchmark::DoNotOptimize(new_poll(f)); },
                    [&] { benchmark::DoNotOptimize(old_pending_contact_list(f.state())); });
  }
  ratio.report(state, "json_writer", "hand_written");
}
BENCHMARK(BM_PendingListPollOverHandWritten)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PendingListWriterOverHandWritten(benchmark::State& state) {
  ListFixture& f = fixture();
  check_same(f, state);
  lumerk::bench::AlternatingRatio ratio(lumerk::bench::Timing::wall, 20);
  for (auto _ : state) {
    ratio.iteration([] { benchmark::DoNotOptimize(write_rows_json_writer()); },
                    [] { benchmark::DoNotOptimize(write_rows_hand_written()); });
  }
  ratio.report(state, "json_writer", "hand_written");
}
BENCHMARK(BM_PendingListWriterOverHandWritten)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PendingListPoll(benchmark::State& state) {
  ListFixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(new_poll(f));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PendingListPoll)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PendingListPollFreshFingerprints(benchmark::State& state) {
  ListFixture& f = fixture();
  for (auto _ : state) {
    f.state().key_fingerprints.set({});
    benchmark::DoNotOptimize(new_poll(f));
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_PendingListPollFreshFingerprints)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace bench_pending_contact_list

LUMERK_BENCHMARK_MAIN()
