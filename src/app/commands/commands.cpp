#include "src/app/commands/commands.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <limits>

#include "lumerk_tools/outcome_slot.h"
#include "lumerk_tools/spawn.h"
#include "src/app/commands/diagnostics.h"
#include "src/app/commands/window_commands.h"
#include "src/app/windows/windows.h"
#include "src/app/update/update_commands.h"
#include "src/desktop_shell/bridge.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_app.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/desktop_api/desktop_api.h"
#include "src/secure_service/desktop_api/security_commands.h"
#include "src/secure_service/trust/secure_diagnostics.h"
#include "src/secure_service/trust/secure_proof.h"

namespace tarnwick_app {
namespace {

using nlohmann::json;

std::string_view json_type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a number with a fraction or exponent";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

std::string mismatch(std::string_view expected, const json& found) {
  return fmt::format("expected {}, found {}", expected, json_type_name(found));
}

// The cause of a value that does not read as `kind`, or none.
std::optional<std::string> convert(const json& value, ArgumentKind kind, ArgumentValue& out) {
  switch (kind) {
    case ArgumentKind::text:
    case ArgumentKind::optional_text:
      if (!value.is_string()) return mismatch("a string", value);
      out = value.get<std::string>();
      return std::nullopt;
    case ArgumentKind::boolean:
      if (!value.is_boolean()) return mismatch("a boolean", value);
      out = value.get<bool>();
      return std::nullopt;
    case ArgumentKind::integer:
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          return std::string("integer out of range for a signed 64-bit value");
        out = static_cast<int64_t>(value.get<uint64_t>());
        return std::nullopt;
      }
      if (!value.is_number_integer()) return mismatch("an integer", value);
      out = value.get<int64_t>();
      return std::nullopt;
    case ArgumentKind::optional_json: out = value; return std::nullopt;
    case ArgumentKind::optional_text_map: {
      if (!value.is_object()) return mismatch("an object of strings", value);
      std::map<std::string, std::string> map;
      for (const auto& [key, member] : value.items()) {
        if (!member.is_string())
          return fmt::format("expected a string for member `{}`, found {}", key, json_type_name(member));
        map.emplace(key, member.get<std::string>());
      }
      out = std::move(map);
      return std::nullopt;
    }
  }
  return std::string("unknown argument kind");
}

bool optional_kind(ArgumentKind kind) {
  return kind == ArgumentKind::optional_text || kind == ArgumentKind::optional_json ||
         kind == ArgumentKind::optional_text_map;
}

template <class T>
std::optional<T> optional_value(const ArgumentValue& value) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  return std::nullopt;
}

lumerk::Awaitable<CommandAnswer> run_desktop_api(std::shared_ptr<CommandCall> call) {
  auto& args = call->arguments;
  auto action = std::get<std::string>(args[0]);
  auto method = optional_value<std::string>(args[1]);
  auto body = optional_value<json>(args[2]);
  auto params = optional_value<std::map<std::string, std::string>>(args[3]);
  auto running = messenger::desktop_api(call->state->messenger, call->state->network, std::move(action),
                                        std::move(method).value_or(std::string()), std::move(body), std::move(params));
  auto answer = co_await std::move(running);
  co_return answer;
}

// The security commands: `peerId` is a read integer, `groupId` a read text.
lumerk::Awaitable<CommandAnswer> run_peer_security(std::shared_ptr<CommandCall> call) {
  auto running = messenger::desktop_peer_security(call->state->messenger, std::get<int64_t>(call->arguments[0]));
  auto answer = co_await std::move(running);
  co_return answer;
}

lumerk::Awaitable<CommandAnswer> run_verify_peer(std::shared_ptr<CommandCall> call) {
  auto running = messenger::desktop_verify_peer(call->state->messenger, std::get<int64_t>(call->arguments[0]));
  auto answer = co_await std::move(running);
  co_return answer;
}

