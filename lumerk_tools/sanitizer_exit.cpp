#include "lumerk_tools/sanitizer_exit.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define LUMERK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMERK_ADDRESS_SANITIZER 1
#endif
#endif

namespace lumerk {

#ifdef LUMERK_ADDRESS_SANITIZER

namespace {
std::atomic<bool> g_report_begun{false};

// A report that ends its process does so in far less; one that lets the
// program go on (halt_on_error=0) must not hold its exit for ever.
constexpr auto kReportWait = std::chrono::seconds(10);

void wait_for_a_report_in_progress() {
  if (!g_report_begun.load()) return;
  const auto give_up = std::chrono::steady_clock::now() + kReportWait;
  while (std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}
}  // namespace

}  // namespace lumerk

// The sanitizer's hook, called as a report begins, on the reporting thread.
extern "C" void __asan_on_error() { lumerk::g_report_begun.store(true); }

namespace lumerk {

void hold_exit_for_sanitizer_reports() { std::atexit(wait_for_a_report_in_progress); }

bool sanitizer_report_begun() { return g_report_begun.load(); }

#else

void hold_exit_for_sanitizer_reports() {}

bool sanitizer_report_begun() { return false; }

#endif

}  // namespace lumerk
