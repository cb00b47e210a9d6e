// The install of a verified update on Linux: the new program is written
// beside the running one and renamed over it, then started with the same
// arguments, and the running program ends. Where the files go is decided
// by the running program's own path only, never by anything downloaded.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/asio.h"
#include "lumerk_tools/result.h"
#include "src/app/update/manifest.h"
#include "src/app/update/previous_instance.h"
#include "src/app/update/updater.h"

namespace tarnwick_app::update {

// The running program: its executable file and its command line (the
// first argument included).
struct RunningProgram {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

// This process's, from /proc/self/exe and /proc/self/cmdline.
UpdateResult<RunningProgram> running_program();

// Writes `program` to a new file of mode 0755 in the executable's folder,
// syncs it, renames it over the executable and syncs the folder. A failure
// before the rename removes the new file and leaves the executable as it
// was; its error carries the system's text.
UpdateResult<void> replace_program(const std::filesystem::path& executable, std::string_view program);

// Starts the program with its arguments; the new process learns this
// process's id through the environment (`kPreviousPidVariable`), for
// `wait_for_previous_instance`.
UpdateResult<void> start_program(const RunningProgram& program);

// The whole install for `desktop_install_update`: a new check, the
// download of the package (Accept "application/octet-stream", the
// settings' time-outs and size cap), its signature check against the
// settings' key, the choice of the program in it, the replacement of
// `target`'s executable, its start, then `exit_now` (which ends the
// process in the program). Nothing is written before the signature holds.
// When `exit_now` returns, the answer {"ok":true,"version":...}; failures
// answer their texts. Blocking.
lumerk::Result<std::string, std::string> install_update(const UpdateSettings& settings, const RunningProgram& target,
                                                        const std::function<void()>& exit_now);

// The same for this process on the runtime's blocking pool; on success the
// process ends with exit code 0 and the page receives nothing.
lumerk::Awaitable<lumerk::Result<std::string, std::string>> install_update_answer(UpdateSettings settings);

}  // namespace tarnwick_app::update
