// The directions a route set may be used in: a safety route leaves this
// node (Outbound), a private route for replies brings traffic in (Inbound).
// A route set's directions are a one-byte set, bit 0 Inbound, bit 1
// Outbound.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lumerk_core/net_base/types/address.h"

namespace lumerk {

enum class Direction : uint8_t { Inbound = 0, Outbound = 1 };
using DirectionSet = EnumSet<Direction, 0x03>;

inline constexpr std::array<Direction, 2> kDirections = {Direction::Inbound, Direction::Outbound};

// "Inbound", "Outbound"
std::string_view to_string(Direction d);
// The members' names joined by " | " ("" when empty).
std::string to_string(DirectionSet s);

}  // namespace lumerk
