#include "src/app/update/previous_instance.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace tarnwick_app::update {

std::optional<pid_t> parse_previous_pid(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

void wait_for_previous_instance(std::chrono::milliseconds limit) {
  const char* text = std::getenv(kPreviousPidVariable);
  if (!text) return;
  const std::optional<pid_t> previous = parse_previous_pid(text);
  ::unsetenv(kPreviousPidVariable);
  if (!previous) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The previous program is this one's parent until it ends; then this
  // process is handed to another parent.
  while (::getppid() == *previous && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tarnwick_app::update
