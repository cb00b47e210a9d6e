#include "lumerk_core/network_manager/envelopes/filter_state.h"

namespace lumerk {

namespace {
EnvelopeFilterState& state_of(AddressFilter& filter, std::unique_ptr<EnvelopeInfoState>& slot) {
  auto* state = dynamic_cast<EnvelopeFilterState*>(slot.get());
  if (state == nullptr) {
    const auto& c = filter.config();
    auto fresh = std::make_unique<EnvelopeFilterState>(
        EnvelopeInfoLimits{c.opt_max_timestamp_behind, c.opt_max_timestamp_ahead});
    state = fresh.get();
    slot = std::move(fresh);
  }
  return *state;
}
}  // namespace

Result<void, EnvelopeInfoError> envelope_info_record(AddressFilter& filter, const NodeId& sender, Timestamp local,
                                                     Timestamp remote) {
  return filter.with_envelope_info_state([&](std::unique_ptr<EnvelopeInfoState>& slot) {
    return state_of(filter, slot).envelope_info.record(sender, local, remote);
  });
}

bool admit_boot_answer(AddressFilter& filter, const Address& address, Timestamp now) {
  return filter.with_envelope_info_state([&](std::unique_ptr<EnvelopeInfoState>& slot) {
    return state_of(filter, slot).boot_answers.admit(address, now);
  });
}

}  // namespace lumerk
