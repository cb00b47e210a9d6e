// Restoring one identity from a portable identity state: the checks of the
// state, its rows inserted with the identity in one transaction, its key
// material and credentials written to the credential vault before that
// transaction commits, and the sign-in of the restored identity. Callers:
// the backup import and the device-pairing receiver, neither holding a lock.
//
// Nothing is written until every check has passed, the vault's checks of the
// texts it will store included; a vault holding another private key for the
// user id is never overwritten. A failing row or vault write rolls the
// transaction back, and so does a crash before the commit: the identity is
// stored with its keys or not at all, and the same state can be restored
// later. Known limit: a failure while the identity is made active leaves it
// stored but not active; sign-in by name reaches it.
//
// Blocking (database and vault): callers on the runtime run it on the
// blocking pool. Decoded keys live in wiping key objects only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/formats/portable/portable_identity_state.h"
#include "src/secure_service/state/service_state.h"

namespace messenger {

inline constexpr std::string_view kDifferentVaultKey =
    "This device's credential vault holds a different private key for that identity. Refusing to replace it.";

// Test seams: `before_vault` with the identity's rows inserted, before the
// vault is written and the transaction committed; `after_commit` right after
// the commit.
struct RestoreHooks {
  std::function<void()> before_vault;
  std::function<void()> after_commit;
};

lumerk::Result<SecureStatus, std::string> restore_identity_backup(MessengerServiceState& state,
                                                                  const PortableIdentityState& portable,
                                                                  const RestoreHooks& hooks = {});

}  // namespace messenger
