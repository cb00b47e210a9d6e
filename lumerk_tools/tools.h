// Small process-wide helpers: processor count, interned texts, de-duplication
// keeping order, list rendering for log lines, and random values.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumerk {

// Logical processors the system reports to this process (on Linux its
// affinity set, what `nproc` prints); 1 (and one WARN line) when unknown.
uint32_t available_concurrency();
// The same count without the log line: 0 when unknown.
uint32_t processors_of_this_process();

// A process-lifetime text equal to `text`; equal texts give the same storage.
std::string_view intern_text(std::string_view text);
// intern_text of "first|second".
std::string_view intern_text_pair(std::string_view first, std::string_view second);

// Removes every value equal to an earlier one, keeping order.
template <class T, class Less = std::less<T>>
void retain_first_occurrences(std::vector<T>& values, Less less = Less{}) {
  std::vector<bool> keep(values.size());
  {
    auto cmp = [&](const T* a, const T* b) { return less(*a, *b); };
    std::set<const T*, decltype(cmp)> seen(cmp);
    for (std::size_t i = 0; i < values.size(); ++i) keep[i] = seen.insert(&values[i]).second;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!keep[i]) continue;
    if (out != i) values[out] = std::move(values[i]);
    ++out;
  }
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(out), values.end());
}

// "[a,b,c]", wrapped after `per_line` texts with `indent` spaces per line.
std::string format_text_list(const std::vector<std::string>& texts, std::size_t per_line, std::size_t indent,
                             bool brackets, bool line_feeds);

// Cryptographically secure random values from a per-thread generator.
uint32_t random_u32();
uint64_t random_u64();
void random_bytes(std::span<uint8_t> out);

}  // namespace lumerk
