// The page's commands: the table of the seventeen commands (name, page
// arguments with their kinds, the shell input each takes, whether it runs on
// the main thread or as a task on the runtime, its body), the readers of
// their arguments with the shell's argument errors, and invoke_handler,
// which routes one call of the bridge and answers it once.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/app/command_call/command_call.h"

namespace desktop_shell {
class MainQueue;
class ShellApp;
class ShellWindow;
struct Invocation;
class Responder;
}  // namespace desktop_shell

namespace tarnwick_app {

// The managed-state cell: empty until the setup step fills it, once.
class ManagedState {
 public:
  void manage(std::shared_ptr<const AppState> state);
  std::shared_ptr<const AppState> get() const;

 private:
  mutable std::mutex mutex_;  // a leaf
  std::shared_ptr<const AppState> state_;
};

enum class ArgumentKind { text, optional_text, integer, boolean, optional_json, optional_text_map };
enum class ShellInput { none, state, window, app };
enum class Runs { main, task };

struct CommandArgument {
  std::string_view key;
  ArgumentKind kind;
};

// Reads one page argument of `command` from the call's argument value; the
// error is the whole answer text ("invalid args `KEY` for command `CMD`: ...").
lumerk::Result<ArgumentValue, std::string> read_argument(const nlohmann::json& args, std::string_view command,
                                                         const CommandArgument& argument);
// The answer when the cell is empty.
std::string state_not_managed_text(std::string_view command);
// The shell's answer for a name no row bears.
std::string command_not_found_text(std::string_view command);

// A row's bodies, on the main thread or as a task on the runtime.
using MainBody = std::function<CommandAnswer(CommandCall&)>;
using TaskBody = std::function<lumerk::Awaitable<CommandAnswer>(std::shared_ptr<CommandCall>)>;
// A main row that answers later: its body runs on the main thread, may hand
// blocking work to the runtime, and calls the answer once, from any thread.
using AnswerLater = std::function<void(CommandAnswer)>;
using DeferredBody = std::function<void(CommandCall&, lumerk::Executor runtime, AnswerLater answer)>;

struct CommandRow {
  std::string_view name;
  ShellInput input;
  std::vector<CommandArgument> arguments;
  Runs runs;
  MainBody main_body;          // for Runs::main
  TaskBody task_body;          // for Runs::task
  DeferredBody deferred_body;  // for Runs::main rows that answer later (main_body empty)
};

// The seventeen rows, each with its body.
std::span<const CommandRow> command_table();
// The row named exactly `name` (letter case counts); none for any other.
const CommandRow* find_command(std::string_view name);
const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name);

// Reads the row's inputs in order, shell inputs first; the first failure's
// text. `window` is looked up only for rows taking it.
lumerk::Result<CommandCall, std::string> read_inputs(const CommandRow& row, const nlohmann::json& args,
                                                     const ManagedState& managed, desktop_shell::ShellApp* app,
                                                     desktop_shell::ShellWindow* window);

struct CommandContext {
  desktop_shell::ShellApp* app = nullptr;
  lumerk::Executor runtime;
  const ManagedState* managed = nullptr;
};

// Main thread. Answers the call once: main rows at once, task rows from a
// task of their own on the runtime (their inputs read here first, a failure
// answered at once); an unknown name with the shell's "not found" text.
// False for an unknown name.
bool invoke_handler(const CommandContext& context, desktop_shell::Invocation call, desktop_shell::Responder responder);
// The same over another table (tests).
bool invoke_handler(const CommandContext& context, std::span<const CommandRow> table, desktop_shell::Invocation call,
                    desktop_shell::Responder responder);

}  // namespace tarnwick_app
