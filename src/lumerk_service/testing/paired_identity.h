// The signed-in identity of one device carried to another as a device
// pairing leaves it, for the tests of the identity's second device.
#pragma once

#include "src/secure_service/state/service_state.h"

namespace messenger::testing {

// The identity signed in on `from`, on `to`: its key and its directory's
// credentials in `to`'s vault, its row in `to`'s history, then signed in
// there. Fails the running test on any step.
void pair_identity(MessengerServiceState& from, MessengerServiceState& to);

}  // namespace messenger::testing
