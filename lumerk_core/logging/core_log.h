// Log records written on behalf of a core: each carries the core's log key
// in the field "__LUMERK_LOG_KEY".
#pragma once

#include <string>
#include <string_view>

#include "lumerk_tools/log.h"
#include "lumerk_tools/log_lazy.h"

namespace lumerk {

inline constexpr std::string_view kLogKeyField = "__LUMERK_LOG_KEY";

// The log key of a core: the program name, or the program name, "|" and the
// namespace when there is one.
inline std::string make_log_key(std::string_view program_name, std::string_view namespace_) {
  std::string key(program_name);
  if (!namespace_.empty()) {
    key += '|';
    key += namespace_;
  }
  return key;
}

inline void core_log(log::Level level, std::string_view facility, std::string_view log_key, std::string message) {
  if (!log::enabled(level)) return;
  log::emit(log::Record{
      level, std::string(facility), std::move(message), {{std::string(kLogKeyField), std::string(log_key)}}});
}

// The lazy form: `text` (a callable returning the message) is called only
// when the level is on.
template <log::LazyText F>
inline void core_log(log::Level level, std::string_view facility, std::string_view log_key, F&& text) {
  if (!log::enabled(level)) return;
  log::emit(log::Record{
      level, std::string(facility), std::string(text()), {{std::string(kLogKeyField), std::string(log_key)}}});
}

}  // namespace lumerk
