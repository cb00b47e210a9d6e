// A writer process killed with SIGKILL while it commits transactions: on the
// next start every committed transaction reads back whole, and no
// transaction is there in part.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "lumerk_core/table_store/tests/table_store_test_support.h"
#include "lumerk_tools/testing/test_support.h"

namespace lumerk::crash_test {
namespace {

using namespace tstest;

constexpr int kRowsPerBatch = 200;
constexpr uint64_t kAcksBeforeKill = 12;

// Starts the writer under `root`, kills it once it has reported
// kAcksBeforeKill commits, and returns the last commit it reported.
std::optional<uint64_t> run_writer_and_kill(const fs::path& root) {
  const std::string writer = ::lumerk::testing::program_beside_this_one("table_store_crash_writer").string();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(writer.c_str(), writer.c_str(), root.c_str(), std::to_string(kRowsPerBatch).c_str(),
          nullptr);
    _exit(127);
  }
  close(fds[1]);
  std::optional<uint64_t> last;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!last || *last + 1 < kAcksBeforeKill) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      last = std::stoull(pending.substr(0, nl));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
  return last;
}

TEST(TableStoreCrash, KilledWriterLeavesWholeTransactionsOnly) {
  Runtime rt{2, 2};
  testing::TempDir dir;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path root = dir.path() / std::to_string(round);
    auto last = run_writer_and_kill(root);
    ASSERT_TRUE(last) << "the writer reported no commit";

    Core core(rt, test_config(root));
    ASSERT_TRUE(core.start());
    auto table = core.open("crash", 2);
    ASSERT_TRUE(table) << table.error().to_string();
    auto markers = rt.block_on(table->get_keys(1));
    auto rows = rt.block_on(table->get_keys(0));
    ASSERT_TRUE(markers && rows);

    std::set<uint64_t> batches;
    for (const auto& m : *markers) batches.insert(std::stoull(str(m)));
    std::map<uint64_t, int> rows_per_batch;
    for (const auto& r : *rows) {
      const std::string key = str(r);
      ++rows_per_batch[std::stoull(key.substr(0, key.find('/')))];
    }
    // Every reported commit is there, the commits form an unbroken run from
    // 0, and each commit present has all of its rows with their values.
    ASSERT_FALSE(batches.empty());
    EXPECT_EQ(*batches.begin(), 0u);
    EXPECT_EQ(batches.size(), *batches.rbegin() + 1);
    EXPECT_GE(*batches.rbegin(), *last);
    EXPECT_EQ(rows_per_batch.size(), batches.size());
    for (const auto& [batch, count] : rows_per_batch) {
      EXPECT_TRUE(batches.contains(batch)) << "rows of commit " << batch << " without its marker";
      EXPECT_EQ(count, kRowsPerBatch) << "commit " << batch;
    }
    const std::string probe = std::to_string(*last) + "/" + std::to_string(kRowsPerBatch - 1);
    EXPECT_EQ(str(rt.block_on(table->load(0, b(probe))).value().value()), "value " + probe);
  }
}

}  // namespace
}  // namespace lumerk::crash_test
