// The window request reader over four texts split from the input by NUL
// bytes (mode, kind, id, title; a missing one is absent): no crash; a
// request read is one of the three kinds with its sizes, and a chat's label
// names a positive id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/commands/window_commands.h"
#include "src/desktop_shell/shell_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::optional<std::string>> parts(4);
  for (size_t i = 0; i < 4 && !input.empty(); ++i) {
    auto end = input.find('\0');
    parts[i] = std::string(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  auto spec = tarnwick_app::window_request("o:", parts[0].value_or(""), parts[1], parts[2], parts[3]);
  if (!spec) {
    if (spec.error() != tarnwick_app::kUnsupportedWindowType &&
        spec.error() != tarnwick_app::kInvalidConversationWindow)
      std::abort();
    return 0;
  }
  if (spec->title.empty() || spec->min_width <= 0 || spec->width < spec->min_width) std::abort();
  if (spec->label != "settings" && spec->label != "group-create") {
    if (spec->label.rfind("chat-dm-", 0) != 0 && spec->label.rfind("chat-group-", 0) != 0) std::abort();
    const std::string id = spec->label.substr(spec->label.rfind('-') + 1);
    if (id.empty() || id[0] == '0' || id.find_first_not_of("0123456789") != std::string::npos) std::abort();
  }
  return 0;
}
