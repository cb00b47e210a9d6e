// The bootstrap's DNS TXT questions. Every one goes through
// NetworkManager::resolve_bootstrap_txt (network_manager.h), which keeps
// non-empty answers for five minutes in the manager's txt_lookup_cache; the
// two tasks here own what they need, so many of them run at once.
//
// Lock order: the network manager's inner mutex is taken alone, only for a
// cache lookup with its copy or for a store, never across the DNS query.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumerk_tools/asio.h"

namespace lumerk {

class NetworkManager;

// One node host name of a version-0 TXT bootstrap: its texts, logged once
// more at debug level.
Awaitable<std::vector<std::string>> txt_bootstrap_v0_node_lookup(std::shared_ptr<NetworkManager> network_manager,
                                                                 std::string host);

// One configured bootstrap host name for the answer to "B01T": owns the name
// and the manager until it completes.
Awaitable<std::vector<std::string>> resolve_bootstrap_txt_task(std::shared_ptr<NetworkManager> network_manager,
                                                               std::string host);

// The debug form of a list of texts: ["a", "b"].
std::string txt_records_debug_text(const std::vector<std::string>& records);

}  // namespace lumerk
