// A child program killed with SIGKILL in the middle of its work: the
// durability tests start a writer that prints one decimal number a line
// (the last batch or commit it finished), read its lines until they have
// seen enough, and kill it there.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

}  // namespace lumerk::testing
