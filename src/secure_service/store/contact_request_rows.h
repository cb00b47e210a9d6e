// The rows of the contact handshake (`local_contact_requests`): each
// statement on them, its values bound in order. Failures are the statement
// layer's; the callers put their own texts before them. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/store/row_query.h"
#include "src/secure_service/store/statements.h"

// The kind of a failure whose text was kept without one (a row written
// before kinds were kept, or one restored from a backup, which holds only
// the text), as SQL over the text `text`: a failed look-up of the peer's
// devices is 'offline' when the notes after its "Peer DHT rendezvous lookup
// failed: " hold the service's "Lumerk is not ready." or the core's
// "offline, try again later", else 'unreached'; any other text ''.
#define MESSENGER_STORED_ERROR_KIND(text)                                                                          \
  "CASE WHEN instr(coalesce(" text ",''),'Peer DHT rendezvous lookup failed: ')=0 THEN '' WHEN "                   \
  "instr(substr(" text ",instr(" text ",'Peer DHT rendezvous lookup failed: ')+35),'Lumerk is not ready.')>0 OR "  \
  "instr(substr(" text ",instr(" text ",'Peer DHT rendezvous lookup failed: ')+35),'offline, try again later')>0 " \
  "THEN 'offline' ELSE 'unreached' END"

namespace messenger::contact_request_rows {

// The user name and key text of the pending incoming request from `peer`;
// NoRows for none.
DbResult<std::pair<std::string, std::string>> pending_incoming(Connection& db, int64_t account, int64_t peer);
// Removes the own request to `peer`; the number removed.
DbResult<int64_t> delete_outgoing(Connection& db, int64_t account, int64_t peer);

// What a request row names: its id, the peer's user name and key text, and
// the record key of the peer's identity directory.
struct NewRequest {
  std::string request_id;
  std::string username;
  std::string public_key;
  std::string identity_record_key;
};
// The own request to `peer` saved pending and due at `now`: a new row as
// given; an existing one keeps its id, its creation time, its last
// hand-over and, when the new one is empty, its identity record key.
DbResult<int64_t> save_outgoing(Connection& db, int64_t account, int64_t peer, const NewRequest& request,
                                const std::string& now);
// The request from `peer` saved with `status` at `now`: a row the user
// already answered keeps its status and its due time; the creation time
// and the last hand-over always stay.
DbResult<int64_t> save_incoming(Connection& db, int64_t account, int64_t peer, const NewRequest& request,
                                const std::string& status, const std::string& now);
// The number of pending incoming requests past the newest `kept`.
DbResult<int64_t> count_incoming_past(Connection& db, int64_t account, int64_t kept);
// Removes the pending incoming requests past the newest `kept`.
DbResult<int64_t> trim_incoming_past(Connection& db, int64_t account, int64_t kept);

// The own request to `peer`: its id and key text; NoRows for none.
DbResult<std::pair<std::string, std::string>> outgoing_id_and_key(Connection& db, int64_t account, int64_t peer);
// The pending own request to `peer`: id, user name, key text and identity
// record key; NoRows for none.
DbResult<std::array<std::string, 4>> pending_outgoing(Connection& db, int64_t account, int64_t peer);
// The answered incoming request from `peer`: id, key text and status
// ("accepted" or "declined"); NoRows for none.
DbResult<std::array<std::string, 3>> answered_incoming(Connection& db, int64_t account, int64_t peer);
// The key text of the pending own request `request_id` to `peer`; NoRows
// for none.
DbResult<std::string> pending_outgoing_key(Connection& db, int64_t account, int64_t peer,
                                           const std::string& request_id);
// The user name and key text of that request; NoRows for none.
DbResult<std::pair<std::string, std::string>> pending_outgoing_name_key(Connection& db, int64_t account, int64_t peer,
                                                                        const std::string& request_id);
// Each pending request, incoming first, then by user name without regard
// to case, handed to `read` with its columns: peer id, direction, user
// name, key text, last hand-over and last error (both may be null). A
// failure is `texts`' prefix of its step followed by the cause.
lumerk::Result<void, std::string> for_each_pending(Connection& db, int64_t account, const RowQueryTexts& texts,
                                                   const std::function<DbResult<void>(CachedStatement&)>& read);
// Removes every request row of `peer`, both directions.
DbResult<int64_t> clear_peer(Connection& db, int64_t account, int64_t peer);

// One delivery attempt of a row: its status as read, the times it was made
// at (`now`) and is due again at (`next`), and the failure's stored text.
struct Attempt {
  int64_t account = 0;
  int64_t peer = 0;
  std::string status;
  std::string now;
  std::string next;
  std::string error;
  // What the failure was, beside its text ("" for none known).
  std::string error_kind;
};
// The pending own request handed over: sent at `now`, due at `next`.
DbResult<int64_t> record_request_sent(Connection& db, const Attempt& attempt);
DbResult<int64_t> record_request_failed(Connection& db, const Attempt& attempt);
// The answer handed over: its row, matched by the status read, goes.
DbResult<int64_t> record_answer_delivered(Connection& db, const Attempt& attempt);
DbResult<int64_t> record_answer_failed(Connection& db, const Attempt& attempt);

// The incoming request from `peer`, whatever its state, marked accepted
// and due at `now`; the number of rows changed.
DbResult<int64_t> mark_incoming_accepted(Connection& db, int64_t account, int64_t peer, const std::string& now);
// The pending incoming request from `peer` marked declined and due at
// `now`; the number of rows changed (none when it was not pending).
DbResult<int64_t> mark_incoming_declined(Connection& db, int64_t account, int64_t peer, const std::string& now);

// A row the resend pass hands over again.
struct DueRequest {
  int64_t peer_user_id = 0;
  std::string direction;
};
// At most 20 due rows at `now`, oldest `updated_at` first: pending outgoing
// requests and answered incoming ones. A failure is `texts`' prefix of
// its step followed by the cause.
lumerk::Result<std::vector<DueRequest>, std::string> due_requests(Connection& db, int64_t account,
                                                                  const std::string& now, const RowQueryTexts& texts);

}  // namespace messenger::contact_request_rows
