// The actions that move an identity to another device: the pairing's three
// (start and status on the new device, send on the signed-in one) and the
// backup's two (export on a signed-in device, import on a signed-out one).
// Each hands its arguments to the pairing or backup service and answers its
// object or its text; a successful import then publishes the restored
// identity's records in the background, unawaited, its outcome dropped.
//
// The backup steps (database, vault, the key derivation) run on the blocking
// pool; no lock is held across an await.
#pragma once

#include <memory>
#include <vector>

#include "lumerk_tools/asio.h"
#include "src/lumerk_service/network_service.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

struct ActionRow;

// One publication run of the directory and rendezvous record with the
// route blob the service holds as it begins; the outcome is dropped.
lumerk::Awaitable<void> publish_restored_identity(std::shared_ptr<MessengerServiceState> state, NetworkService network);

// The rows of `identity_pair_start`, `identity_pair_status`,
// `identity_pair_send`, `identity_export_backup` and
// `identity_import_backup`.
std::vector<ActionRow> transfer_action_rows();

}  // namespace messenger
