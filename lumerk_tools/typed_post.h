// Posting and deferring through an erased executor as its own type, and
// strands the erased executor holds in place. Each of the erased executor's
// property steps a post takes (require, prefer) makes a new erased executor,
// and one that holds a strand of the erased executor does not fit in place:
// every step allocates. The executors coroutines here run on (the runtime's
// context and strands of it) are posted to as themselves; any other goes the
// erased way.
#pragma once

#include <utility>

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "lumerk_tools/asio.h"

namespace lumerk {

namespace detail {
template <class Act>
void with_own_type(const Executor& ex, Act&& act) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) {
    act(*io);
  } else if (const auto* io_strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    act(*io_strand);
  } else if (const auto* strand = ex.target<asio::strand<Executor>>()) {
    act(*strand);
  } else {
    act(ex);
  }
}
}  // namespace detail

// As asio::post(ex, f): `f` runs on `ex`, never inside this call.
template <class F>
void post_to(const Executor& ex, F&& f) {
  detail::with_own_type(ex, [&f](const auto& own) { asio::post(own, std::forward<F>(f)); });
}

// As asio::defer(ex, f): `f` continues the calling handler on `ex`.
template <class F>
void defer_to(const Executor& ex, F&& f) {
  detail::with_own_type(ex, [&f](const auto& own) { asio::defer(own, std::forward<F>(f)); });
}

// A new strand of `ex`. Of the context's executor it is a strand of that
// executor's own type, which fits in the erased executor: copies of it and
// property steps on it allocate nothing. Of any other (a strand among them,
// whose order the new one keeps) it is a strand of the erased executor.
inline Executor make_strand_of(const Executor& ex) {
  if (const auto* io = ex.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

}  // namespace lumerk
