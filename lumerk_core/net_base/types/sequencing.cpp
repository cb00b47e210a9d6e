#include "lumerk_core/net_base/types/sequencing.h"

namespace lumerk {

std::string_view to_string(Sequencing s) {
  switch (s) {
    case Sequencing::PreferUnordered: return "PreferUnordered";
    case Sequencing::PreferOrdered: return "PreferOrdered";
    case Sequencing::EnsureOrdered: return "EnsureOrdered";
  }
  return "PreferUnordered";
}

std::string_view to_short_string(Sequencing s) {
  switch (s) {
    case Sequencing::PreferUnordered: return "PRU";
    case Sequencing::PreferOrdered: return "PRO";
    case Sequencing::EnsureOrdered: return "ENO";
  }
  return "PRU";
}

}  // namespace lumerk
