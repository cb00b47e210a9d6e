// lumerk-test-node CONFIG: starts one network core from the configuration
// file CONFIG (test_node_config.h), attaches it, and answers the line
// commands of standard input (test_node_command.h) with one JSON line each
// on standard output, until "quit" or the end of the input; then it shuts
// the core down and ends.
//
// The first line it writes is {"event": "started", ...} with what "info"
// answers, or {"event": "failed", "error": ...} when the node cannot start
// (the program then ends with status 1). Log records go to standard error
// under LUMERK_LOG ("info,attach=debug,net=debug": see log_spec.h).
#include <cstdio>
#include <exception>
#include <future>
#include <iostream>
#include <string>

#include "lumerk_core/test_node/test_node.h"
#include "lumerk_core/test_node/test_node_config.h"
#include "lumerk_tools/runtime.h"

namespace {

using namespace lumerk;
using namespace lumerk::test_node;

void write_line(const nlohmann::json& reply) { std::cout << reply_line(reply) << std::endl; }

enum class LineRead { Line, TooLong, End };

// One line of at most `max` bytes, without its line end; a longer line is
// read to its end and dropped.
LineRead read_line(std::istream& in, std::string& line, std::size_t max) {
  line.clear();
  bool too_long = false;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c == '\n') return too_long ? LineRead::TooLong : LineRead::Line;
    if (line.size() < max)
      line.push_back(static_cast<char>(c));
    else
      too_long = true;
  }
  if (too_long) return LineRead::TooLong;
  return line.empty() ? LineRead::End : LineRead::Line;
}

// Runs `command` on the runtime and waits until its reply is written. The
// runtime thread that ends the command writes the reply line itself: the
// reply goes out at once, not after this thread, asleep meanwhile, has
// woken (on a virtual machine that takes hundreds of microseconds), and
// this thread wakes while the reader takes the reply in.
void execute_and_reply(Runtime& runtime, TestNode& node, const Command& command) {
  std::promise<void> written;
  asio::co_spawn(runtime.executor(), node.execute(command), [&written](std::exception_ptr e, nlohmann::json reply) {
    if (e) {
      written.set_exception(e);
      return;
    }
    write_line(reply);
    written.set_value();
  });
  written.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: %s CONFIG\n"
                 "Log records go to standard error under LUMERK_LOG: a level for every facility, levels per\n"
                 "facility, or both, e.g. LUMERK_LOG=info,attach=debug,net=debug (levels: error, warn, info,\n"
                 "debug, trace).\n",
                 argv[0]);
    return 2;
  }
  const std::shared_ptr<RefusalLog> refusals = RefusalLog::install();
  Result<LumerkConfig, std::string> config = load_test_node_config(argv[1]);
  if (!config) {
    write_line({{"event", "failed"}, {"error", config.error()}});
    return 1;
  }

  Runtime runtime;
  Result<std::unique_ptr<TestNode>, std::string> started =
      runtime.block_on(TestNode::start(std::move(*config), refusals));
  if (!started) {
    write_line({{"event", "failed"}, {"error", started.error()}});
    return 1;
  }
  TestNode& node = **started;
  nlohmann::json hello = runtime.block_on(node.execute(InfoCommand{}));
  hello.erase("command");
  hello["event"] = "started";
  write_line(hello);

  std::string line;
  for (LineRead read = read_line(std::cin, line, kMaxCommandLineSize); read != LineRead::End;
       read = read_line(std::cin, line, kMaxCommandLineSize)) {
    if (read == LineRead::TooLong) {
      write_line(refused_line("the line is too long"));
      continue;
    }
    Result<Command, std::string> command = parse_command(line);
    if (!command) {
      write_line(refused_line(command.error()));
      continue;
    }
    execute_and_reply(runtime, node, *command);
    if (std::holds_alternative<QuitCommand>(*command)) break;
  }
  runtime.block_on(node.shutdown());
  return 0;
}