lumerk::Awaitable<CommandAnswer> run_group_security(std::shared_ptr<CommandCall> call) {
  auto running = messenger::desktop_group_security(call->state->messenger, std::get<std::string>(call->arguments[0]));
  auto answer = co_await std::move(running);
  co_return answer;
}

lumerk::Awaitable<CommandAnswer> run_verify_group_member(std::shared_ptr<CommandCall> call) {
  auto running = messenger::desktop_verify_group_member(
      call->state->messenger, std::get<std::string>(call->arguments[0]), std::get<int64_t>(call->arguments[1]));
  auto answer = co_await std::move(running);
  co_return answer;
}

lumerk::Awaitable<CommandAnswer> run_secure_proof(std::shared_ptr<CommandCall> call) {
  auto running = messenger::desktop_run_secure_proof(call->state->messenger, call->state->network,
                                                     std::get<int64_t>(call->arguments[0]));
  auto answer = co_await std::move(running);
  co_return answer;
}

CommandAnswer run_secure_status(CommandCall& call) {
  return messenger::serialize_secure_status(messenger::secure_status(*call.state->messenger));
}

// The secure part reads the database and the vault on the blocking pool;
// the network part is the snapshot taken when the call came.
lumerk::Awaitable<void> answer_diagnostics(std::shared_ptr<messenger::MessengerServiceState> state,
                                           messenger::NetworkMetrics metrics, AnswerLater answer) {
  auto reading =
      lumerk::run_blocking("secure diagnostics", [state] { return messenger::build_secure_diagnostics(*state); });
  auto secure = co_await std::move(reading);
  lumerk::OutcomeSlot<CommandAnswer> outcome;
  if (secure)
    outcome = diagnostics_text(metrics, *secure);
  else
    outcome = lumerk::err(std::move(secure.error()));
  answer(std::move(outcome).take());
}

void run_diagnostics(CommandCall& call, lumerk::Executor runtime, AnswerLater answer) {
  boost::asio::co_spawn(
      runtime,
      answer_diagnostics(call.state->messenger, call.state->network.network_metrics_snapshot(), std::move(answer)),
      boost::asio::detached);
}

CommandAnswer run_presence_debug_log(CommandCall& call) {
  auto appended = append_presence_debug_line(std::get<std::string>(call.arguments[0]));
  if (!appended) return lumerk::err(std::move(appended.error()));
  return std::string("null");
}

// The request is read on the runtime; the lookup and the creation run as
// one step on the main thread, so overlapping requests for one label give
// one window. The wait for the main thread is on the blocking pool.
lumerk::Awaitable<CommandAnswer> run_open_window(std::shared_ptr<CommandCall> call) {
  auto& args = call->arguments;
  auto spec = window_request(kAppOrigin, std::get<std::string>(args[0]), optional_value<std::string>(args[1]),
                             optional_value<std::string>(args[2]), optional_value<std::string>(args[3]));
  lumerk::OutcomeSlot<CommandAnswer> outcome;
  if (!spec) {
    outcome = lumerk::err(std::move(spec.error()));
  } else if (!call->app || !call->main_queue) {
    outcome = lumerk::err(std::string("Could not open desktop window: no application"));
  } else {
    desktop_shell::ShellApp* app = call->app;
    auto opening = lumerk::run_blocking(
        "open window", [app, queue = call->main_queue, spec = std::move(*spec)]() -> CommandAnswer {
          auto done = desktop_shell::call_on_main(*queue, [app, &spec] { return open_or_raise_window(*app, spec); });
          if (!done) return lumerk::err(std::string("Could not open desktop window: the program is closing"));
          return std::move(*done);
        });
    auto opened = co_await std::move(opening);
    outcome = std::move(opened);
  }
  co_return std::move(outcome).take();
}

CommandAnswer run_open_external(CommandCall& call) { return open_external(std::get<std::string>(call.arguments[0])); }
CommandAnswer run_close_current(CommandCall& call) { return close_current(*call.window); }
CommandAnswer run_window_control(CommandCall& call) {
  return window_control(*call.window, std::get<std::string>(call.arguments[0]));
}
CommandAnswer run_set_always_on_top(CommandCall& call) {
  return set_always_on_top(*call.window, std::get<bool>(call.arguments[0]));
}
CommandAnswer run_apply_compact_geometry(CommandCall& call) {
  return apply_compact_geometry(*call.window, std::get<std::string>(call.arguments[0]));
}

