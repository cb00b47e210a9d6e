#include "lumerk_core/rpc_processor/sent_traffic_table.h"

#include <mutex>

namespace lumerk {

namespace {

struct Table {
  std::mutex mutex;
  SentTrafficByKind by_kind;
};

Table& table() {
  static Table* const t = new Table;  // never destroyed: sends may run as the process ends
  return *t;
}

}  // namespace

void record_sent_traffic(std::string_view kind, bool routed, uint64_t bytes) {
  Table& t = table();
  std::string key(kind);
  if (routed) key += " routed";
  std::lock_guard lock(t.mutex);
  SentTraffic& entry = t.by_kind[std::move(key)];
  entry.messages += 1;
  entry.bytes += bytes;
}

SentTrafficByKind sent_traffic_by_kind() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  return t.by_kind;
}

}  // namespace lumerk
