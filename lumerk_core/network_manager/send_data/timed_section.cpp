#include "lumerk_core/network_manager/send_data/timed_section.h"

#include <string>

#include "lumerk_tools/log.h"

namespace lumerk {

DurationLimitLog labelled_net_debug(std::string_view label) {
  return [label](std::string text) { log::debug("net", std::string(label) + text); };
}

}  // namespace lumerk
