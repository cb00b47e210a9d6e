// UTF-8 decoding of configuration texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumerk::utf8 {

// Decodes the sequence at `i` and moves `i` past it; nothing (and `i`
// unchanged) when the sequence is malformed, overlong or a surrogate.
std::optional<uint32_t> next_code_point(std::string_view s, std::size_t& i);

// The bytes as UTF-8 text, each malformed byte replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace lumerk::utf8
