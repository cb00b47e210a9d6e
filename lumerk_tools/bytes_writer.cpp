#include "lumerk_tools/bytes_writer.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstring>

namespace lumerk {

std::size_t BytesWriter::write(std::span<const uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t overwrite = std::min(buffer_.size() - position_, n);
  if (overwrite > 0) std::memcpy(buffer_.data() + position_, bytes.data(), overwrite);
  buffer_.insert(buffer_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(overwrite), bytes.end());
  position_ += n;
  return n;
}

std::optional<uint64_t> total_physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace lumerk
