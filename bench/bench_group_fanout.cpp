// A group message's send to every other member, on a real history file, for
// a group of N members (LUMERK_GROWTH_SIZE, 8 unless set, 2 in a smoke run;
// the sender one of them): the member list, the own message stored, and for
// each other member its body sealed for the member's key and its delivery
// attempt recorded. The network's part (each member's route lookup and
// hand-over) is the overlay's: the members have no cached devices and the
// network service no node, so a send finds no route and every attempt is
// recorded as missed, to be retried. scripts/bench-growth runs it at 2, 8 and
// 21 members.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/busy_threads.h"
#include "bench/growth_size.h"
#include "bench/history_context.h"
#include "lumerk_tools/runtime.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/conversations/message_sending.h"
#include "src/secure_service/formats/base64.h"
#include "src/secure_service/state/service_state.h"
#include "src/secure_service/store/history_database.h"
#include "src/secure_service/store/statements.h"

namespace bench_group_fanout {

using namespace messenger;

constexpr int64_t kMe = 7;
constexpr int64_t kGroup = 1;
constexpr int64_t kFirstMember = 100;
const std::string kOld = "2020-01-01T00:00:00Z";

class FanOutFixture {
 public:
  FanOutFixture()
      : members_(lumerk::bench::growth_size<int64_t>(8, 2)),
        dir_(std::filesystem::temp_directory_path() / fmt::format("tarnwick-bench-group-fanout-{}", ::getpid())) {
    std::filesystem::create_directories(dir_);
    state_ = init_local_schema((dir_ / "secure-history.sqlite3").string()).value();
    context_ = lumerk::bench::history_context(kMe, "Olga");
    context_.device_id = "device-7";
    state_->context.set(context_);
    auto connection = open_local_database(state_->database_path);
    if (!connection) std::abort();
    Connection& db = **connection;
    if (!execute_cached(db, "INSERT INTO local_groups VALUES(?,?,?,?,?,'',?,0,0,0,?,?,NULL)",
                        {kMe, kGroup, std::string("Club"), kMe, std::string("owner"), int64_t{1}, kOld, kOld}))
      std::abort();
    for (int64_t m = 0; m < members_; ++m) {
      const bool me = m == 0;
      const int64_t id = me ? kMe : kFirstMember + m;
      crypto::Key secret{};
      secret.fill(static_cast<uint8_t>(m + 1));
      const std::string key = me ? encode_base64(context_.identity_keypair->public_key)
                                 : encode_base64(crypto::x25519_public_key(secret));
      if (!execute_cached(db, "INSERT INTO local_group_members VALUES(?,?,?,?,?,?,1,?)",
                          {kMe, kGroup, id, me ? std::string("Olga") : fmt::format("member{}", m), key,
                           std::string(me ? "owner" : "member"), kOld}))
        std::abort();
    }
  }
  ~FanOutFixture() { std::filesystem::remove_all(dir_); }

  int64_t members() const { return members_; }

  // One message to the group, to its end.
  void send() {
    OutgoingMessage message{"A message to the whole group.", std::nullopt, context_};
    auto sent = runtime_.block_on(send_group_message(state_, network_, std::move(message), kGroup));
    if (!sent) std::abort();
    benchmark::DoNotOptimize(sent->seq);
  }

 private:
  int64_t members_;
  std::filesystem::path dir_;
  std::shared_ptr<MessengerServiceState> state_;
  SecureContext context_;
  NetworkService network_ = make_network_service(nullptr, nullptr, nullptr);
  lumerk::Runtime runtime_{2, 2};
};

FanOutFixture& fixture() {
  static FanOutFixture f;
  return f;
}

void BM_GroupSendFanOut(benchmark::State& state) {
  FanOutFixture& f = fixture();
  for (auto _ : state) f.send();
  state.counters["members"] = static_cast<double>(f.members());
}
BENCHMARK(BM_GroupSendFanOut)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace bench_group_fanout

LUMERK_BENCHMARK_MAIN()
