// A private Secret Service for one test. Constructed in the test program, it
// runs the current test again in a child process under its own D-Bus session
// (dbus-run-session with a bus that activates nothing) and a temporary home,
// waits for it within a bound and expects it to pass; in_child() is then
// false and the test body returns. In that child, in_child() is true and,
// for Setup::Keyring, a gnome-keyring-daemon with a fresh login keyring,
// unlocked with a password on its standard input, owns the service until
// the object is destroyed.
//
//   TEST(Suite, Name) {
//     PrivateSecretService service(PrivateSecretService::Setup::Keyring);
//     if (!service.in_child()) return;
//     ...
//   }
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lumerk_tools/testing/test_support.h"

namespace lumerk::testing {

class PrivateSecretService {
 public:
  enum class Setup {
    Keyring,   // a session bus and an unlocked gnome-keyring-daemon
    NoDaemon,  // a session bus on which nobody provides the service
    NoBus,     // a session bus address where no bus listens
  };

  explicit PrivateSecretService(Setup setup);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  bool in_child() const { return in_child_; }
  // The child's home; its keyrings are under home()/.local/share/keyrings.
  std::filesystem::path home() const;

  // Child with Setup::Keyring: stops and resumes the daemon (SIGSTOP,
  // SIGCONT), so that calls to it hang.
  void pause_daemon();
  void resume_daemon();
  // Child with Setup::Keyring: ends the daemon, so that calls fail at once
  // (nobody owns the service), and starts it again on the same keyrings.
  void stop_service() { stop_daemon(); }
  void restart_service();
  // Child with Setup::Keyring: locks the default collection, as a desktop
  // does at screen lock; nobody can answer the unlock prompt here.
  void lock_default_collection();

 private:
  void run_child(Setup setup);
  void start_daemon();
  void stop_daemon();

  bool in_child_ = false;
  std::unique_ptr<TempDir> dir_;  // parent only
  pid_t daemon_ = -1;             // child only
  bool paused_ = false;
};

}  // namespace lumerk::testing
