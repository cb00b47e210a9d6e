// The outcome of a coroutine that has its one co_return at its end (GCC 12
// may destroy twice the locals of a frame that returns early): it starts
// with no value rather than a made-up one, each path sets it, and the end
// takes it. Taking it when no path set it is a broken invariant (logged,
// then a FatalFault), never an empty answer. No locks: one coroutine's own.
#pragma once

#include <optional>
#include <utility>

#include "lumerk_tools/log_unwrap.h"
#include "lumerk_tools/source_location.h"

namespace lumerk {

template <class R>
class OutcomeSlot {
 public:
  OutcomeSlot() = default;

  // Sets (or replaces) the outcome with anything an R is made from.
  template <class V>
  OutcomeSlot& operator=(V&& value) {
    value_.emplace(std::forward<V>(value));
    return *this;
  }

  // The outcome a path set.
  R take(SourceLocation location = SourceLocation::current()) && {
    return unwrap_or_log_with_message(std::move(value_), "a coroutine ended with its outcome unset", location);
  }

 private:
  std::optional<R> value_;
};

}  // namespace lumerk
