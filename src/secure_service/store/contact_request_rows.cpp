#include "src/secure_service/store/contact_request_rows.h"

#include <string_view>
#include <utility>

#include "src/secure_service/store/queries.h"

namespace messenger::contact_request_rows {
namespace {

using lumerk::err;

constexpr std::string_view kPendingIncomingRequest =
    "SELECT username,public_key FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND "
    "direction='incoming' AND status='pending'";
constexpr std::string_view kClearContactRequests =
    "DELETE FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=?";
constexpr std::string_view kPending =
    "SELECT peer_user_id,direction,username,public_key,last_sent_at,last_error,last_error_kind FROM "
    "local_contact_requests WHERE "
    "account_user_id=? AND status='pending' ORDER BY CASE direction WHEN 'incoming' THEN 0 ELSE 1 END, username "
    "COLLATE NOCASE";
constexpr std::string_view kSaveOutgoing =
    "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
    "identity_record_key,status,created_at,updated_at,last_sent_at,next_attempt_at,last_error) "
    "VALUES(?,?,'outgoing',?,?,?,?,'pending',?,?,NULL,?,NULL) ON CONFLICT(account_user_id,peer_user_id,direction) "
    "DO UPDATE SET username=excluded.username,public_key=excluded.public_key,identity_record_key=CASE WHEN "
    "excluded.identity_record_key='' THEN local_contact_requests.identity_record_key ELSE "
    "excluded.identity_record_key END,status='pending',updated_at=excluded.updated_at,"
    "next_attempt_at=excluded.next_attempt_at,last_error=NULL,last_error_kind=''";
constexpr std::string_view kSaveIncoming =
    "INSERT INTO local_contact_requests(account_user_id,peer_user_id,direction,request_id,username,public_key,"
    "identity_record_key,status,created_at,updated_at,last_sent_at,next_attempt_at,last_error) "
    "VALUES(?,?,'incoming',?,?,?,?,?,?,?,NULL,?,NULL) ON CONFLICT(account_user_id,peer_user_id,direction) DO "
    "UPDATE SET request_id=excluded.request_id,username=excluded.username,public_key=excluded.public_key,"
    "identity_record_key=excluded.identity_record_key,status=CASE WHEN local_contact_requests.status IN "
    "('accepted','declined') THEN local_contact_requests.status ELSE excluded.status END,next_attempt_at=CASE "
    "WHEN local_contact_requests.status IN ('accepted','declined') THEN local_contact_requests.next_attempt_at "
    "ELSE excluded.next_attempt_at END,updated_at=excluded.updated_at,last_error=NULL,last_error_kind=''";
constexpr std::string_view kCountIncomingPast =
    "SELECT COUNT(*) FROM (SELECT 1 FROM local_contact_requests WHERE account_user_id=? AND direction='incoming' AND "
    "status='pending' ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?)";
constexpr std::string_view kTrimIncomingPast =
    "DELETE FROM local_contact_requests WHERE rowid IN (SELECT rowid FROM local_contact_requests WHERE "
    "account_user_id=? AND direction='incoming' AND status='pending' ORDER BY created_at DESC, rowid DESC LIMIT -1 "
    "OFFSET ?)";
constexpr std::string_view kRequestSent =
    "UPDATE local_contact_requests SET last_sent_at=?,next_attempt_at=?,last_error=NULL,last_error_kind='',updated_at=? WHERE "
    "account_user_id=? AND peer_user_id=? AND direction='outgoing' AND status='pending'";
constexpr std::string_view kRequestFailed =
    "UPDATE local_contact_requests SET next_attempt_at=?,last_error=?,last_error_kind=?,updated_at=? WHERE "
    "account_user_id=? AND "
    "peer_user_id=? AND direction='outgoing' AND status='pending'";
constexpr std::string_view kAnswerDelivered =
    "DELETE FROM local_contact_requests WHERE account_user_id=? AND peer_user_id=? AND direction='incoming' AND "
    "status=?";
constexpr std::string_view kAnswerFailed =
    "UPDATE local_contact_requests SET next_attempt_at=?,last_error=?,last_error_kind=?,updated_at=? WHERE "
    "account_user_id=? AND "
    "peer_user_id=? AND direction='incoming' AND status=?";
constexpr std::string_view kMarkAccepted =
    "UPDATE local_contact_requests SET status='accepted',updated_at=?,next_attempt_at=?,last_error=NULL,last_error_kind='' WHERE "
    "account_user_id=? AND peer_user_id=? AND direction='incoming'";
constexpr std::string_view kMarkDeclined =
    "UPDATE local_contact_requests SET status='declined',updated_at=?,next_attempt_at=?,last_error=NULL,last_error_kind='' WHERE "
    "account_user_id=? AND peer_user_id=? AND direction='incoming' AND status='pending'";

}  // namespace

DbResult<int64_t> save_outgoing(Connection& db, int64_t account, int64_t peer, const NewRequest& request,
                                const std::string& now) {
  return execute_cached(db, kSaveOutgoing,
                        {account, peer, request.request_id, request.username, request.public_key,
                         request.identity_record_key, now, now, now});
}

DbResult<int64_t> save_incoming(Connection& db, int64_t account, int64_t peer, const NewRequest& request,
                                const std::string& status, const std::string& now) {
  return execute_cached(db, kSaveIncoming,
                        {account, peer, request.request_id, request.username, request.public_key,
                         request.identity_record_key, status, now, now, now});
}

DbResult<int64_t> count_incoming_past(Connection& db, int64_t account, int64_t kept) {
  return queries::query_integer(db, kCountIncomingPast, {account, kept});
}

DbResult<int64_t> trim_incoming_past(Connection& db, int64_t account, int64_t kept) {
  return execute_cached(db, kTrimIncomingPast, {account, kept});
}

DbResult<std::pair<std::string, std::string>> outgoing_id_and_key(Connection& db, int64_t account, int64_t peer) {
  return queries::outgoing_request(db, account, peer);
}

DbResult<std::array<std::string, 4>> pending_outgoing(Connection& db, int64_t account, int64_t peer) {
  return queries::query_four_texts(db, queries::kPendingOutgoingRequest, {account, peer});
}

DbResult<std::array<std::string, 3>> answered_incoming(Connection& db, int64_t account, int64_t peer) {
  return queries::query_three_texts(db, queries::kAnsweredIncomingRequest, {account, peer});
}

DbResult<std::string> pending_outgoing_key(Connection& db, int64_t account, int64_t peer,
                                           const std::string& request_id) {
  return queries::pending_outgoing_request_key(db, account, peer, request_id);
}

DbResult<std::pair<std::string, std::string>> pending_outgoing_name_key(Connection& db, int64_t account, int64_t peer,
                                                                        const std::string& request_id) {
  return queries::pending_outgoing_request_name_key(db, account, peer, request_id);
}

lumerk::Result<void, std::string> for_each_pending(Connection& db, int64_t account, const RowQueryTexts& texts,
                                                   const std::function<DbResult<void>(CachedStatement&)>& read) {
  return for_each_row(db, kPending, {account}, texts, read);
}

DbResult<int64_t> clear_peer(Connection& db, int64_t account, int64_t peer) {
  return execute_cached(db, kClearContactRequests, {account, peer});
}

DbResult<int64_t> record_request_sent(Connection& db, const Attempt& a) {
  return execute_cached(db, kRequestSent, {a.now, a.next, a.now, a.account, a.peer});
}

DbResult<int64_t> record_request_failed(Connection& db, const Attempt& a) {
  return execute_cached(db, kRequestFailed, {a.next, a.error, a.error_kind, a.now, a.account, a.peer});
}

DbResult<int64_t> record_answer_delivered(Connection& db, const Attempt& a) {
  return execute_cached(db, kAnswerDelivered, {a.account, a.peer, a.status});
}

DbResult<int64_t> record_answer_failed(Connection& db, const Attempt& a) {
  return execute_cached(db, kAnswerFailed, {a.next, a.error, a.error_kind, a.now, a.account, a.peer, a.status});
}

DbResult<std::pair<std::string, std::string>> pending_incoming(Connection& db, int64_t account, int64_t peer) {
  return queries::query_text_text(db, kPendingIncomingRequest, {account, peer});
}

DbResult<int64_t> delete_outgoing(Connection& db, int64_t account, int64_t peer) {
  return execute_cached(db, queries::kDeleteOutgoingRequest, {account, peer});
}

DbResult<int64_t> mark_incoming_accepted(Connection& db, int64_t account, int64_t peer, const std::string& now) {
  return execute_cached(db, kMarkAccepted, {now, now, account, peer});
}

DbResult<int64_t> mark_incoming_declined(Connection& db, int64_t account, int64_t peer, const std::string& now) {
  return execute_cached(db, kMarkDeclined, {now, now, account, peer});
}

lumerk::Result<std::vector<DueRequest>, std::string> due_requests(Connection& db, int64_t account,
                                                                  const std::string& now, const RowQueryTexts& texts) {
  std::vector<DueRequest> rows;
  auto read = for_each_row(db, queries::kContactRequestResendQueue, {account, now}, texts,
                           [&rows](CachedStatement& s) -> DbResult<void> {
                             auto peer = read_integer(s, 0);
                             if (!peer) return err(std::move(peer.error()));
                             auto direction = read_text(s, 1);
                             if (!direction) return err(std::move(direction.error()));
                             rows.push_back(DueRequest{*peer, std::move(*direction)});
                             return {};
                           });
  if (!read) return err(std::move(read.error()));
  return rows;
}

}  // namespace messenger::contact_request_rows
