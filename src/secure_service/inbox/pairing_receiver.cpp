#include "src/secure_service/inbox/pairing_receiver.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "src/secure_service/formats/time_text.h"

namespace messenger {
namespace {

// The transferred state's key texts, overwritten before it goes.
void wipe_key_texts(PortableIdentityState& state) {
  std::fill(state.identity_secret.begin(), state.identity_secret.end(), '\0');
  if (state.storage_key) std::fill(state.storage_key->begin(), state.storage_key->end(), '\0');
}

// What the transfer leaves behind: the restored identity, or why not.
lumerk::Result<PortableIdentityState, std::string> open_and_restore(MessengerServiceState& state,
                                                                    const PairingTransferEnvelope& envelope,
                                                                    const PendingPairing& pending,
                                                                    const RestoreHooks& hooks) {
  auto opened = open_pairing_transfer(envelope, pending, state.wall_clock());
  if (!opened) return opened;
  auto restored = restore_identity_backup(state, *opened, hooks);
  if (!restored) {
    wipe_key_texts(*opened);
    return lumerk::err(std::move(restored.error()));
  }
  return opened;
}

}  // namespace

void accept_pairing_transfer(MessengerServiceState& state, const PairingTransferEnvelope& envelope,
                             const RestoreHooks& hooks) {
  // One transfer at a time: a second one (the same message delivered twice,
  // say) waits here and then finds nothing pending, where it would otherwise
  // race the first through the restore and overwrite its success.
  std::lock_guard receiving(state.pairing_receive);
  // The copy's secret key wipes itself when the function ends.
  std::optional<PendingPairing> pending = state.pending_pairing.get();
  if (!pending) return;

  auto outcome = open_and_restore(state, envelope, *pending, hooks);
  state.pairing_status.with([&](PairingStatus& status) {
    if (!outcome) {
      status.message = outcome.error();
      return;
    }
    state.pending_pairing.set(std::nullopt);
    status.active = false;
    status.completed = true;
    status.username = outcome->username;
    status.fingerprint = outcome->fingerprint;
    status.message = std::string(kPairedMessage);
  });
  if (outcome) wipe_key_texts(*outcome);
}

}  // namespace messenger
