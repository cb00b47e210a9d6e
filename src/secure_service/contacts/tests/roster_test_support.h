// What the roster tests read of a call's diagnostic lines: a recorder to
// hand the call as its line writer, and searches over what it recorded.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace messenger::trust_testing {

struct PresenceLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  // A writer that records into `into`.
  static std::function<void(std::string_view)> writer(std::shared_ptr<PresenceLines> into) {
    return [into = std::move(into)](std::string_view line) {
      std::lock_guard lock(into->mutex);
      into->lines.emplace_back(line);
    };
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return lines.size();
  }
  // Every line, each followed by a line break.
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  // A line that begins with `start` and, unless empty, holds `part` further
  // on.
  bool has_line(const std::string& start, const std::string& part = "") {
    std::lock_guard lock(mutex);
    for (const std::string& l : lines)
      if (l.rfind(start, 0) == 0 && l.find(part, start.size()) != std::string::npos) return true;
    return false;
  }
};

}  // namespace messenger::trust_testing
