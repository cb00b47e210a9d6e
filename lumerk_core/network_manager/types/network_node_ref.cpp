#include "lumerk_core/network_manager/types/network_node_ref.h"

namespace lumerk {

std::string_view to_string(Sequencing s) {
  switch (s) {
    case Sequencing::PreferUnordered: return "PreferUnordered";
    case Sequencing::PreferOrdered: return "PreferOrdered";
    case Sequencing::EnsureOrdered: return "EnsureOrdered";
  }
  return "PreferUnordered";
}

}  // namespace lumerk
