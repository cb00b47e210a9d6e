// A sanitizer's report that a worker thread has begun ends the process
// with the sanitizer's exit code, whole: the main thread's exit waits for it.
#pragma once

namespace lumerk {

// Registers the exit's wait; called once, first thing in main. In a build
// without AddressSanitizer it does nothing.
void hold_exit_for_sanitizer_reports();

// Whether a report has begun in this process (false without the sanitizer).
bool sanitizer_report_begun();

}  // namespace lumerk
