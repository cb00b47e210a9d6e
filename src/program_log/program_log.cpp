#include "src/program_log/program_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "src/secure_service/formats/time_text.h"

namespace messenger {

namespace {

// The program's log file: its descriptor (-1 while none is open) and path.
struct ProgramLog {
  std::mutex mutex;
  int fd = -1;
  std::string path;
};

ProgramLog& program_log() {
  // Never destroyed: lines are written up to the very end of the process.
  static auto* log = new ProgramLog();
  return *log;
}

}  // namespace

void write_error_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fputs(text.c_str(), stderr);
  ProgramLog& log = program_log();
  std::lock_guard lock(log.mutex);
  if (log.fd < 0) return;
  const std::string stamped = now_rfc3339_millis() + " " + text;
  // One append per line; a short or failed write loses only this line.
  (void)!::write(log.fd, stamped.data(), stamped.size());
}

bool open_program_log(const std::string& path) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ProgramLog& log = program_log();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) ::close(log.fd);
  log.fd = fd;
  log.path = fd >= 0 ? path : std::string();
  return fd >= 0;
}

void close_program_log() {
  ProgramLog& log = program_log();
  std::lock_guard lock(log.mutex);
  if (log.fd >= 0) ::close(log.fd);
  log.fd = -1;
  log.path.clear();
}

std::string program_log_path() {
  ProgramLog& log = program_log();
  std::lock_guard lock(log.mutex);
  return log.path;
}

}  // namespace messenger
