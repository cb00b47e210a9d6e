#include "credential_store/insecure.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "credential_store/escape.h"
#include "lumerk_tools/log.h"

namespace lumerk {

namespace {

constexpr std::string_view kInsecureStoreLog = "credential_store";
constexpr std::size_t kIoBufferSize = 8192;
// Opening retries when the file was replaced between open and lock.
constexpr int kOpenAttempts = 16;

std::error_code last_error() { return {errno, std::generic_category()}; }

KeyringError io_error(std::string_view what, const std::filesystem::path& path, std::error_code code) {
  return KeyringError::io(code, fmt::format("{} {}: {}", what, path.string(), code.message()));
}

KeyringError logged(KeyringError e) {
  log::error(kInsecureStoreLog, e.to_string());
  return e;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int open_retrying(const std::filesystem::path& path, int flags) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int flock_retrying(int fd, int op) {
  int r;
  do r = ::flock(fd, op);
  while (r < 0 && errno == EINTR);
  return r;
}

bool locking_unsupported(int e) { return e == EOPNOTSUPP || e == ENOSYS; }

Result<std::vector<uint8_t>, std::error_code> read_all(int fd, std::size_t size_hint) {
  std::vector<uint8_t> bytes;
  bytes.reserve(size_hint);
  uint8_t buf[kIoBufferSize];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), buf, buf + n);
    offset += n;
  }
}

Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min(bytes.size(), kIoBufferSize);
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Result<std::filesystem::path, KeyringError> backup_path(const std::filesystem::path& file) {
  if (!file.has_filename()) return err(KeyringError::generic("missing file name in path: " + file.string()));
  std::filesystem::path backup = file;
  backup += "~";
  return backup;
}

InsecureKeyring::InsecureKeyring(std::string application, std::filesystem::path path, int fd, SecretMap map)
    : application_(std::move(application)), path_(std::move(path)), map_(std::move(map)), fd_(fd) {}

InsecureKeyring::~InsecureKeyring() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<InsecureKeyring>, KeyringError> InsecureKeyring::open(std::string application,
                                                                             std::filesystem::path file) {
  log::debug(kInsecureStoreLog, "Insecure secret storage at: " + file.string());

  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return err(logged(io_error("failed to create directory", file.parent_path(), ec)));
  }

  auto backup = backup_path(file);
  if (!backup) return err(logged(backup.error()));

  struct stat st {};
  if (::lstat(backup->c_str(), &st) == 0) {
    return err(logged(KeyringError::io(
        std::make_error_code(std::errc::permission_denied),
        "Backup file exists! Recover your insecure keyring file here or risk losing your data: " + backup->string())));
  }

  // A save by another holder replaces the file between our open and our
  // lock: the lock then sits on the old, unlinked file, so open again.
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    fd.reset(open_retrying(file, O_RDWR | O_CREAT));
    if (fd.get() < 0) return err(logged(io_error("failed to open", file, last_error())));

    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) < 0) {
      const int e = errno;
      if (e == EWOULDBLOCK)
        return err(KeyringError::io(std::make_error_code(std::errc::operation_would_block), "File is already locked"));
      if (!locking_unsupported(e))
        return err(KeyringError::io({e, std::generic_category()},
                                    "failed to lock " + file.string() + ": " + std::generic_category().message(e)));
      break;  // no locking on this file system: go on without
    }
    struct stat held {
    }, current{};
    if (::fstat(fd.get(), &held) < 0) return err(logged(io_error("failed to read metadata of", file, last_error())));
    if (::stat(file.c_str(), &current) == 0 && same_file(held, current)) break;
    if (attempt + 1 == kOpenAttempts)
      return err(KeyringError::io(std::make_error_code(std::errc::operation_would_block), "File is already locked"));
  }

  struct stat held {};
  if (::fstat(fd.get(), &held) < 0) return err(logged(io_error("failed to read metadata of", file, last_error())));
  SecretMap map;
  if (held.st_size > 0) {
    auto bytes = read_all(fd.get(), static_cast<std::size_t>(held.st_size));
    if (!bytes) return err(logged(io_error("failed to read", file, bytes.error())));
    auto decoded = decode_secrets_file(*bytes);
    if (!decoded) {
      // Never start over on a file we cannot read: it may hold the only
      // copy of a device key. It stays as it is for the user to recover.
      return err(logged(KeyringError::generic(
          fmt::format("Secrets file {} is corrupted and was left untouched: {}", file.string(), decoded.error()))));
    }
    map = std::move(*decoded);
  }
  return std::unique_ptr<InsecureKeyring>(
      new InsecureKeyring(std::move(application), std::move(file), fd.release(), std::move(map)));
}

