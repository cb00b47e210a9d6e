// The page's call as the bridge's script posts it ({"name", "args"} as JSON
// text): never crashes; a call it reads has the text's name and an object
// for its arguments (the text's own, or an empty one when it has none).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/desktop_shell/bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = desktop_shell::read_bridge_message(text);
  if (!call) return 0;
  if (!call->args.is_object() || !call->window_label.empty()) std::abort();
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || message.at("name").get<std::string>() != call->command) std::abort();
  if (message.contains("args") ? message.at("args") != call->args : !call->args.empty()) std::abort();
  return 0;
}
