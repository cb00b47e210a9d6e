#include "src/desktop_shell/shell_trace.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <string>

namespace desktop_shell {
namespace {

// The process's start, from the kernel's clock ticks since boot, read in
// the same clock as now (CLOCK_BOOTTIME): the trace counts the dynamic
// loading and GTK's start too.
double process_start_ms() {
  std::FILE* stat = std::fopen("/proc/self/stat", "r");
  if (!stat) return 0;
  char buffer[1024] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, stat);
  std::fclose(stat);
  std::string text(buffer, n);
  size_t field = text.rfind(')');
  if (field == std::string::npos) return 0;
  // Field 22 (starttime); the text after ") " begins at field 3.
  size_t at = field + 2;
  for (int i = 3; i < 22 && at != std::string::npos; ++i) at = text.find(' ', at + 1);
  if (at == std::string::npos) return 0;
  double ticks = std::strtod(text.c_str() + at + 1, nullptr);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

bool shell_trace_on() {
  static const bool on = std::getenv("TARNWICK_SHELL_TRACE") != nullptr;
  return on;
}

void shell_trace(std::string_view what) {
  if (!shell_trace_on()) return;
  static const double start = process_start_ms();
  std::string line = fmt::format("trace {:.0f} ms: {}\n", now_ms() - start, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace desktop_shell
