#include "lumerk_tools/wait_queue.h"

namespace lumerk::detail {

void post_resume(const Executor& ex, WaitResume resume) { post_to(ex, std::move(resume)); }

void defer_resume(const Executor& ex, WaitResume resume) { defer_to(ex, std::move(resume)); }

}  // namespace lumerk::detail
