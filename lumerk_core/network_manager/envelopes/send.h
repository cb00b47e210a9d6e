// The send path: seals one rendered RPC message into an ENV0 envelope for
// the node's best node id, stamped with a process-wide unique timestamp,
// and hands it to the contact-method layer. Building and sending are cut
// short when the network manager starts stopping. A build that fails
// reports its real cause.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/envelope_format/envelope/envelope.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/routing_table/routing_table.h"
#include "lumerk_tools/startup_lock.h"

namespace lumerk {

inline constexpr TimestampDuration kBuildEnvelopeSlow = 1'000'000;
inline constexpr TimestampDuration kToEncryptedDataSlow = 500'000;

// The answer of a send that could not start (network stopped or stopping,
// no common envelope version): NoConnection with NoContactMethod.
SendDataResult send_not_started();

// The body of a send: its bytes, or what makes them inside the envelope's
// sealing job on the CPU pool.
using EnvelopeBody = std::variant<std::vector<uint8_t>, EnvelopeBodyMaker>;

struct EnvelopeSenderDeps {
  const StartupLock* network_lock = nullptr;  // the network manager's
  std::shared_ptr<Crypto> crypto;
  std::shared_ptr<const RoutingTable> routing_table;
  std::shared_ptr<EnvelopeTransport> transport;
  OptionalNetworkKey network_key;
};

class EnvelopeSender {
 public:
  explicit EnvelopeSender(EnvelopeSenderDeps deps) : deps_(std::move(deps)) {}

  // NoConnection with NoContactMethod when the network is not started, is
  // stopping, or the node lacks "ENV0"; the build's report when it fails
  // ("envelope failed to encode: ..."), "timed out" when a stop cuts the
  // build short; otherwise what the contact-method layer returns. A body
  // maker runs inside the envelope's sealing job (not when the send cannot
  // start); its error is the build's.
  Awaitable<Result<SendDataResult, ErrorReport>> send_envelope(FilteredNetworkNodeRef node,
                                                               std::optional<DialInfo> dial_info,
                                                               EnvelopeBody body) const;

  Awaitable<Result<std::vector<uint8_t>, ErrorReport>> build_envelope(NodeId destination, EnvelopeVersion version,
                                                                      Timestamp timestamp, EnvelopeBody body) const;

 private:
  // The envelope made and its sealing started, or why it could not be.
  Result<Awaitable<APIResult<std::vector<uint8_t>>>, ErrorReport> start_build(NodeId destination,
                                                                              EnvelopeVersion version,
                                                                              Timestamp timestamp,
                                                                              EnvelopeBody body) const;
  // The sealing's outcome as the build reports it (started at `start`).
  static Result<std::vector<uint8_t>, ErrorReport> built(APIResult<std::vector<uint8_t>> bytes, Timestamp start);

  EnvelopeSenderDeps deps_;
};

}  // namespace lumerk
