// How this node reaches a peer in the public internet: every contact
// method the two peer infos permit, most preferred first (an existing flow
// when we are the peer's relay, the peer's directly reachable dial infos,
// the signalled reverse connection and UDP hole punch through the peer's
// relays, the peer's relays themselves, then our own outbound relays). A
// pure computation over the request: it reads no table and takes no lock.
// Duplicates stay; contact-method resolution consumes the list in order.
#pragma once

#include <vector>

#include "lumerk_core/routing_table/contact_method_request.h"
#include "lumerk_core/net_base/types/contact_method.h"

namespace lumerk {

// Empty when the two peers share no crypto kind or nothing of B is
// reachable from A.
std::vector<ContactMethod> public_internet_contact_methods(const ContactMethodRequest& request);

}  // namespace lumerk
