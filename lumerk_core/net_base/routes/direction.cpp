#include "lumerk_core/net_base/routes/direction.h"

#include "lumerk_core/net_base/types/dial_info_filter.h"

namespace lumerk {

std::string_view to_string(Direction d) { return d == Direction::Outbound ? "Outbound" : "Inbound"; }

std::string to_string(DirectionSet s) { return enum_set_text(s, kDirections); }

}  // namespace lumerk
