// The update package of a Linux build: the program's ELF executable itself,
// or a ZIP archive holding it. The archive is read in memory; nothing is
// extracted to disk, and no name inside it is used for anything.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "src/app/update/manifest.h"

namespace tarnwick_app::update {

// The new program's bytes: the package when it starts with the ELF bytes
// (7F "ELF"); in a ZIP archive, the first entry that starts with them.
// Failures: an archive without such an entry, and a bare Windows installer
// ("MZ") or MSI package, fail with "binary for the current target not found
// in the archive"; an archive that does not read fails with the archive
// reader's description; an entry larger than `max_bytes` fails; anything
// else fails with "invalid updater binary format".
UpdateResult<std::string> select_linux_program(std::span<const uint8_t> package, uint64_t max_bytes);

}  // namespace tarnwick_app::update
