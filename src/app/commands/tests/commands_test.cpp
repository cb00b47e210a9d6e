// The command table: its seventeen rows and where each runs, the argument
// readers' answers (a table of good and bad arguments with the shell's
// frames), the reading order with shell inputs first, and desktop_api and
// desktop_secure_status reaching their bodies, and the security rows
// reaching their commands, a window request that outlives the shell, and a
// task that starts after the state cell has gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "lumerk_tools/off_runtime_jobs.h"
#include "lumerk_tools/runtime.h"
#include "src/app/commands/commands.h"
#include "src/desktop_shell/bridge.h"
#include "src/desktop_shell/main_thread.h"
#include "src/desktop_shell/shell_app.h"

namespace tarnwick_app {
namespace {

using nlohmann::json;

// The arguments as read, as JSON ("none" for an absent one), or the error.
std::string describe(const lumerk::Result<CommandCall, std::string>& call) {
  if (!call) return call.error();
  json out = json::array();
  for (const auto& value : call->arguments) {
    std::visit(
        [&](const auto& held) {
          using T = std::decay_t<decltype(held)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            out.push_back("none");
          else
            out.push_back(json(held));
        },
        value);
  }
  return out.dump();
}

class CommandTable : public ::testing::Test {
 protected:
  CommandTable() {
    managed_.manage(
        std::make_shared<AppState>(AppState{std::make_shared<messenger::MessengerServiceState>("unused.sqlite3"),
                                            messenger::make_network_service(nullptr, nullptr, nullptr)}));
  }
  std::string read(std::string_view command, const json& args) {
    const CommandRow* row = find_command(command);
    if (!row) return "no row";
    return describe(read_inputs(*row, args, managed_, nullptr, nullptr));
  }
  CommandAnswer run_task(std::string_view command, const json& args) {
    auto call = read_inputs(*find_command(command), args, managed_, nullptr, nullptr);
    if (!call) return lumerk::err(call.error());
    auto shared = std::make_shared<CommandCall>(std::move(*call));
    return runtime_.block_on(find_command(command)->task_body(std::move(shared)));
  }

