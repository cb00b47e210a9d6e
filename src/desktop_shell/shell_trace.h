// The shell's trace: with TARNWICK_SHELL_TRACE set (to anything), each step
// of the program's set-up, each file a page asks the app scheme for, each
// bridge call and its answer, and each page load's progress writes one
// line to standard error with the milliseconds since the program began, so
// that what holds a window's first frame back, or what became of a click's
// call, can be read off one run.
#pragma once

#include <string_view>

namespace desktop_shell {

// Whether the trace is on; read once.
bool shell_trace_on();
// One line "trace <ms> ms: <what>" when the trace is on.
void shell_trace(std::string_view what);

}  // namespace desktop_shell
