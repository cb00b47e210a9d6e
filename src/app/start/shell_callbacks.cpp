#include "src/app/start/shell_callbacks.h"

#include <string>
#include <utility>

#include "src/app/windows/windows.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {

IncomingHandlers shell_incoming_handlers(desktop_shell::ShellApp& app, lumerk::Executor runtime) {
  // The handlers run on the runtime and its blocking pool, which the program
  // stops only after its shell has gone: they reach the shell through its
  // main queue alone, which drops what comes once the loop has ended, so a
  // message handled as the program ends touches nothing of a shell that is
  // no longer there.
  desktop_shell::ShellApp* shell = &app;
  std::shared_ptr<desktop_shell::MainQueue> queue = app.main_queue();
  IncomingHandlers handlers =
      program_incoming_handlers(std::move(runtime), [shell, queue](std::string_view kind, int64_t id) {
        queue->post([shell, kind = std::string(kind), id] { request_chat_attention(*shell, kind, id); });
      });
  handlers.nudge = [shell, queue](std::string_view kind, int64_t id, bool new_row) {
    queue->post(
        [shell, kind = std::string(kind), id, new_row] { nudge_conversation_windows(*shell, kind, id, new_row); });
  };
  return handlers;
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
