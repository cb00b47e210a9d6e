#include "lumerk_core/routing_table/route_spec_store/route_set_text.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "lumerk_tools/log_unwrap.h"

namespace lumerk {

namespace {

template <class Range>
std::string route_set_keys_text(const Range& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ',';
    out += key.to_string();
  }
  return out;
}

}  // namespace

std::string route_set_spec_detail_display(const RouteSetSpecDetail& detail) {
  const RouteSetSpecDetailStats stats = detail.stats();
  const RouteSpecDetailMap& route_set = detail.route_set();
  const RouteSpecDetail* first = unwrap_or_log(
      route_set.empty() ? std::nullopt : std::optional<const RouteSpecDetail*>(&route_set.begin()->second));
  std::vector<PublicKey> keys;
  keys.reserve(route_set.size());
  for (const auto& [key, route] : route_set) keys.push_back(key);
  return fmt::format("count={}, stability={} dirs=({}) auto={} latency={} transfer={} kinds=[{}] hops=[{}]",
                     first->hops.size(), to_string(detail.stability()), to_string(detail.directions()),
                     detail.automatic() ? "true" : "false", stats.latency.debug_text(), stats.transfer.debug_text(),
                     route_set_keys_text(keys), route_set_keys_text(first->hops));
}

}  // namespace lumerk
