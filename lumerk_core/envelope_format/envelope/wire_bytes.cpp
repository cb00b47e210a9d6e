#include "lumerk_core/envelope_format/envelope/wire_bytes.h"

#include <algorithm>

#include "lumerk_tools/text_checks.h"

namespace lumerk::wire {

std::string tag_text(std::span<const uint8_t> bytes) {
  return utf8_lossy(bytes.first(std::min<std::size_t>(bytes.size(), 4)));
}

}  // namespace lumerk::wire
