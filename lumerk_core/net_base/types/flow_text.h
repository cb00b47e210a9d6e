// The text form of a flow under the formatting options of a log line:
// "local -> remote" (socket address, then peer address), or the remote alone
// without a local address. The alternate form writes both parts in their
// alternate forms; a peer address and a socket address have none of their
// own, so both forms read the same. Flow::to_string() is the plain form.
#pragma once

#include <string>

#include "lumerk_core/net_base/types/protocol_type.h"

namespace lumerk {

std::string flow_text(const Flow& flow, bool alternate);

}  // namespace lumerk
