#include "src/lib/update/previous_instance.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tarnwick_app::update {

void wait_for_previous_instance(std::chrono::milliseconds limit) {
  const char* text = std::getenv(kPreviousPidVariable);
  if (!text) return;
  const long previous = std::strtol(text, nullptr, 10);
  ::unsetenv(kPreviousPidVariable);
  if (previous <= 0) return;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The previous program is this one's parent until it ends; then this
  // process is handed to another parent.
  while (::getppid() == static_cast<pid_t>(previous) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace tarnwick_app::update
