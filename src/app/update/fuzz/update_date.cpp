// A text through the RFC 3339 reader and the date's text. No crash; a date
// that reads has its fields in range and a text of the expected shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app::update;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto date = parse_rfc3339(input);
  if (!date) {
    if (date.error().empty()) std::abort();
    return 0;
  }
  if (date->month < 1 || date->month > 12 || date->day < 1 || date->day > 31 || date->hour > 23 || date->minute > 59 ||
      date->second > 59 || date->nanosecond > 999999999 || date->offset_seconds <= -86400 ||
      date->offset_seconds >= 86400)
    std::abort();
  auto text = release_date_text(*date);
  if (text.size() < 25 || text[4] != '-' || text.find(' ') != 10) std::abort();
  return 0;
}
