// Test builds only: a failure of the shell's own steps that the program's
// tests force, to see how the program reports it. LUMERK_TEST_SHELL_FAILURE
// names the step ("window": every window's creation; "tray": the tray
// icon's). Without the variable, and in every other build, nothing fails.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_shell {

// The forced failure's text when `step` is the one named.
inline std::optional<std::string> forced_failure(std::string_view step) {
#ifdef LUMERK_SHELL_AUTOMATION
  const char* named = std::getenv("LUMERK_TEST_SHELL_FAILURE");
  if (named != nullptr && step == named)
    return std::string(step) + " creation failed (forced by LUMERK_TEST_SHELL_FAILURE)";
#else
  (void)step;
#endif
  return std::nullopt;
}

}  // namespace desktop_shell
