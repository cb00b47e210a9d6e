#include "src/app/commands/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "src/app/app_config.h"
#include "src/lumerk_service/network_service.h"
#include "src/program_log/program_log.h"
#include "src/secure_service/formats/text.h"

namespace tarnwick_app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCreateFailed = "Could not create presence debug directory: ";
constexpr std::string_view kOpenFailed = "Could not open presence debug log: ";
constexpr std::string_view kWriteFailed = "Could not write presence debug log: ";

// An environment variable naming an absolute folder, else empty.
std::string absolute_folder(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

std::string errno_text() { return std::strerror(errno); }

// Starts a new log when appending `adding` bytes would take the present one
// past the limit; the present one becomes the older file.
lumerk::Result<void, std::string> rotate_if_full(const fs::path& folder, uint64_t adding) {
  struct stat info {};
  const fs::path log = folder / kPresenceLogFile;
  if (::stat(log.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) return {};
  if (static_cast<uint64_t>(info.st_size) + adding <= kPresenceLogLimit) return {};
  std::error_code error;
  fs::rename(log, folder / kPresenceLogOlderFile, error);
  if (error) return lumerk::err(std::string(kOpenFailed) + error.message());
  return {};
}

}  // namespace

lumerk::Result<fs::path, std::string> presence_log_folder() {
  fs::path base;
  if (std::string state = absolute_folder("XDG_STATE_HOME"); !state.empty()) {
    base = state;
  } else if (std::string home = absolute_folder("HOME"); !home.empty()) {
    base = fs::path(home) / ".local" / "state";
  } else {
    return lumerk::err(std::string(kStateHomeUnavailable));
  }
  return base / kPresenceLogFolder;
}

std::string presence_log_line(std::string_view line) { return messenger::escape_line_breaks(line); }

lumerk::Result<void, std::string> append_presence_debug_line(std::string_view line) {
  auto folder = presence_log_folder();
  if (!folder) return lumerk::err(std::move(folder.error()));
  std::error_code error;
  fs::create_directories(*folder, error);
  if (error) return lumerk::err(std::string(kCreateFailed) + error.message());

  std::string text = presence_log_line(line);
  text += '\n';
  if (auto rotated = rotate_if_full(*folder, text.size()); !rotated) return rotated;

  const fs::path log = *folder / kPresenceLogFile;
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lumerk::err(std::string(kOpenFailed) + errno_text());
  lumerk::Result<void, std::string> outcome;
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      outcome = lumerk::err(std::string(kWriteFailed) + (n < 0 ? errno_text() : std::string("nothing was written")));
      break;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && outcome) outcome = lumerk::err(std::string(kWriteFailed) + errno_text());
  return outcome;
}

namespace {

// The program's log file, where the lower layers' texts go; null without one.
std::string log_file_json() {
  const std::string path = messenger::program_log_path();
  return path.empty() ? std::string("null")
                      : nlohmann::json(path).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string diagnostics_text(const messenger::NetworkMetrics& metrics, std::string_view secure_json) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  return fmt::format(R"({{"appVersion":{},"lumerk":{},"secure":{},"runtime":{{"centralServerDependency":false,)"
                     R"("networkPlane":"Lumerk only"}},"logFile":{}}})",
                     nlohmann::json(app_config::program_version()).dump(),
                     messenger::network_status_json(metrics).dump(-1, ' ', false, replace), secure_json,
                     log_file_json());
}

}  // namespace tarnwick_app
