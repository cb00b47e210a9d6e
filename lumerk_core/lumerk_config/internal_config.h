// Internal tuning of the network core: RPC queue and time-outs, route hop
// limit, DHT fan-out and consensus counts, connection limits. Every core of
// the process reads the one built-in record through internal_config(); the
// values are named as if they stood under `network`
// ("network.rpc.queue_size", "network.dht.consensus_width").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumerk {

struct LumerkConfigInternalRPC {
  uint32_t concurrency = 0;
  uint32_t queue_size = 1024;
  std::optional<uint32_t> max_timestamp_behind_ms = 10000;
  std::optional<uint32_t> max_timestamp_ahead_ms = 10000;
  uint32_t timeout_ms = 5000;
  uint8_t max_route_hop_count = 4;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigInternalRPC&, const LumerkConfigInternalRPC&) = default;
};

struct LumerkConfigInternalDHT {
  uint32_t max_find_node_count = 20;
  uint32_t resolve_node_timeout_ms = 10000;
  uint32_t resolve_node_count = 1;
  uint32_t resolve_node_fanout = 5;
  uint32_t get_value_timeout_ms = 10000;
  uint32_t get_value_count = 3;
  uint32_t get_value_fanout = 5;
  uint32_t set_value_timeout_ms = 10000;
  uint32_t set_value_count = 5;
  uint32_t set_value_fanout = 6;
  uint32_t consensus_width = 10;
  uint32_t min_peer_count = 20;
  uint32_t min_peer_refresh_time_ms = 60000;
  uint32_t validate_dial_info_receipt_time_ms = 1000;
  uint32_t max_watch_expiration_ms = 600000;
  uint32_t public_watch_limit = 32;
  uint32_t member_watch_limit = 8;
  uint32_t public_transaction_limit = 4;
  uint32_t member_transaction_limit = 1;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigInternalDHT&, const LumerkConfigInternalDHT&) = default;
};

struct LumerkConfigInternalUDP {
  uint32_t socket_pool_size = 0;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigInternalUDP&, const LumerkConfigInternalUDP&) = default;
};

struct LumerkConfigInternalProtocol {
  LumerkConfigInternalUDP udp;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigInternalProtocol&, const LumerkConfigInternalProtocol&) = default;
};

struct LumerkConfigInternalNetwork {
  uint32_t connection_initial_timeout_ms = 2000;
  uint32_t connection_inactivity_timeout_ms = 60000;
  uint32_t max_connections_per_ip4 = 32;
  uint32_t max_connections_per_ip6_prefix = 32;
  uint32_t max_connections_per_ip6_prefix_size = 56;
  uint32_t max_connection_frequency_per_min = 128;
  uint32_t client_allowlist_timeout_ms = 300000;
  uint32_t reverse_connection_receipt_time_ms = 5000;
  uint32_t hole_punch_receipt_time_ms = 5000;
  uint32_t restricted_nat_retries = 0;
  LumerkConfigInternalRPC rpc;
  LumerkConfigInternalDHT dht;
  LumerkConfigInternalProtocol protocol;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigInternalNetwork&, const LumerkConfigInternalNetwork&) = default;
};

struct LumerkConfigInternal {
  LumerkConfigInternalNetwork network;

  std::string debug_text() const;
  friend bool operator==(const LumerkConfigInternal&, const LumerkConfigInternal&) = default;
};

// The process-wide internal tuning: the built-in defaults, built once on the
// first call (safely from any number of threads) and never changed.
const LumerkConfigInternal& internal_config();

}  // namespace lumerk
