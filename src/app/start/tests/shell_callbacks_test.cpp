// The receive road's shell port after the shell has gone: the program stops its
// runtime and blocking pool only after its shell, so a message handled as
// the program ends asks for attention and nudges windows of a shell that is
// no longer there. Nothing of it may be reached then (the test build's
// address checks report any read of the freed shell), and nothing posted
// runs on the main loop.
#include <gtest/gtest.h>
#include <glib.h>

#include <memory>
#include <thread>

#include "src/app/start/shell_callbacks.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {
namespace {

TEST(ShellIncomingPort, AMessageHandledAfterTheShellHasGoneReachesNothingOfIt) {
  auto shell =
      std::make_unique<desktop_shell::ShellApp>("com.tarnwick.test.gone-shell", desktop_shell::WebViewConfig{});
  const std::shared_ptr<messenger::IncomingShellPort> port = shell_incoming_port(*shell);
  ASSERT_TRUE(port);
  shell.reset();
  // From a thread of its own, as the blocking pool's dispatch calls them.
  std::thread late([&port] {
    port->request_chat_attention("dm", 7);
    port->nudge_conversation_windows("dm", 7, true);
    port->nudge_conversation_windows("group", 3, false);
  });
  late.join();
  for (int i = 0; i < 20 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace
}  // namespace tarnwick_app
