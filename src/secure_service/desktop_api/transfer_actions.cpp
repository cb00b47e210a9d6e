#include "src/secure_service/desktop_api/transfer_actions.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/spawn.h"
#include "src/secure_service/backup/export_identity_backup.h"
#include "src/secure_service/backup/import_identity_backup.h"
#include "src/secure_service/desktop_api/action_row.h"
#include "src/secure_service/desktop_api/failure_sentences.h"
#include "src/secure_service/directory/identity_publication.h"
#include "src/secure_service/formats/text.h"
#include "src/secure_service/pairing/device_pairing.h"

namespace messenger {
namespace {

using lumerk::err;
using nlohmann::json;
using CallPtr = std::shared_ptr<const ActionCall>;
using JsonResult = lumerk::Result<json, std::string>;

lumerk::Awaitable<ActionOutcome> pair_start_action(CallPtr call) {
  auto starting = pair_start(call->state, call->network);
  JsonResult started = co_await std::move(starting);
  co_return json_outcome(std::move(started));
}

lumerk::Awaitable<ActionOutcome> pair_status_action(CallPtr call) {
  auto polling = pair_status(call->state);
  JsonResult status = co_await std::move(polling);
  co_return json_outcome(std::move(status));
}

// A failure answers what is wrong with the code and what to do; only the
// code's beginning is kept for that, never its token.
lumerk::Awaitable<ActionOutcome> pair_send_action(CallPtr call) {
  std::string code = call->arguments.text_or_empty("pairingCode");
  const PastedPairingCode pasted = describe_pasted_pairing_code(code);
  auto sending = pair_send(call->state, call->network, std::move(code));
  lumerk::Result<nlohmann::json, NetworkError> sent = co_await std::move(sending);
  JsonResult answer = err(std::string());
  if (sent)
    answer = std::move(*sent);
  else
    answer = lumerk::err(pairing_failure_sentence(pasted, std::move(sent.error())));
  co_return json_outcome(std::move(answer));
}

lumerk::Awaitable<ActionOutcome> export_backup_action(CallPtr call) {
  auto exporting = lumerk::run_blocking(
      "identity backup export", [state = call->state, passphrase = call->arguments.text_or_empty("passphrase")] {
        return export_identity_backup(*state, passphrase);
      });
  JsonResult exported = co_await std::move(exporting);
  co_return json_outcome(std::move(exported));
}

lumerk::Awaitable<ActionOutcome> import_backup_action(CallPtr call) {
  auto importing = lumerk::run_blocking("identity backup import",
                                        [state = call->state, backup = call->arguments.text_or_empty("backup"),
                                         passphrase = call->arguments.text_or_empty("passphrase")] {
                                          return import_identity_backup(*state, backup, passphrase);
                                        });
  JsonResult imported = co_await std::move(importing);
  if (imported) {
    lumerk::spawn_unjoined("restored identity publication", publish_restored_identity(call->state, call->network));
  }
  co_return json_outcome(std::move(imported));
}

}  // namespace

lumerk::Awaitable<void> publish_restored_identity(std::shared_ptr<MessengerServiceState> state,
                                                  NetworkService network) {
  std::optional<std::vector<uint8_t>> route_blob = network.current_route_blob();
  auto publishing = publish_identity_directory(std::move(route_blob), std::move(state), network);
  lumerk::Result<void, NetworkError> published = co_await std::move(publishing);
  (void)published;
}

std::vector<ActionRow> transfer_action_rows() {
  using K = ArgumentKind;
  return {
      {"identity_pair_start", {}, [](CallPtr call) { return pair_start_action(std::move(call)); }},
      {"identity_pair_status", {}, [](CallPtr call) { return pair_status_action(std::move(call)); }},
      {"identity_pair_send",
       {{K::text, "pairingCode"}},
       [](CallPtr call) { return pair_send_action(std::move(call)); }},
      {"identity_export_backup",
       {{K::text, "passphrase"}},
       [](CallPtr call) { return export_backup_action(std::move(call)); }},
      {"identity_import_backup",
       {{K::text, "backup"}, {K::text, "passphrase"}},
       [](CallPtr call) { return import_backup_action(std::move(call)); }},
  };
}

}  // namespace messenger
