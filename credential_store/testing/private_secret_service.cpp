#include "credential_store/testing/private_secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <string_view>
#include <vector>

extern char** environ;

namespace lumerk::testing {

namespace {

constexpr const char* kChildVar = "LUMERK_PRIVATE_SECRET_SERVICE";
constexpr const char* kMarkerVar = "LUMERK_PRIVATE_SECRET_SERVICE_MARKER";
constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kPassword = "lumerk-test-keyring-password";
// Bounds against a hang only: on a busy machine a child's key derivations
// and D-Bus round trips alone have taken over two minutes.
constexpr int kChildLimitMs = 300'000;
// A disabled test runs only when asked for (a soak run): a measurement
// that may take its time.
constexpr int kDisabledChildLimitMs = 3'600'000;
constexpr int kDaemonStartLimitS = 90;
constexpr int kDaemonStopLimitMs = 10'000;

const char* setup_name(PrivateSecretService::Setup s) {
  switch (s) {
    case PrivateSecretService::Setup::Keyring: return "keyring";
    case PrivateSecretService::Setup::NoDaemon: return "no-daemon";
    case PrivateSecretService::Setup::NoBus: return "no-bus";
  }
  return "?";
}

// A session bus that starts no services on demand: the test decides who
// provides what.
std::string bus_config(const std::filesystem::path& dir) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         dir.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Each thread of `pid` as the kernel sees it: its name, its state, the
// kernel function it sleeps in and the system call it is in (its number
// first; "running" when none). Read at once, where gdb may take longer
// than its bound to load a sanitized program's symbols on a busy machine.
void print_thread_states(const std::string& pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    const std::string stat = first_line(task.path() / "stat");
    const auto close = stat.rfind(')');
    const std::string state = close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
    std::cerr << "  thread " << task.path().filename().string() << " (" << first_line(task.path() / "comm")
              << ") state " << state << ", in " << first_line(task.path() / "wchan") << ", system call "
              << first_line(task.path() / "syscall") << std::endl;
  }
}

// The threads' stacks of every process of group `group` that runs this
// program (the test in its child): first each thread's state from /proc,
// then the stacks written to standard error by gdb when it is installed: a
// child that hangs says where before it is killed.
void print_group_stacks(pid_t group) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || ::getpgid(pid) != group) continue;
    std::error_code exe_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", exe_ec) != self) continue;
    std::cerr << "the child " << pid << " did not end in time; its threads:" << std::endl;
    print_thread_states(name);
    std::vector<std::string> args = {
        "timeout", "180", "gdb", "-p", name, "-batch", "-nx", "-ex", "thread apply all bt 30"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    pid_t gdb = -1;
    if (::posix_spawnp(&gdb, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
      }
    }
    posix_spawn_file_actions_destroy(&actions);
  }
}

// Waits for `pid` to end within `limit_ms`; kills it (and its process group
// when `group`) when it does not. Returns the wait status, or none on a
// timeout.
std::optional<int> wait_bounded(pid_t pid, int limit_ms, bool group) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, limit_ms);
    while (r < 0 && errno == EINTR);
    ended = r > 0;
    ::close(pidfd);
  }
  if (!ended && group) print_group_stacks(pid);
  if (!ended) ::kill(group ? -pid : pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) return std::nullopt;
  return status;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct WatchState {
  bool appeared = false;
  bool timed_out = false;
};

}  // namespace

PrivateSecretService::PrivateSecretService(Setup setup) {
  const char* child = std::getenv(kChildVar);
  if (child != nullptr && std::string_view(child) == setup_name(setup)) {
    in_child_ = true;
    if (setup == Setup::Keyring) start_daemon();
    return;
  }
  run_child(setup);
}

PrivateSecretService::~PrivateSecretService() {
  if (!in_child_) return;
  stop_daemon();
  if (const char* marker = std::getenv(kMarkerVar)) std::ofstream(marker) << "ran\n";
}

