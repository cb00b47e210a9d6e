// What the messenger's best-effort work wrote to a captured standard error:
// its "[Secure] " lines, without the core's and the network service's.
#pragma once

#include <cstddef>
#include <string>

namespace messenger::log_testing {

inline std::string secure_lines(const std::string& all) {
  std::string secure;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    end = end == std::string::npos ? all.size() : end + 1;
    if (all.compare(at, 9, "[Secure] ") == 0) secure += all.substr(at, end - at);
    at = end;
  }
  return secure;
}

}  // namespace messenger::log_testing