  ManagedState managed_;
  lumerk::Runtime runtime_{2, 2};
};

TEST_F(CommandTable, SeventeenRowsEightOnTheMainThreadNamesExact) {
  std::set<std::string> main, task;
  for (const auto& row : command_table()) {
    (row.runs == Runs::main ? main : task).insert(std::string(row.name));
    EXPECT_TRUE(row.runs == Runs::main ? bool(row.main_body) != bool(row.deferred_body) : bool(row.task_body))
        << row.name;
  }
  EXPECT_EQ(main, (std::set<std::string>{"desktop_diagnostics", "desktop_secure_status", "desktop_open_external",
                                         "desktop_close_current", "desktop_window_control", "desktop_set_always_on_top",
                                         "desktop_apply_v043_geometry", "desktop_presence_debug_log"}));
  EXPECT_EQ(task,
            (std::set<std::string>{"desktop_api", "desktop_peer_security", "desktop_verify_peer",
                                   "desktop_group_security", "desktop_verify_group_member", "desktop_open_window",
                                   "desktop_check_update", "desktop_install_update", "desktop_run_secure_proof"}));
  for (std::string_view name : {"Desktop_api", "desktop_API", "desktop_api ", "", "echo"})
    EXPECT_EQ(find_command(name), nullptr) << name;
  EXPECT_EQ(command_not_found_text("Desktop_api"), "command Desktop_api not found");
}

TEST_F(CommandTable, ArgumentsReadAsTheirKindsOrAnswerTheShellsFrame) {
  auto api_frame = [&](std::string key, std::string cause) {
    return "invalid args `" + key + "` for command `desktop_api`: " + cause;
  };
  auto proof_frame = [](std::string cause) {
    return "invalid args `peerId` for command `desktop_run_secure_proof`: " + cause;
  };
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  const Case cases[] = {
      // desktop_api: action only; methods alike; body any value; params a map of texts or none.
      {"desktop_api", {{"action", "roster"}}, R"(["roster","none","none","none"])"},
      {"desktop_api", {{"action", "roster"}, {"method", "GET"}}, R"(["roster","GET","none","none"])"},
      {"desktop_api", {{"action", "roster"}, {"method", "x"}}, R"(["roster","x","none","none"])"},
      {"desktop_api", {{"action", "roster"}, {"method", nullptr}}, R"(["roster","none","none","none"])"},
      {"desktop_api", {{"action", "roster"}, {"body", "text"}}, R"(["roster","none","text","none"])"},
      {"desktop_api", {{"action", "roster"}, {"body", {{"a", {1, 2}}}}}, R"(["roster","none",{"a":[1,2]},"none"])"},
      {"desktop_api", {{"action", "roster"}, {"params", nullptr}}, R"(["roster","none","none","none"])"},
      {"desktop_api",
       {{"action", "roster"}, {"params", {{"peerId", "7"}}}},
       R"(["roster","none","none",{"peerId":"7"}])"},
      {"desktop_api", {{"action", "roster"}, {"extra", 1}}, R"(["roster","none","none","none"])"},
      {"desktop_api",
       {{"action", "roster"}, {"params", {{"peerId", 7}}}},
       api_frame("params", "expected a string for member `peerId`, found an integer")},
      {"desktop_api",
       {{"action", "roster"}, {"params", json::array({"7"})}},
       api_frame("params", "expected an object of strings, found an array")},
      {"desktop_api",
       {{"action", "roster"}, {"params", "peerId=7"}},
       api_frame("params", "expected an object of strings, found a string")},
      {"desktop_api", {{"action", 5}}, api_frame("action", "expected a string, found an integer")},
      {"desktop_api", {{"action", nullptr}}, api_frame("action", "expected a string, found null")},
      {"desktop_api", json::object(), api_frame("action", "command desktop_api missing required key action")},
      {"desktop_api",
       {{"action", "roster"}, {"method", 1}},
       api_frame("method", "expected a string, found an integer")},
      // The first failure in the row's order answers.
      {"desktop_api",
       {{"method", 1}, {"params", 2}},
       api_frame("action", "command desktop_api missing required key action")},
      {"desktop_api", json::array({1}),
       api_frame("action",
                 "command desktop_api expected a value for key action but the IPC call used a bytes payload")},
      // 64-bit integers.
      {"desktop_run_secure_proof", {{"peerId", 7}}, "[7]"},
      {"desktop_run_secure_proof", {{"peerId", -1}}, "[-1]"},
      {"desktop_run_secure_proof", {{"peerId", INT64_MIN}}, "[-9223372036854775808]"},
      {"desktop_run_secure_proof", {{"peerId", INT64_MAX}}, "[9223372036854775807]"},
      {"desktop_run_secure_proof",
       {{"peerId", 7.5}},
       proof_frame("expected an integer, found a number with a fraction or exponent")},
      {"desktop_run_secure_proof", {{"peerId", "7"}}, proof_frame("expected an integer, found a string")},
      {"desktop_run_secure_proof", json::parse(R"({"peerId": 9223372036854775808})"),
       proof_frame("integer out of range for a signed 64-bit value")},
      {"desktop_run_secure_proof", {{"peerId", nullptr}}, proof_frame("expected an integer, found null")},
      {"desktop_run_secure_proof", json::object(),
       proof_frame("command desktop_run_secure_proof missing required key peerId")},
      // Optional texts of desktop_open_window; its mode is required.
      {"desktop_open_window", {{"mode", "settings"}}, R"(["settings","none","none","none"])"},
      {"desktop_open_window",
       {{"mode", "chat"}, {"kind", "dm"}, {"id", "7"}, {"title", nullptr}},
       R"(["chat","dm","7","none"])"},
      {"desktop_open_window",
       {{"kind", "dm"}},
       "invalid args `mode` for command `desktop_open_window`: command desktop_open_window missing required key mode"},
      // Booleans and the texts of the group rows.
      {"desktop_set_always_on_top",
       {{"enabled", true}},
       "command desktop_set_always_on_top was called from a window that has gone"},
      {"desktop_verify_group_member", {{"groupId", "12"}, {"peerId", 3}}, R"(["12",3])"},
      {"desktop_verify_group_member",
       {{"groupId", 12}, {"peerId", 3}},
       "invalid args `groupId` for command `desktop_verify_group_member`: expected a string, found an integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.command, c.args), c.expected) << c.command << " " << c.args.dump();

  // Booleans, read without a window row.
  CommandArgument enabled{"enabled", ArgumentKind::boolean};
  EXPECT_EQ(std::get<bool>(*read_argument({{"enabled", false}}, "c", enabled)), false);
  EXPECT_EQ(read_argument({{"enabled", 1}}, "c", enabled).error(),
            "invalid args `enabled` for command `c`: expected a boolean, found an integer");
  EXPECT_EQ(read_argument(json::object(), "c", enabled).error(),
            "invalid args `enabled` for command `c`: command c missing required key enabled");
}

TEST_F(CommandTable, AnEmptyStateCellAnswersBeforeAnyArgumentIsRead) {
  ManagedState empty;
  auto call = read_inputs(*find_command("desktop_api"), json::object(), empty, nullptr, nullptr);
  EXPECT_EQ(call.error(),
            "state not managed for field `state` on command `desktop_api`. You must call `.manage()` before using "
            "this command");
  // Rows without the state input do not need it.
  EXPECT_EQ(describe(read_inputs(*find_command("desktop_open_external"), {{"url", "https://x.test/"}}, empty, nullptr,
                                 nullptr)),
            R"(["https://x.test/"])");
}

TEST_F(CommandTable, DesktopApiReachesTheDispatcherAndPassesItsTextsOn) {
  EXPECT_EQ(run_task("desktop_api", {{"action", ""}}).error(), "Unsupported local Messenger action: ");
  EXPECT_EQ(run_task("desktop_api", {{"action", "Roster"}, {"method", "GET"}}).error(),
            "Unsupported local Messenger action: Roster");
  // The transport proof's row reaches the proof, which finds nobody signed in.
  EXPECT_EQ(run_task("desktop_run_secure_proof", {{"peerId", 7}}).error(),
            "Secure messaging is not initialized for this account.");
}

TEST_F(CommandTable, TheSecurityRowsReachTheirCommands) {
  // Nobody is signed in on this state: the commands' own texts, the group
  // id's before any service runs.
  const std::string not_signed_in = "Secure messaging is not initialized for this account.";
  EXPECT_EQ(run_task("desktop_peer_security", {{"peerId", 7}}).error(), not_signed_in);
  EXPECT_EQ(run_task("desktop_verify_peer", {{"peerId", 7}}).error(), not_signed_in);
  EXPECT_EQ(run_task("desktop_group_security", {{"groupId", "12"}}).error(), not_signed_in);
  EXPECT_EQ(run_task("desktop_verify_group_member", {{"groupId", "+12"}, {"peerId", 3}}).error(), not_signed_in);
  for (const char* text : {"", "12 ", "1.5", "a", "9223372036854775808"}) {
    EXPECT_EQ(run_task("desktop_group_security", {{"groupId", text}}).error(), "Invalid group ID.") << text;
    EXPECT_EQ(run_task("desktop_verify_group_member", {{"groupId", text}, {"peerId", 3}}).error(), "Invalid group ID.")
        << text;
  }
}

TEST_F(CommandTable, MainRowsRunInTheHandlerAndTaskRowsOnTheRuntime) {
  desktop_shell::mark_main_thread();
  std::promise<bool> main_ran, task_ran;
  std::thread::id main_thread, task_thread;
  std::vector<CommandRow> table;
  table.push_back({"main_row",
                   ShellInput::none,
                   {{"value", ArgumentKind::integer}},
                   Runs::main,
                   [&](CommandCall& call) -> CommandAnswer {
                     main_thread = std::this_thread::get_id();
                     main_ran.set_value(desktop_shell::is_main_thread() && std::get<int64_t>(call.arguments[0]) == 3);
                     return std::string("null");
                   },
                   nullptr});
  table.push_back({"task_row",
                   ShellInput::state,
                   {},
                   Runs::task,
                   nullptr,
                   [&](std::shared_ptr<CommandCall> call) -> lumerk::Awaitable<CommandAnswer> {
                     task_thread = std::this_thread::get_id();
                     task_ran.set_value(!desktop_shell::is_main_thread() && call->state != nullptr);
                     co_return std::string("null");
                   }});
  CommandContext context{nullptr, runtime_.executor(), &managed_};
  EXPECT_TRUE(invoke_handler(context, table, {"main", "main_row", {{"value", 3}}}, desktop_shell::Responder()));
  EXPECT_EQ(main_thread, std::this_thread::get_id());
  EXPECT_TRUE(main_ran.get_future().get());
  EXPECT_TRUE(invoke_handler(context, table, {"main", "task_row", json::object()}, desktop_shell::Responder()));
  EXPECT_TRUE(task_ran.get_future().get());
  EXPECT_NE(task_thread, std::this_thread::get_id());
  // A refused argument: the body does not run.
  EXPECT_TRUE(invoke_handler(context, table, {"main", "main_row", {{"value", "3"}}}, desktop_shell::Responder()));
  EXPECT_FALSE(invoke_handler(context, table, {"main", "Main_row", json::object()}, desktop_shell::Responder()));
}

// A task row's task may start on the runtime only after the loop has ended
// and the program's state cell has gone: it runs on the state read with the
// call, and reads nothing of the cell (here an empty cell is made where the
// old one was, so a late read finds no state).
TEST_F(CommandTable, ATaskStartedAfterTheStateCellHasGoneRunsOnTheStateOfItsCall) {
  lumerk::Runtime runtime(1, 1);
  struct CellStorage {
    alignas(ManagedState) unsigned char bytes[sizeof(ManagedState)];
  };
  auto storage = std::make_unique<CellStorage>();
  auto* cell = new (storage->bytes) ManagedState();
  cell->manage(managed_.get());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The runtime's one worker is held, so the task starts only once released.
  boost::asio::post(runtime.executor(), [released] { released.wait(); });
  std::promise<bool> ran;
  std::vector<CommandRow> table;
  table.push_back({"task_row",
                   ShellInput::state,
                   {},
                   Runs::task,
                   nullptr,
                   [&](std::shared_ptr<CommandCall> call) -> lumerk::Awaitable<CommandAnswer> {
                     ran.set_value(call->state == managed_.get());
                     co_return std::string("null");
                   }});
  CommandContext context{nullptr, runtime.executor(), cell};
  ASSERT_TRUE(invoke_handler(context, table, {"main", "task_row", json::object()}, desktop_shell::Responder()));
  cell->~ManagedState();
  new (storage->bytes) ManagedState();
  release.set_value();
  std::future<bool> outcome = ran.get_future();
  const bool ended = outcome.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  std::launder(reinterpret_cast<ManagedState*>(storage->bytes))->~ManagedState();
  ASSERT_TRUE(ended) << "the task never ran: it read the state cell after it had gone";
  EXPECT_TRUE(outcome.get()) << "the task ran without the state of its call";
}

// desktop_open_window waits for the main thread on the blocking pool, which
// the program stops only after its shell has gone: a request still waiting
// for the pool then answers that the program is closing, and reads nothing
// of the shell (the test build's address checks report any read of it).
TEST_F(CommandTable, AWindowRequestTheShellOutlivesNoLongerReachesIt) {
  auto runtime = std::make_unique<lumerk::Runtime>(1, 1);
  auto shell =
      std::make_unique<desktop_shell::ShellApp>("com.tarnwick.test.gone-shell", desktop_shell::WebViewConfig{});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runtime->post_blocking([released] { released.wait(); });
  // The pool's first job is let go on every way out of the test, so the
  // runtime's end, which joins the pool, is not left waiting on it.
  const std::shared_ptr<void> let_go(nullptr, [&release](void*) {
    try {
      release.set_value();
    } catch (const std::future_error&) {  // let go already
    }
  });
  const auto in_flight = [](std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lumerk::off_runtime_jobs_in_flight() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  CommandContext context{shell.get(), runtime->executor(), &managed_};
  ASSERT_TRUE(
      invoke_handler(context, {"main", "desktop_open_window", {{"mode", "settings"}}}, desktop_shell::Responder()));
  ASSERT_TRUE(in_flight(1)) << "the request's wait never reached the blocking pool";
  shell.reset();
  release.set_value();
  if (!in_flight(0)) {
    ADD_FAILURE() << "the request's wait on the pool never ended";
    // The runtime's end would join the pool, which still runs the wait:
    // it is left to the process's end instead, so the run goes on.
    (void)runtime.release();
  }
}

}  // namespace
}  // namespace tarnwick_app
