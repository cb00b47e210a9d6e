// The program's navigation policy over the address a page asks for (the
// first byte's low bit asks for a new window, the rest is the address):
// never crashes; it lets a navigation go on only in the same window, and
// only to an address that GLib's own reader, when it reads it, finds on the
// app's scheme and host with no port and no user part.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/desktop_shell/web_view_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  desktop_shell::NavigationRequest request;
  request.window_label = "main";
  request.new_window = (data[0] & 1) != 0;
  request.uri.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!desktop_shell::stays_on_app_origin(request, "tarnwick://app")) return 0;
  if (request.new_window) std::abort();
  // The engine hands the policy a C string.
  if (request.uri.find('\0') != std::string::npos) return 0;
  GUri* uri = g_uri_parse(request.uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return 0;
  const char* host = g_uri_get_host(uri);
  const bool app = g_ascii_strcasecmp(g_uri_get_scheme(uri), "tarnwick") == 0 && host != nullptr &&
                   g_ascii_strcasecmp(host, "app") == 0 && g_uri_get_port(uri) == -1 &&
                   g_uri_get_userinfo(uri) == nullptr;
  g_uri_unref(uri);
  if (!app) std::abort();
  return 0;
}
