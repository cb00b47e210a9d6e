// Unescapes arbitrary bytes; any text that comes out must escape and
// unescape back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credential_store/escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto text = lumerk::unescape_text(input);
  if (!text) return 0;
  auto back = lumerk::unescape_text(lumerk::escape_text(*text));
  if (!back || *back != *text) std::abort();
  return 0;
}
