#include "lumerk_core/test_node/refusal_log.h"

#include <algorithm>

#include "lumerk_tools/log.h"

namespace lumerk::test_node {

namespace {

constexpr std::string_view kWorkerTarget = "network_result";
constexpr std::string_view kWorkerMarker = " at rpc_processor.cpp in lumerk::RPCProcessor::rpc_worker";
constexpr std::string_view kDetailMarker = "detail: ";

}  // namespace

std::optional<Refusal> refusal_of(const log::Record& record) {
  if (record.target != kWorkerTarget) return std::nullopt;
  const std::string_view message = record.message;
  const std::size_t marker = message.find(kWorkerMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view head = message.substr(0, marker);
  Refusal refusal;
  const std::size_t open = head.find('(');
  if (open != std::string_view::npos && head.back() == ')') {
    refusal.kind = std::string(head.substr(0, open));
    refusal.reason = std::string(head.substr(open + 1, head.size() - open - 2));
  } else {
    refusal.kind = std::string(head);
  }
  const std::string_view tail = message.substr(marker + kWorkerMarker.size());
  if (const std::size_t detail = tail.find(kDetailMarker); detail != std::string_view::npos) {
    const std::string_view rest = tail.substr(detail + kDetailMarker.size());
    refusal.header = std::string(rest.substr(0, std::min(rest.find('('), rest.size())));
  }
  return refusal;
}

RefusalLog::RefusalLog(std::shared_ptr<log::Sink> next, log::Level next_level)
    : next_(std::move(next)), next_level_(next_level) {}

void RefusalLog::write(const log::Record& record) {
  if (std::optional<Refusal> refusal = refusal_of(record)) {
    std::lock_guard lock(mutex_);
    if (refusals_.size() == kMaxRefusals) {
      refusals_.pop_front();
      ++dropped_;
    }
    refusals_.push_back(std::move(*refusal));
  }
  if (next_ && record.level <= next_level_) next_->write(record);
}

std::vector<Refusal> RefusalLog::refusals() const {
  std::lock_guard lock(mutex_);
  return {refusals_.begin(), refusals_.end()};
}

uint64_t RefusalLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::shared_ptr<RefusalLog> RefusalLog::install() {
  // The level LUMERK_LOG set (none: 0) is read before the sink changes it.
  const log::Level before = log::max_level();
  std::shared_ptr<log::Sink> previous = log::set_sink(nullptr);
  auto sink = std::make_shared<RefusalLog>(std::move(previous), before);
  log::set_sink(sink);
  // Only the worker's records are built for the log beyond that level:
  // every other debug record would be made only to be dropped.
  log::set_max_level(before);
  log::watch_target(kWorkerTarget, std::max(before, log::Level::Debug));
  return sink;
}

}  // namespace lumerk::test_node
