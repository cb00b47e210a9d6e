// The receiving end of an identity-pairing transfer: a copy of the pending
// pairing taken under its lock, the transfer opened and checked against it,
// the transferred identity restored, and the outcome written to the pairing
// status the page polls. Transfers are received one at a time, under the
// state's `pairing_receive`, which is held for the whole receive and taken
// before the pairing cells. Lock order: `pairing_receive`, pairing status,
// then pending pairing; neither cell is held across the restore. Blocking
// (database and vault).
#pragma once

#include "src/secure_service/backup/restore_identity_backup.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kPairedMessage = "Identity paired successfully over Lumerk.";

// With no pairing pending the transfer is ignored. A failure becomes the
// status message and keeps the pending pairing; success clears it and marks
// the status completed with the identity's name and fingerprint. `hooks`
// are the restore's (a test seam).
void accept_pairing_transfer(MessengerServiceState& state, const PairingTransferEnvelope& envelope,
                             const RestoreHooks& hooks = {});

}  // namespace messenger
