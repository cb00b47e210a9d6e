// The TXT bootstrap of one bootstrap host name (NetworkManager::txt_bootstrap,
// network_manager.h): the name's TXT texts announce either signed version-1
// records, one per text, or version-0 host lists, each entry of which is a
// node host name with version-0 records of its own. The helpers here are
// the steps that need no network manager.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lumerk_tools/asio.h"

namespace lumerk {

// At most this many node host names of one version-0 answer are looked up
// at a time, however long the list an outside server hands us.
inline constexpr std::size_t kMaxConcurrentV0NodeLookups = 8;

// The node host names of version-0 host lists: every ","-separated entry,
// trimmed; one that ends in "." is taken as written, any other (the empty
// one too) gets "." and the bootstrap host name appended.
std::vector<std::string> v0_node_host_names(const std::vector<std::string>& host_lists,
                                            const std::string& bootstrap_host);

// The texts of one node host name.
using V0NodeLookup = std::function<Awaitable<std::vector<std::string>>(std::string host)>;

// Looks every name up through `lookup`, at most kMaxConcurrentV0NodeLookups
// at once, inside the calling task (no task of its own outlives it); the
// texts of all answers once each, sorted by byte order.
Awaitable<std::vector<std::string>> gather_v0_node_texts(std::vector<std::string> hosts, V0NodeLookup lookup);

}  // namespace lumerk
