// The fuzz targets that reach the credential vault run under a Secret
// Service of their own: on its first input such a target starts its program
// again under a private session bus (dbus-run-session with a bus that
// activates nothing, and a temporary home), and there starts an unlocked
// gnome-keyring-daemon that owns the service while the program runs. The
// program's arguments are kept, so libFuzzer and the fuzz smoke driver
// carry on as they were asked to. Without dbus-run-session the target goes
// on against whatever the session gives (a vault that is unavailable, at
// worst).
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace messenger::fuzzing {

inline constexpr const char* kPrivateSessionVariable = "LUMERK_FUZZ_SECRET_SERVICE";

namespace private_secret_service_detail {

inline pid_t daemon_pid = -1;

inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

inline bool service_owned(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

inline void stop_daemon() {
  if (daemon_pid <= 0) return;
  ::kill(daemon_pid, SIGTERM);
  int status = 0;
  ::waitpid(daemon_pid, &status, 0);
  daemon_pid = -1;
  if (const char* dir = std::getenv(kPrivateSessionVariable)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

// Inside the private session: the daemon, with a fresh login keyring
// unlocked by the password on its standard input, until it owns the
// service.
inline void start_daemon() {
  int in[2];
  if (::pipe(in) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  auto argv = c_strings(args);
  const int rc = ::posix_spawnp(&daemon_pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    daemon_pid = -1;
    std::fprintf(stderr, "private secret service: cannot start gnome-keyring-daemon\n");
    return;
  }
  const std::string_view password = "lumerk-fuzz-keyring-password";
  if (::write(in[1], password.data(), password.size()) < 0) std::perror("private secret service");
  ::close(in[1]);
  std::atexit(stop_daemon);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!service_owned(bus) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  g_object_unref(bus);
}

}  // namespace private_secret_service_detail

// Called at the start of every input; does its work on the first.
inline void enter_private_secret_service() {
  namespace d = private_secret_service_detail;
  static bool entered = false;
  if (entered) return;
  entered = true;
  if (std::getenv(kPrivateSessionVariable) != nullptr) {
    d::start_daemon();
    return;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/lumerk-fuzz-vault-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return;
  const std::filesystem::path root(pattern);
  std::error_code ec;
  std::filesystem::create_directories(root / "home" / ".local" / "share", ec);
  std::filesystem::create_directories(root / "run", ec);
  ::chmod((root / "run").c_str(), 0700);
  std::ofstream(root / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
      << root.string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  const auto home = root / "home";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv(kPrivateSessionVariable, root.c_str(), 1);
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "DBUS_SESSION_BUS_ADDRESS"})
    ::unsetenv(v);
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args = {"dbus-run-session", "--config-file=" + (root / "bus.conf").string(), "--"};
  std::error_code self_ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", self_ec);
  bool first = true;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    const std::string arg = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
    args.push_back(first && !self_ec ? self.string() : arg);
    first = false;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  auto argv = d::c_strings(args);
  std::fflush(nullptr);
  // libFuzzer's timer for slow inputs would outlive the exec and end the
  // session's starter, whose handlers for it are gone.
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "private secret service: cannot start dbus-run-session; the vault is the session's own\n");
  ::unsetenv(kPrivateSessionVariable);
  std::filesystem::remove_all(root, ec);
}

// Returns once what the input's keyring calls left queued has run, so that
// libFuzzer's leak check counts its memory with the input (it compares an
// input's allocations with its releases, and turns itself off once too many
// inputs seem to keep memory). Letting go of an item a search found
// unsubscribes its proxy from the bus's signals, and GDBus frees the
// subscription from an idle source on the process's default main context;
// here nothing runs that context (in the program its window's loop does), so
// every read of a stored entry left a dozen allocations queued there. The
// service is pinged first: the signals it sent about the input's changes
// come before its answer, and so are queued there too. The bus is flushed
// (the unsubscription's message to the bus is freed once it is written),
// and then GLib's own threads are let finish: "gdbus" does the connection's
// reading and writing and "gmain" runs GLib's worker context, and both
// still free what a call handed them after the caller has its answer.
inline void settle_secret_service() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    GVariant* pong = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (pong != nullptr) g_variant_unref(pong);
  }
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (bus != nullptr) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "gdbus" && name != "gmain") continue;
    // Asleep (state S, after the name in parentheses) once it waits for work.
    for (int tries = 0; tries < 100000; ++tries) {
      std::string stat;
      std::getline(std::ifstream(task.path() / "stat"), stat);
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'S') break;
      std::this_thread::yield();
    }
  }
}

// Removes every entry of `application` from the keyring, so that each input
// meets an empty vault.
inline void clear_vault(const std::string& application) {
  static const SecretSchema schema = {
      "org.lumerk.CredentialStore",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* error = nullptr;
  secret_password_clear_sync(&schema, nullptr, &error, "application", application.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
}

}  // namespace messenger::fuzzing