constexpr CommandArgument kPeerId{"peerId", ArgumentKind::integer};
constexpr CommandArgument kGroupId{"groupId", ArgumentKind::text};

std::vector<CommandRow> make_table() {
  using K = ArgumentKind;
  std::vector<CommandRow> rows;
  auto task = [&](std::string_view name, ShellInput input, std::vector<CommandArgument> arguments, TaskBody body) {
    rows.push_back({name, input, std::move(arguments), Runs::task, nullptr, std::move(body)});
  };
  auto main = [&](std::string_view name, ShellInput input, std::vector<CommandArgument> arguments, MainBody body) {
    rows.push_back({name, input, std::move(arguments), Runs::main, std::move(body), nullptr});
  };
  auto deferred = [&](std::string_view name, ShellInput input, std::vector<CommandArgument> arguments,
                      DeferredBody body) {
    rows.push_back({name, input, std::move(arguments), Runs::main, nullptr, nullptr, std::move(body)});
  };
  task(
      "desktop_api", ShellInput::state,
      {{"action", K::text}, {"method", K::optional_text}, {"body", K::optional_json}, {"params", K::optional_text_map}},
      &run_desktop_api);
  deferred("desktop_diagnostics", ShellInput::state, {}, &run_diagnostics);
  main("desktop_secure_status", ShellInput::state, {}, &run_secure_status);
  task("desktop_peer_security", ShellInput::state, {kPeerId}, &run_peer_security);
  task("desktop_verify_peer", ShellInput::state, {kPeerId}, &run_verify_peer);
  task("desktop_group_security", ShellInput::state, {kGroupId}, &run_group_security);
  task("desktop_verify_group_member", ShellInput::state, {kGroupId, kPeerId}, &run_verify_group_member);
  task("desktop_open_window", ShellInput::app,
       {{"mode", K::text}, {"kind", K::optional_text}, {"id", K::optional_text}, {"title", K::optional_text}},
       &run_open_window);
  task("desktop_check_update", ShellInput::app, {}, &desktop_check_update);
  task("desktop_install_update", ShellInput::app, {}, &desktop_install_update);
  task("desktop_run_secure_proof", ShellInput::state, {kPeerId}, &run_secure_proof);
  main("desktop_open_external", ShellInput::none, {{"url", K::text}}, &run_open_external);
  main("desktop_close_current", ShellInput::window, {}, &run_close_current);
  main("desktop_window_control", ShellInput::window, {{"action", K::text}}, &run_window_control);
  main("desktop_set_always_on_top", ShellInput::window, {{"enabled", K::boolean}}, &run_set_always_on_top);
  main("desktop_presence_debug_log", ShellInput::none, {{"line", K::text}}, &run_presence_debug_log);
  main("desktop_apply_v043_geometry", ShellInput::window, {{"mode", K::text}}, &run_apply_compact_geometry);
  return rows;
}

void answer(desktop_shell::Responder& responder, CommandAnswer outcome) {
  if (outcome)
    responder.resolve_json_text(std::move(*outcome));
  else
    responder.reject(std::move(outcome.error()));
}

lumerk::Awaitable<void> run_task(const CommandRow* row, CommandCall call,
                                 std::shared_ptr<desktop_shell::MainQueue> main_queue,
                                 desktop_shell::Responder responder) {
  auto shared = std::make_shared<CommandCall>(std::move(call));
  shared->main_queue = std::move(main_queue);
  auto running = row->task_body(std::move(shared));
  CommandAnswer done = co_await std::move(running);
  answer(responder, std::move(done));
}

}  // namespace

void ManagedState::manage(std::shared_ptr<const AppState> state) {
  std::lock_guard lock(mutex_);
  if (!state_) state_ = std::move(state);
}

