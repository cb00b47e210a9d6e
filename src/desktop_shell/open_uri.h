// Opens a link in the user's default handler through the desktop's URI
// launcher (GIO's default application for the scheme). No shell is involved:
// the handler gets the link as one argument.
#pragma once

#include <string>

#include "lumerk_tools/result.h"

namespace desktop_shell {

// Main thread. Does not wait for the handler.
lumerk::Result<void, std::string> open_uri(const std::string& uri);

}  // namespace desktop_shell
