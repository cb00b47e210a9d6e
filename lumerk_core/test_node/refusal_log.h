// What the node's handlers refused: the RPC processor's workers report the
// outcome of every received operation that its handler did not take (an
// invalid message, a service that is not available, ...) in a debug record
// of the target "network_result". This sink keeps those refusals, the most
// recent kMaxRefusals of them, and hands every record on to the sink that
// was installed before it (standard error under LUMERK_LOG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/log.h"

namespace lumerk::test_node {

struct Refusal {
  // The outcome's kind as the worker names it ("Invalid message", "ServiceUnavailable", ...).
  std::string kind;
  // Its text, between the parentheses after the kind.
  std::string reason;
  // How the operation reached the node ("Direct", "SafetyRouted", ...), when the record says.
  std::string header;
};

// The refusal a worker's record reports; none for any other record.
std::optional<Refusal> refusal_of(const log::Record& record);

class RefusalLog final : public log::Sink {
 public:
  static constexpr std::size_t kMaxRefusals = 1000;

  // `next` gets every record up to `next_level`; null: none.
  RefusalLog(std::shared_ptr<log::Sink> next, log::Level next_level);

  void write(const log::Record& record) override;

  std::vector<Refusal> refusals() const;
  // How many were dropped to keep the newest kMaxRefusals.
  uint64_t dropped() const;

  // Installs a RefusalLog in front of the current sink, with records up to
  // debug built (more when LUMERK_LOG asks for more).
  static std::shared_ptr<RefusalLog> install();

 private:
  std::shared_ptr<log::Sink> next_;
  log::Level next_level_;
  mutable std::mutex mutex_;
  std::deque<Refusal> refusals_;  // under mutex_
  uint64_t dropped_ = 0;          // under mutex_
};

}  // namespace lumerk::test_node
