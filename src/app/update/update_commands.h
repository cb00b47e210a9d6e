// The bodies of the update commands of the command table.
#pragma once

#include <memory>

#include "lumerk_tools/asio.h"
#include "src/app/command_call/command_call.h"

namespace tarnwick_app {

// Checks the update endpoint of the build settings for a newer signed
// release: {"available":false,"currentVersion":...,"ok":true}, or with
// `date`, `notes` and `version` when there is one; failures answer the
// set-up's text or "Update check failed: " and the error's chain.
lumerk::Awaitable<CommandAnswer> desktop_check_update(std::shared_ptr<CommandCall> call);

// Checks again, downloads the newer release's package, verifies its
// signature, replaces the program with the one in it, starts that and ends
// this process with exit code 0 (the page receives nothing then); failures
// answer their texts ("Tarnwick Messenger is already up to date.",
// "Signed update installation failed: " and the error's chain, ...).
lumerk::Awaitable<CommandAnswer> desktop_install_update(std::shared_ptr<CommandCall> call);

}  // namespace tarnwick_app
