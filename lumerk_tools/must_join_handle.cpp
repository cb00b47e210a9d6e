#include "lumerk_tools/must_join_handle.h"

#include <boost/system/system_error.hpp>

namespace lumerk::detail {

void log_undropped_handle() {
  log::error(kMustJoinTarget, "MustJoinHandle was not completed upon drop. Add cooperative cancellation where "
                              "appropriate to ensure this is completed before drop.");
}

void log_repolled_handle() { log::error(kMustJoinTarget, "should not poll completed join handle"); }

void raise_join_after_abort() { raise_fatal("join error was not a panic, should not poll after abort"); }

bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

void report_unjoined_fault(std::string_view name, const std::exception_ptr& e) {
  if (is_cancellation(e)) return;
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const FatalFault& f) {
    text = f.message();
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
    text = "unknown fault";
  }
  log::error(kMustJoinTarget, fmt::format("unjoined task '{}' ended with a fault: {}", name, text));
}

}  // namespace lumerk::detail

#include "lumerk_tools/spawn.h"

namespace lumerk::detail {
std::string fault_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const FatalFault& f) {
    return f.message();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown fault";
  }
}
}  // namespace lumerk::detail
