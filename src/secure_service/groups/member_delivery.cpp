#include "src/secure_service/groups/member_delivery.h"

#include <utility>

#include "src/secure_service/accounts/session/session.h"
#include "src/secure_service/delivery/peer_delivery.h"
#include "src/secure_service/directory/peer_lookup.h"

namespace messenger {

lumerk::Awaitable<lumerk::Result<void, RouteFailure>> deliver_to_group_member(
    std::shared_ptr<MessengerServiceState> state, NetworkService service, std::string member_public_key,
    int64_t member_user_id, SecureEvent event) {
  lumerk::Result<crypto::Key, std::string> key = peer_key_from_text(member_public_key);
  lumerk::Result<void, RouteFailure> outcome;
  if (!key) {
    outcome = lumerk::err(RouteFailure(std::move(key.error())));
  } else {
    auto looking = lookup_peer_rendezvous(state, service, member_user_id, member_public_key);
    lumerk::Result<PeerRendezvousRoutes, RouteFailure> found = co_await std::move(looking);
    lumerk::Result<SecureContext, std::string> context = lumerk::err(std::string());
    if (found && !found->routes.empty()) context = active_secure_context(*state);
    if (!found) {
      outcome = lumerk::err(std::move(found.error()));
    } else if (found->routes.empty()) {
      outcome = lumerk::err(RouteFailure(std::string(kGroupMemberUnreachable)));
    } else if (!context) {
      outcome = lumerk::err(RouteFailure(std::move(context.error())));
    } else {
      auto sending = seal_and_deliver(std::move(*context), *key, std::move(found->routes), std::move(event), service);
      HandOver sent = co_await std::move(sending);
      if (!sent) outcome = lumerk::err(RouteFailure(std::move(sent.error().text)));
    }
  }
  co_return outcome;
}

}  // namespace messenger
