#include "lumerk_core/lumerk_config/internal_config.h"

#include "lumerk_core/lumerk_config/debug_fields.h"

namespace lumerk {

using config_debug::Fields;

std::string LumerkConfigInternalRPC::debug_text() const {
  return Fields("LumerkConfigInternalRPC")
      .field("concurrency", concurrency)
      .field("queue_size", queue_size)
      .field("max_timestamp_behind_ms", max_timestamp_behind_ms)
      .field("max_timestamp_ahead_ms", max_timestamp_ahead_ms)
      .field("timeout_ms", timeout_ms)
      .field("max_route_hop_count", max_route_hop_count)
      .finish();
}

std::string LumerkConfigInternalDHT::debug_text() const {
  return Fields("LumerkConfigInternalDHT")
      .field("max_find_node_count", max_find_node_count)
      .field("resolve_node_timeout_ms", resolve_node_timeout_ms)
      .field("resolve_node_count", resolve_node_count)
      .field("resolve_node_fanout", resolve_node_fanout)
      .field("get_value_timeout_ms", get_value_timeout_ms)
      .field("get_value_count", get_value_count)
      .field("get_value_fanout", get_value_fanout)
      .field("set_value_timeout_ms", set_value_timeout_ms)
      .field("set_value_count", set_value_count)
      .field("set_value_fanout", set_value_fanout)
      .field("consensus_width", consensus_width)
      .field("min_peer_count", min_peer_count)
      .field("min_peer_refresh_time_ms", min_peer_refresh_time_ms)
      .field("validate_dial_info_receipt_time_ms", validate_dial_info_receipt_time_ms)
      .field("max_watch_expiration_ms", max_watch_expiration_ms)
      .field("public_watch_limit", public_watch_limit)
      .field("member_watch_limit", member_watch_limit)
      .field("public_transaction_limit", public_transaction_limit)
      .field("member_transaction_limit", member_transaction_limit)
      .finish();
}

std::string LumerkConfigInternalUDP::debug_text() const {
  return Fields("LumerkConfigInternalUDP").field("socket_pool_size", socket_pool_size).finish();
}

std::string LumerkConfigInternalProtocol::debug_text() const {
  return Fields("LumerkConfigInternalProtocol").field("udp", udp).finish();
}

std::string LumerkConfigInternalNetwork::debug_text() const {
  return Fields("LumerkConfigInternalNetwork")
      .field("connection_initial_timeout_ms", connection_initial_timeout_ms)
      .field("connection_inactivity_timeout_ms", connection_inactivity_timeout_ms)
      .field("max_connections_per_ip4", max_connections_per_ip4)
      .field("max_connections_per_ip6_prefix", max_connections_per_ip6_prefix)
      .field("max_connections_per_ip6_prefix_size", max_connections_per_ip6_prefix_size)
      .field("max_connection_frequency_per_min", max_connection_frequency_per_min)
      .field("client_allowlist_timeout_ms", client_allowlist_timeout_ms)
      .field("reverse_connection_receipt_time_ms", reverse_connection_receipt_time_ms)
      .field("hole_punch_receipt_time_ms", hole_punch_receipt_time_ms)
      .field("restricted_nat_retries", restricted_nat_retries)
      .field("rpc", rpc)
      .field("dht", dht)
      .field("protocol", protocol)
      .finish();
}

std::string LumerkConfigInternal::debug_text() const {
  return Fields("LumerkConfigInternal").field("network", network).finish();
}

const LumerkConfigInternal& internal_config() {
  // A function-local static: initialised exactly once, even under
  // concurrent first calls.
  static const LumerkConfigInternal config{};
  return config;
}

}  // namespace lumerk
