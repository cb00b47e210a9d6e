// The window-state file's reader on arbitrary bytes: no crash, and whatever
// it accepts writes back to a file it reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/app/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto states = app_config::parse_window_states(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!states.empty() && app_config::parse_window_states(app_config::serialize_window_states(states)) != states)
    std::abort();
  return 0;
}
