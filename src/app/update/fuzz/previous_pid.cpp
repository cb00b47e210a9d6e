// The old program's process id handed over in the environment: never
// crashes; a text it takes is digits only and names exactly the number it
// spells; the wait reads the variable, removes it and, with no time to
// wait, returns at once.
//
// The variable is set with putenv from a buffer of the target's own: setenv
// copies each value and glibc keeps every copy for good (a pointer to one
// may still be held), so tens of millions of inputs ran the fuzzer out of
// memory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/app/update/previous_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto pid = tarnwick_app::update::parse_previous_pid(text)) {
    if (*pid <= 0) std::abort();
    const std::size_t digits = text.find_first_not_of('0');
    if (digits == std::string_view::npos || text.substr(digits) != std::to_string(*pid)) std::abort();
  }
  if (text.find('\0') != std::string_view::npos) return 0;
  // "NAME=value": the environment points into it until the wait removes it.
  static std::string entry;
  entry.assign(tarnwick_app::update::kPreviousPidVariable).append("=").append(text);
  if (::putenv(entry.data()) != 0) return 0;
  tarnwick_app::update::wait_for_previous_instance(std::chrono::milliseconds(0));
  if (std::getenv(tarnwick_app::update::kPreviousPidVariable) != nullptr) std::abort();
  return 0;
}
