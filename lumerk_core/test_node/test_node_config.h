// The configuration file of lumerk-test-node: one JSON object naming where
// the node keeps its stores and how its network is set up. Every member
// but "data_directory" is optional; a member that is not listed here, or
// of another type, makes the whole file fail.
//
//   {
//     "data_directory": "/var/tmp/node0",      stores and keys of the node
//     "namespace": "node0",                     keeps several nodes apart
//     "bootstrap": ["boot.example"],            names the bootstrap resolves
//     "bootstrap_keys": ["LMK0:..."],           keys of signed bootstrap records
//     "listen_address": "",                     UDP and TCP listeners ("" = all
//                                               addresses, port searched from 5150)
//     "address_types": ["ipv4", "ipv6"],
//     "detect_address_changes": false,          true, false, or null (automatic)
//     "require_inbound_relay": false,           reached only through an inbound relay
//     "upnp": false
//   }
//
// Absent members keep the network core's defaults, except that the node
// keeps its secrets in the store's fallback file (a test node has no
// platform key store), speaks no WebSocket and maps no ports through UPnP
// unless asked to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lumerk_core/lumerk_config/config.h"
#include "lumerk_tools/result.h"

namespace lumerk::test_node {

inline constexpr std::string_view kTestNodeProgramName = "lumerk-test-node";
// A configuration file longer than this is refused unread.
inline constexpr std::size_t kMaxConfigFileSize = 64 * 1024;

// The core's configuration described by `json`; the error names the member
// at fault.
Result<LumerkConfig, std::string> read_test_node_config(std::string_view json);

// The same, read from a file.
Result<LumerkConfig, std::string> load_test_node_config(const std::string& path);

}  // namespace lumerk::test_node
