// The pings that keep the node's view of its peers true, as they travel
// through the routing table's one ping validation queue: where a ping goes,
// what it is about (for deduplication), its kind, priority and optional
// completion. The status questions themselves are the RPC processor's; the
// table reaches them through PingStatusCaller, whose production form lives
// above both (the RPC processor links the table, not the other way round).
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "lumerk_core/typed_keys/typed_key.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/routing_table/node_refs/destination.h"
#include "lumerk_core/routing_table/node_refs/node_ref.h"
#include "lumerk_core/net_base/routes/safety_selection.h"
#include "lumerk_tools/asio.h"

namespace lumerk {

// What a ping is for, with its own limit of pings in flight.
enum class PingValidationKind : uint8_t { Keepalive = 0, RouteTest = 1, Reliability = 2 };

// 32 for Reliability, 4 for every other kind.
std::size_t ping_validation_kind_limit(PingValidationKind kind);
std::string_view to_string(PingValidationKind kind);

// The subject of one route test: the route and the test's place among
// those built for it together (0, 1, ...).
struct RouteTestSubject {
  RouteId route_id;
  uint64_t index = 0;

  friend bool operator==(const RouteTestSubject&, const RouteTestSubject&) = default;
};

// What a validation is about: its destination (node pings), or the route
// test's subject. A private route's destination reads in the log by the
// route's key alone: "PrivateRoute { private_route: <key>, safety_selection:
// ... }".
struct PingValidationKey {
  std::variant<Destination, RouteTestSubject> value;

  std::string debug_text() const;
  std::size_t hash() const;
  friend bool operator==(const PingValidationKey& a, const PingValidationKey& b) = default;
};

struct PingValidationKeyHash {
  std::size_t operator()(const PingValidationKey& key) const noexcept { return key.hash(); }
};

// What one status question came to, as the status caller hands it over.
// The processor reads only `sent_on` and `answered`; a completion made
// above the table reads the caller's own form in `value` (the RPC
// processor's: a shared RPCResult of its StatusOutcome).
struct PingStatusResult {
  std::any value;
  // What the table reads itself: the ordering of the flow the question
  // went out on (none when it was not sent), and whether it was answered.
  std::optional<SequenceOrdering> sent_on;
  bool answered = false;
};

struct PingValidation;
// Called once with the result of the validation's status question; the
// validations it returns are queued as follow-ups. Whatever a completion
// needs (the component registry) it holds itself.
using PingValidationCompletion = std::function<std::vector<PingValidation>(PingStatusResult result)>;

struct PingValidation {
  Destination destination;
  PingValidationKey key;
  // Smaller starts first within a kind.
  uint64_t priority = 0;
  // Empty: the result is dropped.
  PingValidationCompletion completion;
  PingValidationKind kind = PingValidationKind::Reliability;
};

// One message of the queue: a label for the log and its validations.
struct PingValidationBatch {
  std::string label;
  std::vector<PingValidation> validations;
};

// The status question of one validation. It never fails: a failure is in
// the result.
class PingStatusCaller {
 public:
  virtual ~PingStatusCaller() = default;
  virtual Awaitable<PingStatusResult> call_status(Destination destination) = 0;
};

}  // namespace lumerk