std::shared_ptr<const AppState> ManagedState::get() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::string state_not_managed_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. You must call `.manage()` before using this command",
      command);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("command {} not found", command); }

lumerk::Result<ArgumentValue, std::string> read_argument(const json& args, std::string_view command,
                                                         const CommandArgument& argument) {
  auto frame = [&](std::string cause) {
    return lumerk::err(fmt::format("invalid args `{}` for command `{}`: {}", argument.key, command, cause));
  };
  if (!args.is_object())
    return frame(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                             argument.key));
  auto it = args.find(argument.key);
  bool optional = optional_kind(argument.kind);
  if (it == args.end()) {
    if (optional) return ArgumentValue{};
    return frame(fmt::format("command {} missing required key {}", command, argument.key));
  }
  if (optional && it->is_null()) return ArgumentValue{};
  ArgumentValue value;
  if (auto cause = convert(*it, argument.kind, value)) return frame(std::move(*cause));
  return value;
}

std::span<const CommandRow> command_table() {
  static const std::vector<CommandRow> table = make_table();
  return table;
}

const CommandRow* find_command(std::span<const CommandRow> table, std::string_view name) {
  for (const auto& row : table)
    if (row.name == name) return &row;
  return nullptr;
}

const CommandRow* find_command(std::string_view name) { return find_command(command_table(), name); }

lumerk::Result<CommandCall, std::string> read_inputs(const CommandRow& row, const json& args,
                                                     const ManagedState& managed, desktop_shell::ShellApp* app,
                                                     desktop_shell::ShellWindow* window) {
  CommandCall call;
  call.command = std::string(row.name);
  call.app = app;
  if (row.input == ShellInput::state) {
    call.state = managed.get();
    if (!call.state) return lumerk::err(state_not_managed_text(row.name));
  } else if (row.input == ShellInput::window) {
    if (!window) return lumerk::err(fmt::format("command {} was called from a window that has gone", row.name));
    call.window = window;
  }
  for (const auto& argument : row.arguments) {
    auto value = read_argument(args, row.name, argument);
    if (!value) return lumerk::err(std::move(value.error()));
    call.arguments.push_back(std::move(*value));
  }
  return call;
}

bool invoke_handler(const CommandContext& context, desktop_shell::Invocation call, desktop_shell::Responder responder) {
  return invoke_handler(context, command_table(), std::move(call), std::move(responder));
}

bool invoke_handler(const CommandContext& context, std::span<const CommandRow> table, desktop_shell::Invocation call,
                    desktop_shell::Responder responder) {
  const CommandRow* row = find_command(table, call.command);
  if (!row) {
    responder.reject(command_not_found_text(call.command));
    return false;
  }
  if (row->runs == Runs::main) {
    desktop_shell::ShellWindow* window =
        row->input == ShellInput::window && context.app ? context.app->window(call.window_label) : nullptr;
    auto inputs = read_inputs(*row, call.args, *context.managed, context.app, window);
    if (!inputs) {
      responder.reject(std::move(inputs.error()));
      return true;
    }
    if (row->deferred_body) {
      auto waiting = std::make_shared<desktop_shell::Responder>(std::move(responder));
      row->deferred_body(*inputs, context.runtime,
                         [waiting](CommandAnswer outcome) { answer(*waiting, std::move(outcome)); });
      return true;
    }
    answer(responder, row->main_body(*inputs));
    return true;
  }
  // The inputs, the state among them, and the shell's queue are taken
  // here, on the main thread, where the shell and the state cell are sure
  // to be there: the task may start only after the loop has ended.
  auto inputs = read_inputs(*row, call.args, *context.managed, context.app, nullptr);
  if (!inputs) {
    responder.reject(std::move(inputs.error()));
    return true;
  }
  boost::asio::co_spawn(
      context.runtime,
      run_task(row, std::move(*inputs), context.app ? context.app->main_queue() : nullptr, std::move(responder)),
      boost::asio::detached);
  return true;
}

}  // namespace tarnwick_app
