// A command name and its argument JSON through the table's readers: the
// first line of the input is the name, the rest the argument text. No crash;
// a row's inputs are read or refused with the shell's texts, never anything
// else, and a read integer or text keeps its kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/commands/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view name = input.substr(0, newline);
  std::string_view text = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  auto args = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (args.is_discarded()) return 0;
  static ManagedState managed;
  static const bool filled = (managed.manage(std::make_shared<AppState>()), true);
  (void)filled;
  const CommandRow* row = find_command(name);
  if (!row) return 0;
  auto call = read_inputs(*row, args, managed, nullptr, nullptr);
  if (!call) {
    const std::string& error = call.error();
    if (error.rfind("invalid args `", 0) != 0 && error.find("window that has gone") == std::string::npos) std::abort();
    return 0;
  }
  if (call->arguments.size() != row->arguments.size()) std::abort();
  for (size_t i = 0; i < row->arguments.size(); ++i) {
    const auto& value = call->arguments[i];
    switch (row->arguments[i].kind) {
      case ArgumentKind::text:
        if (!std::holds_alternative<std::string>(value)) std::abort();
        break;
      case ArgumentKind::integer:
        if (!std::holds_alternative<int64_t>(value)) std::abort();
        break;
      case ArgumentKind::boolean:
        if (!std::holds_alternative<bool>(value)) std::abort();
        break;
      default: break;
    }
  }
  return 0;
}
