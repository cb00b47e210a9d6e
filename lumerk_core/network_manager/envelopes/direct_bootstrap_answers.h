// Answers to the direct bootstrap requests "BOOT" (a JSON list of peer
// infos) and "B01T" (the bootstrap TXT records with the peer infos of the
// nodes they name), sent back on the flow the request came in on. Each
// remote IP gets a small budget of answers per minute and the node as a
// whole a ceiling of answers per second, kept under the address filter's
// lock: a four-byte request must not buy kilobytes of reply for a forged
// source, however many sources are forged.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_core/network_manager/envelopes/services.h"
#include "lumerk_core/net_base/peers/peer_info.h"

namespace lumerk {

inline constexpr std::size_t kBootAnswerMaxPerSlot = 2;
inline constexpr uint32_t kBootAnswersPerMinute = 8;
inline constexpr std::size_t kBootAnswerBudgetAddresses = 4096;
inline constexpr std::size_t kBootAnswersPerSecond = 16;

// Per-address answer counts over a minute from each address's first answer,
// and the node's answers over any one second. A plain object: its owner
// locks around it. A full table forgets its least recently seen address, so
// a newcomer always gets its own budget.
class BootAnswerBudget {
 public:
  explicit BootAnswerBudget(uint32_t per_minute = kBootAnswersPerMinute,
                            std::size_t capacity = kBootAnswerBudgetAddresses,
                            std::size_t per_second = kBootAnswersPerSecond)
      : per_minute_(per_minute), capacity_(capacity), per_second_(per_second) {}
  // True (and counted) when `address` may have one more answer at `now`
  // (steady-clock microseconds, steady_timestamp).
  bool admit(const Address& address, Timestamp now);

 private:
  struct Window {
    Timestamp start = 0;
    uint32_t count = 0;
    std::list<Address>::iterator seen;
  };
  uint32_t per_minute_;
  std::size_t capacity_;
  std::unordered_map<Address, Window> windows_;
  std::list<Address> seen_;  // least recently seen first
  std::size_t per_second_;
  std::deque<Timestamp> recent_;  // the node's answers of the last second
};

// What the answers need of the bootstrap subsystem, the routing table and
// the routing domains.
class DirectBootstrapSource {
 public:
  virtual ~DirectBootstrapSource() = default;
  // The public-internet peer infos of at most 6 × max_per_slot nodes
  // chosen by the bootstrap-node filter, in selection order.
  virtual std::vector<SharedPeerInfo> select_boot_answer_peer_infos(std::size_t max_per_slot) = 0;
  // The configured bootstrap list (host names or dial-info URLs).
  virtual std::vector<std::string> bootstrap_list() const = 0;
  virtual Awaitable<Result<std::vector<std::string>, std::string>> txt_bootstrap(std::string host) = 0;
  // Verified version-1 records, each with the public keys of its node.
  virtual Result<std::vector<std::vector<PublicKey>>, std::string> process_bootstrap_records_v1(
      const std::vector<std::string>& records) = 0;
  virtual bool matches_own_public_key(const std::vector<PublicKey>& keys) const = 0;
  // The node's own published public-internet peer info; null when it has
  // none.
  virtual SharedPeerInfo own_public_internet_peer_info() const = 0;
  // The public-internet peer info of a known node (no search); null when
  // the node or its peer info is not known.
  virtual SharedPeerInfo public_internet_peer_info_of(const PublicKey& key) const = 0;
};

class DirectBootstrapAnswers {
 public:
  DirectBootstrapAnswers(std::shared_ptr<DirectBootstrapSource> source, std::shared_ptr<EnvelopeTransport> transport)
      : source_(std::move(source)), transport_(std::move(transport)) {}

  Awaitable<Result<NetworkResult<void>, ErrorReport>> answer_boot_v0(Flow flow) const;
  Awaitable<Result<NetworkResult<void>, ErrorReport>> answer_boot_v1(Flow flow) const;

  // Pieces of the answers, for their callers and tests: the "BOOT" answer
  // (a JSON list of peer infos) and the peers of a "B01T" answer.
  std::string boot_v0_text() const;
  std::vector<SharedPeerInfo> collect_boot_v1_peers(const std::vector<std::vector<PublicKey>>& records) const;

 private:
  Awaitable<Result<NetworkResult<void>, ErrorReport>> send_reply(Flow flow, std::string text) const;

  std::shared_ptr<DirectBootstrapSource> source_;
  std::shared_ptr<EnvelopeTransport> transport_;
};

}  // namespace lumerk
