// The one result type of the tree: ordinary failures are values.
#pragma once

#include <tl/expected.hpp>

namespace lumerk {

template <class T, class E>
using Result = tl::expected<T, E>;

// Builds the failure side of a Result: `return err(SomeError{...});`
template <class E>
constexpr auto err(E&& e) {
  return tl::make_unexpected(std::forward<E>(e));
}

}  // namespace lumerk
