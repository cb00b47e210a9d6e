// A child program killed with SIGKILL in the middle of its work: the
// durability tests start a writer that prints one decimal number a line
// (the last batch or commit it finished), read its lines until they have
// seen enough, and kill it there; then they check that what it left holds
// whole batches only.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumerk::testing {

struct KilledChild {
  // The last number the child printed, none when it printed none.
  std::optional<int64_t> last;
  // False when the child ended before the kill (it crashed or finished).
  bool killed_by_signal = false;
};

// Starts `program` with `arguments`, reads its standard output until
// `enough(last)` holds for the last number it printed, or the output ends,
// or `limit` has passed, then kills it with SIGKILL and waits for it.
inline KilledChild run_and_kill(const std::string& program, const std::vector<std::string>& arguments,
                                const std::function<bool(int64_t)>& enough,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  KilledChild child;
  std::vector<char*> argv;
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return child;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!child.last || !enough(*child.last)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      child.last = std::stoll(pending.substr(0, nl));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  child.killed_by_signal = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return child;
}

// A writer of numbered batches, from 0, run with `arguments` and killed
// once it has reported `batches` of them: the last one it reported, none
// when it reported none. That the kill, not the writer, ended it is
// expected.
inline std::optional<uint64_t> run_batch_writer_and_kill(const std::string& program,
                                                         const std::vector<std::string>& arguments, uint64_t batches,
                                                         std::chrono::seconds limit = std::chrono::seconds(30)) {
  const KilledChild child = run_and_kill(
      program, arguments, [batches](int64_t last) { return static_cast<uint64_t>(last) + 1 >= batches; }, limit);
  EXPECT_TRUE(child.killed_by_signal) << "the writer ended before it was killed";
  if (!child.last) return std::nullopt;
  return static_cast<uint64_t>(*child.last);
}

// What such a writer must leave, given the keys of its batch markers ("N")
// and of its rows ("N/ROW"): every reported batch is there (up to `last`),
// the batches form an unbroken run from 0, and each batch present has all
// of its `rows_per_batch` rows. `unit` names a batch in the messages.
inline void expect_whole_batches(const std::vector<std::string>& markers, const std::vector<std::string>& rows,
                                 uint64_t last, int rows_per_batch, std::string_view unit) {
  std::set<uint64_t> batches;
  for (const std::string& m : markers) batches.insert(std::stoull(m));
  std::map<uint64_t, int> rows_of_batch;
  for (const std::string& key : rows) ++rows_of_batch[std::stoull(key.substr(0, key.find('/')))];
  ASSERT_FALSE(batches.empty());
  EXPECT_EQ(*batches.begin(), 0u);
  EXPECT_EQ(batches.size(), *batches.rbegin() + 1);
  EXPECT_GE(*batches.rbegin(), last);
  EXPECT_EQ(rows_of_batch.size(), batches.size());
  for (const auto& [batch, count] : rows_of_batch) {
    EXPECT_TRUE(batches.contains(batch)) << "rows of " << unit << " " << batch << " without its marker";
    EXPECT_EQ(count, rows_per_batch) << unit << " " << batch;
  }
}

}  // namespace lumerk::testing
