#include "src/secure_service/desktop_api/security_commands.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "lumerk_tools/spawn.h"
#include "src/secure_service/conversations/group_views.h"
#include "src/secure_service/desktop_api/answer.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/inbox/incoming_dispatcher.h"
#include "src/secure_service/trust/peer_trust.h"

namespace messenger {
namespace {

using lumerk::err;

ApiAnswer peer_answer(lumerk::Result<PeerSecurity, std::string> security) {
  if (!security) return err(std::move(security.error()));
  return peer_security_json(*security);
}

ApiAnswer peer_security_answer(MessengerServiceState& state, int64_t peer_id) {
  return peer_answer(require_trusted_peer(state, peer_id));
}

ApiAnswer verify_peer_answer(MessengerServiceState& state, int64_t peer_id) {
  auto security = require_trusted_peer(state, peer_id);
  if (!security) return err(std::move(security.error()));
  IncomingReplay replay;
  return peer_answer(save_verified_safety_code(state, peer_id, std::move(*security), &replay));
}

ApiAnswer group_security_answer(MessengerServiceState& state, int64_t group_id) {
  auto view = group_security_view(state, group_id);
  if (!view) return err(std::move(view.error()));
  return write_answer(AnswerValue(std::move(*view)));
}

lumerk::Awaitable<ApiAnswer> refused_at_once(ApiAnswer answer) { co_return answer; }

}  // namespace

lumerk::Awaitable<ApiAnswer> desktop_peer_security(std::shared_ptr<MessengerServiceState> state, int64_t peer_id) {
  return lumerk::run_blocking("peer security",
                              [state = std::move(state), peer_id] { return peer_security_answer(*state, peer_id); });
}

lumerk::Awaitable<ApiAnswer> desktop_verify_peer(std::shared_ptr<MessengerServiceState> state, int64_t peer_id) {
  return lumerk::run_blocking("peer verification",
                              [state = std::move(state), peer_id] { return verify_peer_answer(*state, peer_id); });
}

// The group id is read before the awaitable is made, so no coroutine frame
// returns early.
lumerk::Awaitable<ApiAnswer> desktop_group_security(std::shared_ptr<MessengerServiceState> state,
                                                    std::string group_id) {
  const std::optional<int64_t> id = parse_decimal_i64(group_id);
  if (!id) return refused_at_once(err(std::string(kInvalidGroupId)));
  return lumerk::run_blocking("group security",
                              [state = std::move(state), id = *id] { return group_security_answer(*state, id); });
}

lumerk::Awaitable<ApiAnswer> desktop_verify_group_member(std::shared_ptr<MessengerServiceState> state,
                                                         std::string group_id, int64_t peer_id) {
  const std::optional<int64_t> id = parse_decimal_i64(group_id);
  if (!id) return refused_at_once(err(std::string(kInvalidGroupId)));
  return lumerk::run_blocking("group member verification", [state = std::move(state), id = *id, peer_id] {
    IncomingReplay replay;
    return peer_answer(verify_group_member(*state, id, peer_id, &replay));
  });
}

}  // namespace messenger
