// What this process's RPC layer has handed to the network, by kind: the
// operation's name ("StatusQ", "GetValueQ", "SetValueA", "AppMessage",
// "Route", ...), with " routed" when it left through a safety or private
// route. Every node of the process adds to the same table: a program runs
// one node, so it reads its own node's traffic; a test of many nodes in one
// process reads their sum. Read it to see where an idle node's traffic goes.
//
// Thread-safe; the lock is a leaf.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lumerk {

struct SentTraffic {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  bool operator==(const SentTraffic&) const = default;
};

using SentTrafficByKind = std::map<std::string, SentTraffic, std::less<>>;

void record_sent_traffic(std::string_view kind, bool routed, uint64_t bytes);
SentTrafficByKind sent_traffic_by_kind();

}  // namespace lumerk