std::filesystem::path PrivateSecretService::home() const {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

void PrivateSecretService::run_child(Setup setup) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  ASSERT_NE(info, nullptr);
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();

  dir_ = std::make_unique<TempDir>();
  const auto root = dir_->path();
  const auto home = root / "home";
  const auto run = root / "run";
  const auto marker = root / "child-ran";
  std::filesystem::create_directories(home / ".local" / "share");
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  std::ofstream(root / "bus.conf") << bus_config(root);

  std::vector<std::string> env;
  static const std::set<std::string_view> replaced = {
      "HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
      "DISPLAY", "WAYLAND_DISPLAY", kChildVar, kMarkerVar, "GNOME_KEYRING_CONTROL",
      // The child runs this one test: the parent's shard of the program
      // would filter it out.
      "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX", "GTEST_SHARD_STATUS_FILE"};
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!replaced.contains(kv.substr(0, kv.find('=')))) env.emplace_back(kv);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_DATA_HOME=" + (home / ".local" / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
  env.push_back("XDG_CACHE_HOME=" + (home / ".cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + run.string());
  env.push_back(std::string(kChildVar) + "=" + setup_name(setup));
  env.push_back(std::string(kMarkerVar) + "=" + marker.string());

  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  std::vector<std::string> args;
  if (setup == Setup::NoBus) {
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
  } else {
    args = {"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--"};
  }
  args.push_back(self);
  args.push_back(filter);
  const bool disabled = std::string_view(info->name()).starts_with("DISABLED_");
  if (disabled) args.push_back("--gtest_also_run_disabled_tests");

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  auto argv = c_strings(args);
  auto envp = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0) << "cannot start " << argv[0] << ": " << std::strerror(rc);

  const auto status = wait_bounded(pid, disabled ? kDisabledChildLimitMs : kChildLimitMs, true);
  // Whatever the child left behind in its process group (a daemon) goes too.
  ::kill(-pid, SIGKILL);
  ASSERT_TRUE(status.has_value()) << "the test under a private Secret Service did not end in time";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the test under a private Secret Service failed (status " << *status << ")";
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the test did not run under the private Secret Service";
}

void PrivateSecretService::start_daemon() {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // It prints its environment settings on standard output; not needed.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  auto argv = c_strings(args);
  const int rc = ::posix_spawnp(&daemon_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    daemon_ = -1;
    FAIL() << "cannot start gnome-keyring-daemon: " << std::strerror(rc);
  }
  const std::string_view password(kPassword);
  EXPECT_EQ(::write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
  ::close(in[1]);

  // Ready once it owns the service name on the bus.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    ADD_FAILURE() << "no session bus: " << error->message;
    g_error_free(error);
    return;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  WatchState state;
  const guint watch = g_bus_watch_name_on_connection(
      bus, kServiceName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<WatchState*>(p)->appeared = true; },
      nullptr, &state, nullptr);
  GSource* timer = g_timeout_source_new_seconds(kDaemonStartLimitS);
  g_source_set_callback(
      timer,
      +[](gpointer p) -> gboolean {
        static_cast<WatchState*>(p)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(timer, ctx);
  while (!state.appeared && !state.timed_out) g_main_context_iteration(ctx, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_bus_unwatch_name(watch);
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
  g_object_unref(bus);
  EXPECT_TRUE(state.appeared) << "gnome-keyring-daemon did not provide " << kServiceName << " in time";
}

void PrivateSecretService::pause_daemon() {
  ASSERT_GT(daemon_, 0);
  ASSERT_EQ(::kill(daemon_, SIGSTOP), 0);
  paused_ = true;
}

void PrivateSecretService::resume_daemon() {
  ASSERT_GT(daemon_, 0);
  ASSERT_EQ(::kill(daemon_, SIGCONT), 0);
  paused_ = false;
}

void PrivateSecretService::restart_service() {
  // The process's shared connection to the service holds a session of the
  // daemon that ended; the next call opens a new one.
  secret_service_disconnect();
  start_daemon();
}

void PrivateSecretService::lock_default_collection() {
  ASSERT_GT(daemon_, 0);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* c =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(c, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, c);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(service);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");
}

void PrivateSecretService::stop_daemon() {
  if (daemon_ <= 0) return;
  if (paused_) ::kill(daemon_, SIGCONT);
  ::kill(daemon_, SIGTERM);
  EXPECT_TRUE(wait_bounded(daemon_, kDaemonStopLimitMs, false).has_value()) << "gnome-keyring-daemon had to be killed";
  daemon_ = -1;
}

}  // namespace lumerk::testing

// GLib and its D-Bus thread synchronise through their own uninstrumented
// code; ThreadSanitizer builds would report those memory hand-overs.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\n"
         "called_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libsecret-1.so.0\n";
}
