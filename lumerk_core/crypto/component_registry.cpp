#include "lumerk_core/crypto/component_registry.h"

#include <algorithm>

namespace lumerk {

namespace {
bool is_ident_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }
}  // namespace

Result<LogFacility, std::string> new_log_facility(std::string name, std::vector<std::string> groups) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_ident_char))
    return err("invalid log facility name: " + name);
  for (const auto& g : groups) {
    if (g.size() < 2 || g[0] != '#' || !std::all_of(g.begin() + 1, g.end(), is_ident_char))
      return err("invalid log facility group: " + g);
  }
  return LogFacility{std::move(name), std::move(groups)};
}

}  // namespace lumerk
