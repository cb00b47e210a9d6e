// split_url on arbitrary text. Whatever splits must write back to a text that
// splits to the same value, unless a decoded part holds "%" (the encoders keep
// "%" unchanged by design).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_tools/split_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = lumerk::split_url(text);
  if (!url) return 0;
  auto has_percent = [](const std::optional<std::string>& s) { return s && s->find('%') != std::string::npos; };
  if (has_percent(url->userinfo)) return 0;
  if (url->path && (url->path->path.find('%') != std::string::npos || has_percent(url->path->fragment))) return 0;
  auto again = lumerk::split_url(url->to_string());
  if (!again || !(*again == *url)) std::abort();
  return 0;
}
