#include "src/app/update/package.h"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace tarnwick_app::update {
namespace {

using lumerk::err;

constexpr std::string_view kElf("\x7f"
                                "ELF",
                                4);
constexpr std::string_view kMsi("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8);
const char kNotFound[] = "binary for the current target not found in the archive";

bool starts_with(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                     [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool is_zip(std::span<const uint8_t> bytes) {
  using namespace std::string_view_literals;
  return starts_with(bytes, "PK\x03\x04"sv) || starts_with(bytes, "PK\x05\x06"sv) || starts_with(bytes, "PK\x07\x08"sv);
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

UpdateError archive_error(zip_error_t* error) {
  return UpdateError(fmt::format("the archive could not be read: {}", zip_error_strerror(error)));
}

UpdateResult<std::string> from_archive(std::span<const uint8_t> package, uint64_t max_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (!source) {
    auto failure = archive_error(&error);
    zip_error_fini(&error);
    return err(std::move(failure));
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    auto failure = archive_error(&error);
    zip_error_fini(&error);
    return err(std::move(failure));
  }
  zip_error_fini(&error);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0) return err(archive_error(zip_get_error(archive.get())));
    if (!(stat.valid & ZIP_STAT_SIZE) || stat.size < kElf.size()) continue;
    std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) return err(archive_error(zip_get_error(archive.get())));
    char head[4];
    if (zip_fread(entry.get(), head, sizeof head) != static_cast<zip_int64_t>(sizeof head))
      return err(archive_error(zip_file_get_error(entry.get())));
    if (std::string_view(head, sizeof head) != kElf) continue;
    if (stat.size > max_bytes)
      return err(UpdateError("the program in the archive is larger than " + size_limit_text(max_bytes)));
    std::string program(head, sizeof head);
    program.resize(stat.size);
    const zip_uint64_t rest = stat.size - sizeof head;
    if (rest > 0 && zip_fread(entry.get(), program.data() + sizeof head, rest) != static_cast<zip_int64_t>(rest))
      return err(archive_error(zip_file_get_error(entry.get())));
    return program;
  }
  return err(UpdateError(kNotFound));
}

}  // namespace

UpdateResult<std::string> select_linux_program(std::span<const uint8_t> package, uint64_t max_bytes) {
  if (starts_with(package, kElf)) return std::string(package.begin(), package.end());
  if (is_zip(package)) return from_archive(package, max_bytes);
  using namespace std::string_view_literals;
  if (starts_with(package, "MZ"sv) || starts_with(package, kMsi)) return err(UpdateError(kNotFound));
  return err(UpdateError("invalid updater binary format"));
}

}  // namespace tarnwick_app::update
