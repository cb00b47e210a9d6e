// The program's version as one object of its own. Every library links this
// one, with kVersion; a program that links its own copy, built with
// TARNWICK_PROGRAM_VERSION set, replaces it (the test build's second
// program, the same program as a newer release for the update tests).
#include "src/app/app_config.h"

#ifdef TARNWICK_PROGRAM_VERSION
static_assert(app_config::is_semantic_version(TARNWICK_PROGRAM_VERSION),
              "TARNWICK_PROGRAM_VERSION is not a semantic version");
#endif

namespace app_config {

std::string_view program_version() {
#ifdef TARNWICK_PROGRAM_VERSION
  return TARNWICK_PROGRAM_VERSION;
#else
  return kVersion;
#endif
}

}  // namespace app_config