Result<std::string, KeyringError> InsecureKeyring::get_locked(const EntryIdentity& id) const {
  auto it = map_.find(id);
  if (it == map_.end()) return err(KeyringError::no_password_found());
  auto text = unescape_text(it->second);
  if (!text) return err(KeyringError::generic(text.error().to_string()));
  return std::move(*text);
}

Result<std::string, KeyringError> InsecureKeyring::get_value(std::string_view service, std::string_view key) {
  std::lock_guard lock(mutex_);
  return get_locked(EntryIdentity{application_, std::string(service), std::string(key)});
}

Result<bool, KeyringError> InsecureKeyring::set_value(std::string_view service, std::string_view key,
                                                      std::string_view value) {
  std::lock_guard lock(mutex_);
  EntryIdentity id{application_, std::string(service), std::string(key)};
  const bool existed = get_locked(id).has_value();
  std::string stored = escape_text(value);
  auto [it, inserted] = map_.try_emplace(std::move(id), stored);
  if (!inserted) {
    if (it->second == stored) return existed;
    it->second = std::move(stored);
  }
  if (auto saved = save_locked(); !saved) return err(saved.error());
  return existed;
}

Result<void, KeyringError> InsecureKeyring::delete_value(std::string_view service, std::string_view key) {
  std::lock_guard lock(mutex_);
  if (map_.erase(EntryIdentity{application_, std::string(service), std::string(key)}) == 0)
    return err(KeyringError::no_password_found());
  return save_locked();
}

Result<void, KeyringError> InsecureKeyring::save_locked() {
  log::debug(kInsecureStoreLog, fmt::format("Saving {} insecure secrets", map_.size()));

  auto backup = backup_path(path_);
  if (!backup) return err(logged(backup.error()));

  Fd tmp(open_retrying(*backup, O_RDWR | O_CREAT | O_TRUNC));
  if (tmp.get() < 0) return err(logged(io_error("failed to open", *backup, last_error())));
  // The file may have been there with wider rights; it is about to become
  // the secrets file.
  if (::fchmod(tmp.get(), 0600) < 0)
    return err(logged(io_error("failed to set permissions of", *backup, last_error())));
  if (flock_retrying(tmp.get(), LOCK_EX) < 0 && !locking_unsupported(errno))
    return err(logged(io_error("failed to lock", *backup, last_error())));

  const std::vector<uint8_t> bytes = encode_secrets_file(map_);
  if (auto w = write_all(tmp.get(), bytes); !w) return err(logged(io_error("failed to write", *backup, w.error())));
  // On disk before it replaces the old file: a crash must never leave an
  // empty secrets file behind.
  if (::fsync(tmp.get()) < 0) return err(logged(io_error("failed to flush", *backup, last_error())));

  // Replaced first, unlocked after: the old file stays locked until the new
  // one, already locked, is in its place.
  if (::rename(backup->c_str(), path_.c_str()) < 0)
    return err(logged(io_error("failed to replace " + path_.string() + " with", *backup, last_error())));
  ::close(fd_);
  fd_ = tmp.release();

  // The rename itself is durable once the directory is flushed.
  const std::filesystem::path dir_path = path_.has_parent_path() ? path_.parent_path() : ".";
  Fd dir(open_retrying(dir_path, O_RDONLY | O_DIRECTORY));
  if (dir.get() >= 0 && ::fsync(dir.get()) < 0)
    log::warn(kInsecureStoreLog, "failed to flush directory " + dir_path.string() + ": " + last_error().message());
  return {};
}

}  // namespace lumerk
