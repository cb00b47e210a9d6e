#include "lumerk_tools/off_runtime_jobs.h"

#include <atomic>

namespace lumerk {
namespace {
std::atomic<std::size_t> g_in_flight{0};
}  // namespace

std::size_t off_runtime_jobs_in_flight() { return g_in_flight.load(std::memory_order_acquire); }

OffRuntimeJob::OffRuntimeJob() { g_in_flight.fetch_add(1, std::memory_order_acq_rel); }

OffRuntimeJob::~OffRuntimeJob() { g_in_flight.fetch_sub(1, std::memory_order_acq_rel); }

}  // namespace lumerk
