#include "src/app/start/shell_callbacks.h"

#include <string>
#include <utility>

#include "src/app/windows/windows.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {

namespace {

// The port runs on the runtime and its blocking pool, which the program
// stops only after its shell has gone: it reaches the shell through its
// main queue alone, which drops what comes once the loop has ended, so a
// message handled as the program ends touches nothing of a shell that is
// no longer there.
class ShellIncomingPort final : public messenger::IncomingShellPort {
 public:
  explicit ShellIncomingPort(desktop_shell::ShellApp& app) : shell_(&app), queue_(app.main_queue()) {}

  void request_chat_attention(std::string_view kind, int64_t id) override {
    queue_->post([shell = shell_, kind = std::string(kind), id] { request_chat_attention_on_main(*shell, kind, id); });
  }

  void nudge_conversation_windows(std::string_view kind, int64_t id, bool new_row) override {
    queue_->post([shell = shell_, kind = std::string(kind), id, new_row] {
      nudge_conversation_windows_on_main(*shell, kind, id, new_row);
    });
  }

 private:
  desktop_shell::ShellApp* shell_;
  std::shared_ptr<desktop_shell::MainQueue> queue_;
};

}  // namespace

std::shared_ptr<messenger::IncomingShellPort> shell_incoming_port(desktop_shell::ShellApp& app) {
  return std::make_shared<ShellIncomingPort>(app);
}

messenger::StatusTextCallback shell_status_callback(desktop_shell::ShellApp& app,
                                                    const std::unique_ptr<desktop_shell::Tray>* tray,
                                                    std::shared_ptr<StatusLineRecord> record) {
  desktop_shell::ShellApp* shell = &app;
  // A changed status also tells the buddy list and the settings window to
  // poll: the footer's line (secure once the private route is up) and the
  // Security pane's state would otherwise wait for the page's next
  // refresh, up to 4 s.
  return with_change_notice(tray_status_callback(app, tray, std::move(record)),
                            [shell] { nudge_network_windows(*shell); });
}

}  // namespace tarnwick_app
