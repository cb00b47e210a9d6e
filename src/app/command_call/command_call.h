// One page command's call as its body receives it, and its answer: the
// types the command table and every command body share.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace desktop_shell {
class MainQueue;
class ShellApp;
class ShellWindow;
}  // namespace desktop_shell

namespace tarnwick_app {

// What the setup step registers for the life of the program; the commands
// that take `state` get it.
struct AppState {
  std::shared_ptr<messenger::MessengerServiceState> messenger;
  messenger::NetworkService network;
};

// A read argument: none (an optional one absent or null), a text, an
// integer, a boolean, a JSON value or a text map.
using ArgumentValue =
    std::variant<std::monostate, std::string, int64_t, bool, nlohmann::json, std::map<std::string, std::string>>;

// One call, its inputs read.
struct CommandCall {
  std::string command;
  std::shared_ptr<const AppState> state;         // rows taking `state`
  desktop_shell::ShellWindow* window = nullptr;  // rows taking `window` (main thread only)
  desktop_shell::ShellApp* app = nullptr;        // always set
  // The shell's main queue, taken on the main thread with the call: off it
  // the shell is reached through this alone, as a task may still run after
  // the shell has gone (empty without a shell).
  std::shared_ptr<desktop_shell::MainQueue> main_queue;
  std::vector<ArgumentValue> arguments;  // in the row's order
};

// A success is the answer's JSON text; a failure its text.
using CommandAnswer = lumerk::Result<std::string, std::string>;

}  // namespace tarnwick_app
