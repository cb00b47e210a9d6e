// A program whose worker thread reads freed memory while main returns 0:
// the main thread leaves main as soon as the sanitizer's report has begun.
#include <atomic>
#include <thread>

namespace {
volatile int g_read;
}  // namespace

#include "lumerk_tools/sanitizer_exit.h"

int main() {
  lumerk::hold_exit_for_sanitizer_reports();
  std::thread worker([] {
    int* volatile freed = new int[4];
    delete[] freed;
    g_read = freed[1];
  });
  worker.detach();
  while (!lumerk::sanitizer_report_begun()) std::this_thread::yield();
  return 0;
}
