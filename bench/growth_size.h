// The size a benchmark measures at: scripts/bench-growth runs a benchmark
// program once a size and names it in LUMERK_GROWTH_SIZE; without it the
// benchmark keeps its own size (its smoke size in a smoke run).
#pragma once

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "bench/smoke.h"

namespace lumerk::bench {

template <class T>
T growth_size(T full, T smoke) {
  const char* text = std::getenv("LUMERK_GROWTH_SIZE");
  if (text == nullptr || *text == '\0') return full_or_smoke(full, smoke);
  T size{};
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, size);
  if (ec != std::errc() || ptr != end || size <= 0) std::abort();
  return size;
}

}  // namespace lumerk::bench
