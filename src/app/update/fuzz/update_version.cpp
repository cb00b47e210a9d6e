// Two texts (split at the first line feed) through the version parser and
// the precedence. No crash; a version that reads writes back as its text;
// the comparison is antisymmetric and equal only for equal texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick_app::update;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  std::string_view first = input.substr(0, newline);
  std::string_view second = newline == std::string_view::npos ? first : input.substr(newline + 1);
  auto a = parse_semantic_version(first);
  auto b = parse_semantic_version(second);
  if (a && a->to_string() != first) std::abort();
  if (a && b) {
    const int ab = compare_versions(*a, *b);
    if (ab != -compare_versions(*b, *a)) std::abort();
    if ((ab == 0) != (first == second)) std::abort();
  }
  return 0;
}
