// The lazy forms of the logging facade: the message is a callable that
// returns it, called only when the record's level is on, so a disabled level
// builds no text at all:
//   log::trace("net", [&] { return fmt::format("sent {} bytes", n); });
// The eager forms of log.h stay as they are beside these.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lumerk_tools/log.h"

namespace lumerk::log {

// A callable with no arguments returning the message text.
template <class F>
concept LazyText = std::is_invocable_v<F&> && std::is_convertible_v<std::invoke_result_t<F&>, std::string> &&
    !std::is_convertible_v<F, std::string>;

template <LazyText F>
inline void emit(Level level, std::string_view target, F&& text, std::vector<Field> fields = {}) {
  if (!enabled(level, target)) return;
  emit(Record{level, std::string(target), std::string(text()), std::move(fields)});
}

template <LazyText F>
inline void error(std::string_view target, F&& text, std::vector<Field> fields = {}) {
  emit(Level::Error, target, std::forward<F>(text), std::move(fields));
}
template <LazyText F>
inline void warn(std::string_view target, F&& text, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, std::forward<F>(text), std::move(fields));
}
template <LazyText F>
inline void info(std::string_view target, F&& text, std::vector<Field> fields = {}) {
  emit(Level::Info, target, std::forward<F>(text), std::move(fields));
}
template <LazyText F>
inline void debug(std::string_view target, F&& text, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, std::forward<F>(text), std::move(fields));
}
template <LazyText F>
inline void trace(std::string_view target, F&& text, std::vector<Field> fields = {}) {
  emit(Level::Trace, target, std::forward<F>(text), std::move(fields));
}

}  // namespace lumerk::log
