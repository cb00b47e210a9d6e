// The envelope layer's state kept under the address filter's lock: the
// per-sender envelope timestamps and the per-address budget of bootstrap
// answers. Created on first use with the filter's timestamp limits.
#pragma once

#include "lumerk_core/net_base/address_filter/address_filter.h"
#include "lumerk_core/network_manager/envelopes/direct_bootstrap_answers.h"
#include "lumerk_core/network_manager/envelopes/envelope_info.h"

namespace lumerk {

class EnvelopeFilterState final : public EnvelopeInfoState {
 public:
  explicit EnvelopeFilterState(EnvelopeInfoLimits limits) : envelope_info(limits) {}
  EnvelopeInfoTable envelope_info;
  BootAnswerBudget boot_answers;
};

// The replay and clock check of one envelope, under the filter's lock.
Result<void, EnvelopeInfoError> envelope_info_record(AddressFilter& filter, const NodeId& sender, Timestamp local,
                                                     Timestamp remote);
// One more bootstrap answer for `address` at `now` (steady_timestamp), or false.
bool admit_boot_answer(AddressFilter& filter, const Address& address, Timestamp now);

}  // namespace lumerk
