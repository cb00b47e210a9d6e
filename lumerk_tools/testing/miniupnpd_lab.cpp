#include "lumerk_tools/testing/miniupnpd_lab.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace lumerk::testing::miniupnpd_lab {

namespace {
// Whether the process exists and has not ended (an unreaped one has).
bool process_alive(pid_t pid) {
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
  const char state = stat[close_paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t start(const std::vector<std::string>& argv, const fs::path& log, bool die_with_parent) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (die_with_parent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out);
  close(in);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> run(const std::vector<std::string>& argv, const fs::path& log) {
  std::error_code ignored;
  fs::remove(log, ignored);
  const pid_t pid = start(argv, log);
  if (pid < 0) return "cannot start " + argv[0];
  if (wait_exit(pid) == 0) return std::nullopt;
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return cmd + "failed: " + read_file(log);
}

bool wait_for_exit(pid_t pid, int ms) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool ended = poll(&p, 1, ms) == 1;
  close(fd);
  return ended;
}

void delete_namespace(const std::string& name, const fs::path& log) { (void)run({"ip", "netns", "delete", name}, log); }

void remove_stale_namespaces(const fs::path& log, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto dash = name.rfind('-');
    const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + dash + 1));
    if (owner <= 0 || process_alive(owner)) continue;
    // A daemon still running in it would keep it alive.
    if (!run({"ip", "netns", "pids", name}, log)) {
      std::istringstream pids(read_file(log));
      for (pid_t p; pids >> p;) kill(p, SIGKILL);
    }
    delete_namespace(name, log);
  }
}

bool enter_namespace(const std::string& netns) {
  const int fd = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// In the router namespace, answers every search sent to it from the router's
// link-local address, pointing at the daemon's HTTP server on that address.

Result<igd::XmlElement, igd::IgdError> get_entry(const igd::IgdGateway& gw, igd::PortMappingProtocol protocol,
                                                 uint16_t port) {
  const std::string type = gw.service_type;
  const std::string element =
      fmt::format("<u:GetSpecificPortMappingEntry xmlns:u=\"{}\">\n        <NewRemoteHost></NewRemoteHost>\n"
                  "<NewExternalPort>{}</NewExternalPort>\n<NewProtocol>{}</NewProtocol>\n        "
                  "</u:GetSpecificPortMappingEntry>",
                  type, port, igd::protocol_text(protocol));
  return igd::igd_perform_action(gw, igd::igd_soap_action(gw, "GetSpecificPortMappingEntry"),
                                 igd::igd_envelope(element), "GetSpecificPortMappingEntryResponse");
}

}  // namespace lumerk::testing::miniupnpd_lab
