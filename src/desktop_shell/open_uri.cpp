#include "src/desktop_shell/open_uri.h"

#include <gio/gio.h>

#include "src/desktop_shell/main_thread.h"

namespace desktop_shell {

lumerk::Result<void, std::string> open_uri(const std::string& uri) {
  require_main_thread("open_uri");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "no handler was started";
    g_clear_error(&error);
    return lumerk::err(std::move(message));
  }
  return {};
}

}  // namespace desktop_shell
