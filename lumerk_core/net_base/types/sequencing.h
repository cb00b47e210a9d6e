// How a send orders its transports: any transport, stream transports
// first, or stream transports only.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumerk {

enum class Sequencing : uint8_t { PreferUnordered = 0, PreferOrdered = 1, EnsureOrdered = 2 };
std::string_view to_string(Sequencing s);  // "PreferUnordered", ...
// The alternate (short) form: "PRU", "PRO", "ENO".
std::string_view to_short_string(Sequencing s);

}  // namespace lumerk
