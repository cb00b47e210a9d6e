#include "src/app/update/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "lumerk_tools/spawn.h"
#include "src/app/update/minisign.h"
#include "src/app/update/package.h"
#include "src/app/update/previous_instance.h"

extern char** environ;

namespace tarnwick_app::update {
namespace {

using lumerk::err;
namespace fs = std::filesystem;

UpdateError system_error(std::string what, int error_number) {
  return UpdateError(std::move(what), UpdateError(std::strerror(error_number)));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string read_proc_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

UpdateResult<void> download_verify_install(const UpdateSettings& settings, const std::string& public_key,
                                           const PlatformEntry& package, const RunningProgram& target) {
  auto response = https_get(settings, package.url, "application/octet-stream");
  if (!response) return err(std::move(response.error()));
  if (response->status < 200 || response->status > 299)
    return err(UpdateError(fmt::format("`Download request failed with status: {} {}`", response->status,
                                       reason_phrase(response->status))));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(response->body.data()), response->body.size());
  auto verified = verify_minisign(bytes, package.signature, public_key);
  if (!verified) return err(std::move(verified.error()));
  auto program = select_linux_program(bytes, settings.max_body_bytes);
  if (!program) return err(std::move(program.error()));
  auto replaced = replace_program(target.executable, *program);
  if (!replaced) return err(std::move(replaced.error()));
  return start_program(target);
}

}  // namespace

UpdateResult<RunningProgram> running_program() {
  std::error_code ec;
  RunningProgram program;
  program.executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err(UpdateError("the running program's file is not known", UpdateError(ec.message())));
  const std::string cmdline = read_proc_file("/proc/self/cmdline");
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    program.arguments.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  if (program.arguments.empty()) program.arguments.push_back(program.executable.string());
  return program;
}

UpdateResult<void> replace_program(const fs::path& executable, std::string_view program) {
  const fs::path folder = executable.parent_path();
  std::string temporary = (folder / ".tarnwick-update-XXXXXX").string();
  Fd file;
  file.fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (file.fd < 0)
    return err(system_error(fmt::format("the new program could not be written in {}", folder.string()), errno));
  const auto fail = [&](int error_number) {
    ::unlink(temporary.c_str());
    return UpdateResult<void>(
        err(system_error(fmt::format("the new program could not be written in {}", folder.string()), error_number)));
  };
  if (::fchmod(file.fd, 0755) != 0 || !write_all(file.fd, program) || ::fsync(file.fd) != 0) return fail(errno);
  const int closing = ::close(file.fd);
  file.fd = -1;
  if (closing != 0) return fail(errno);
  if (::rename(temporary.c_str(), executable.c_str()) != 0) return fail(errno);
  Fd dir;
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0 || ::fsync(dir.fd) != 0)
    return err(system_error(fmt::format("the folder {} could not be synced", folder.string()), errno));
  return {};
}

UpdateResult<void> start_program(const RunningProgram& program) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(std::string(kPreviousPidVariable) + "=")) environment.emplace_back(*e);
  environment.push_back(fmt::format("{}={}", kPreviousPidVariable, ::getpid()));
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = program.arguments;
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.executable.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return err(system_error("the new program could not be started", rc));
  return {};
}

lumerk::Result<std::string, std::string> install_update(const UpdateSettings& settings, const RunningProgram& target,
                                                        const std::function<void()>& exit_now) {
  auto updater = build_signed_updater(settings);
  if (!updater) return err(std::move(updater.error()));
  auto checked = updater->check();
  if (!checked) return err("Update check failed: " + error_chain_text(checked.error()));
  if (!*checked) return err(std::string("Tarnwick Messenger is already up to date."));
  const auto& update = **checked;
  auto installed = download_verify_install(settings, updater->public_key(), update.package, target);
  if (!installed) return err("Signed update installation failed: " + error_chain_text(installed.error()));
  exit_now();
  nlohmann::json answer = {{"ok", true}, {"version", update.version.to_string()}};
  return answer.dump();
}

lumerk::Awaitable<lumerk::Result<std::string, std::string>> install_update_answer(UpdateSettings settings) {
  using Answer = lumerk::Result<std::string, std::string>;
  auto answering = lumerk::run_blocking("update install", [settings = std::move(settings)]() -> Answer {
    auto target = running_program();
    if (!target) return err("Signed update installation failed: " + error_chain_text(target.error()));
    return install_update(settings, *target, [] {
      // The new program is running and republishes this device: end now,
      // without the sign-off of a normal quit.
      std::fflush(nullptr);
      std::_Exit(0);
    });
  });
  auto answer = co_await std::move(answering);
  co_return answer;
}

}  // namespace tarnwick_app::update
