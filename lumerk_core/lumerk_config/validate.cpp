// The configuration rules, checked in a fixed order, and the portable file
// name check that the identity names must pass.
#include <algorithm>
#include <array>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_core/lumerk_config/utf8.h"

namespace lumerk {

namespace {

constexpr uint32_t kMinMaxConnections = 32;
constexpr uint32_t kMaxMaxConnections = 512;
constexpr uint8_t kMaxRouteHopCountLimit = 5;
constexpr uint32_t kMinRpcQueueSize = 256;
constexpr uint32_t kMinRpcTimeoutMs = 1000;

APIResult<void> fail(std::string message) { return err(LumerkAPIError::generic(std::move(message))); }

bool is_forbidden_char(uint32_t cp) {
  if (cp <= 0x1F || (cp >= 0x80 && cp <= 0x9F)) return true;
  switch (cp) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|': return true;
    default: return false;
  }
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_reserved_device_name(std::string_view stem) {
  for (const std::string_view reserved : {"con", "prn", "aux", "nul"})
    if (equals_ignoring_ascii_case(stem, reserved)) return true;
  if (stem.size() == 4 && stem[3] >= '0' && stem[3] <= '9') {
    const auto prefix = stem.substr(0, 3);
    if (equals_ignoring_ascii_case(prefix, "com") || equals_ignoring_ascii_case(prefix, "lpt")) return true;
  }
  return false;
}

}  // namespace

bool is_valid_file_name(std::string_view name) {
  if (name.size() >= 256) return false;
  if (name.empty()) return false;
  // A name that is not valid UTF-8 is refused as well: it cannot be shown
  // or stored faithfully as a file name everywhere.
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = utf8::next_code_point(name, i);
    if (!cp || is_forbidden_char(*cp)) return false;
  }
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  return !is_reserved_device_name(name.substr(0, name.find('.')));
}

APIResult<void> validate_config(const LumerkConfig& config, const LumerkConfigInternal& internal) {
  const auto& rpc = internal.network.rpc;
  const auto& dht = internal.network.dht;

  if (config.program_name.empty()) return fail("Program name must not be empty in 'program_name'");
  if (!is_valid_file_name(config.program_name)) return fail("'program_name' must not be an invalid filename");
  if (!config.namespace_.empty() && !is_valid_file_name(config.namespace_))
    return fail("'namespace' must not be an invalid filename");

  const uint32_t max_connections = config.network.max_connections;
  if (max_connections < kMinMaxConnections || max_connections > kMaxMaxConnections)
    return fail("max connections must be in the range " + std::to_string(kMinMaxConnections) + "-" +
                std::to_string(kMaxMaxConnections) + " in config key 'network.max_connections'");

  if (rpc.max_route_hop_count < 1) return fail("max route hop count must be >= 1 in 'network.rpc.max_route_hop_count'");
  if (rpc.max_route_hop_count > kMaxRouteHopCountLimit)
    return fail("max route hop count must be <= 5 in 'network.rpc.max_route_hop_count'");
  if (config.network.rpc.default_route_hop_count < 1)
    return fail("default route hop count must be >= 1 in 'network.rpc.default_route_hop_count'");
  if (config.network.rpc.default_route_hop_count > rpc.max_route_hop_count)
    return fail("default route hop count must be <= max route hop count in 'network.rpc.default_route_hop_count <= "
                "network.rpc.max_route_hop_count'");

  if (rpc.queue_size < kMinRpcQueueSize) return fail("rpc queue size must be >= 256 in 'network.rpc.queue_size'");
  if (rpc.timeout_ms < kMinRpcTimeoutMs) return fail("rpc timeout must be >= 1000 in 'network.rpc.timeout_ms'");

  // Doubled time-outs are compared in 64 bits so that a large rpc time-out
  // cannot wrap around and pass.
  const uint64_t twice_timeout = uint64_t{rpc.timeout_ms} * 2;

  if (dht.consensus_width < dht.set_value_count)
    return fail("consensus width must be >= set value count in 'network.dht.consensus_width'");
  if (dht.get_value_count < dht.set_value_count / 2)
    return fail("get consensus count must be >= (set value count / 2) in 'network.dht.get_value_count'");
  if (dht.get_value_fanout < 1) return fail("get value fanout must be >= 1 in 'network.dht.get_value_fanout'");
  if (dht.set_value_fanout < 1) return fail("set value fanout must be >= 1 in 'network.dht.set_value_fanout'");
  if (dht.get_value_timeout_ms < twice_timeout)
    return fail("get value timeout must be >= (2 * the rpc timeout) in 'network.dht.get_value_timeout_ms'");
  if (dht.set_value_timeout_ms < twice_timeout)
    return fail("set value timeout must be >= (2 * the rpc timeout) in 'network.dht.set_value_timeout_ms'");
  if (dht.public_watch_limit < 1) return fail("public watch limit must be >= 1 in 'network.dht.public_watch_limit'");
  if (dht.member_watch_limit < 1) return fail("member watch limit must be >= 1 in 'network.dht.member_watch_limit'");
  if (dht.max_watch_expiration_ms < twice_timeout)
    return fail("max watch expiration must be >= (2 * rpc timeout) 'network.dht.max_watch_expiration_ms'");
  if (dht.public_transaction_limit < 1)
    return fail("public transaction limit must be >= 1 in 'network.dht.public_transaction_limit'");
  if (dht.member_transaction_limit < 1)
    return fail("member transaction limit must be >= 1 in 'network.dht.member_transaction_limit'");
  return {};
}

}  // namespace lumerk
