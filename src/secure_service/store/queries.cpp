#include "src/secure_service/store/queries.h"

namespace messenger::queries {
namespace {

using lumerk::err;

}  // namespace

DbResult<std::pair<int64_t, std::string>> integer_text_row(CachedStatement& s) {
  auto a = read_integer(s, 0);
  if (!a) return err(a.error());
  auto b = read_text(s, 1);
  if (!b) return err(b.error());
  return std::pair(*a, std::move(*b));
}

DbResult<std::pair<int64_t, int64_t>> integer_integer_row(CachedStatement& s) {
  auto a = read_integer(s, 0);
  if (!a) return err(a.error());
  auto b = read_integer(s, 1);
  if (!b) return err(b.error());
  return std::pair(*a, *b);
}

DbResult<std::pair<std::string, std::string>> text_text_row(CachedStatement& s) {
  auto a = read_text(s, 0);
  if (!a) return err(a.error());
  auto b = read_text(s, 1);
  if (!b) return err(b.error());
  return std::pair(std::move(*a), std::move(*b));
}

DbResult<std::pair<std::string, int64_t>> text_integer_row(CachedStatement& s) {
  auto a = read_text(s, 0);
  if (!a) return err(a.error());
  auto b = read_integer(s, 1);
  if (!b) return err(b.error());
  return std::pair(std::move(*a), *b);
}

DbResult<TextTextInteger> text_text_integer_row(CachedStatement& s) {
  auto ab = text_text_row(s);
  if (!ab) return err(ab.error());
  auto c = read_integer(s, 2);
  if (!c) return err(c.error());
  return TextTextInteger{std::move(ab->first), std::move(ab->second), *c};
}

DbResult<std::array<int64_t, 3>> three_integers_row(CachedStatement& s) {
  std::array<int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    auto v = read_integer(s, i);
    if (!v) return err(std::move(v.error()));
    out[static_cast<std::size_t>(i)] = *v;
  }
  return out;
}

namespace {
template <std::size_t N>
DbResult<std::array<std::string, N>> texts_row(CachedStatement& s) {
  std::array<std::string, N> row;
  for (std::size_t i = 0; i < N; ++i) {
    auto t = read_text(s, static_cast<int>(i));
    if (!t) return err(t.error());
    row[i] = std::move(*t);
  }
  return row;
}
}  // namespace

DbResult<std::array<std::string, 3>> three_texts_row(CachedStatement& s) { return texts_row<3>(s); }
DbResult<std::array<std::string, 4>> four_texts_row(CachedStatement& s) { return texts_row<4>(s); }

DbResult<std::string> active_user_id(Connection& c) { return query_row(c, kActiveUserId, {}, text_row); }
DbResult<std::string> signed_out_flag(Connection& c) { return query_row(c, kSignedOut, {}, text_row); }
DbResult<int64_t> first_identity_user_id(Connection& c) { return query_row(c, kFirstIdentity, {}, integer_row); }
DbResult<std::pair<int64_t, std::string>> last_self_sender(Connection& c) {
  return query_row(c, kLastSelfSender, {}, integer_text_row);
}
DbResult<std::string> pending_outgoing_request_key(Connection& c, int64_t account, int64_t peer,
                                                   const std::string& request_id) {
  return query_row(c, kPendingOutgoingKey, {account, peer, request_id}, text_row);
}
DbResult<std::pair<std::string, std::string>> pending_outgoing_request_name_key(Connection& c, int64_t account,
                                                                                int64_t peer,
                                                                                const std::string& request_id) {
  return query_row(c, kPendingOutgoingNameKey, {account, peer, request_id}, text_text_row);
}
DbResult<std::pair<std::string, std::string>> outgoing_request(Connection& c, int64_t account, int64_t peer) {
  return query_row(c, kOutgoingRequest, {account, peer}, text_text_row);
}
DbResult<std::pair<std::string, int64_t>> contact_key_blocked(Connection& c, int64_t account, int64_t peer) {
  return query_row(c, kContactKeyBlocked, {account, peer}, text_integer_row);
}
DbResult<std::pair<int64_t, int64_t>> group_owner_revision(Connection& c, int64_t account, int64_t group) {
  return query_row(c, kGroupOwnerRevision, {account, group}, integer_integer_row);
}

DbResult<std::optional<std::string>> query_optional_text(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, optional_text_row);
}
DbResult<std::string> query_text(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, text_row);
}
DbResult<int64_t> query_integer(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, integer_row);
}
DbResult<std::pair<std::string, std::string>> query_text_text(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, text_text_row);
}
DbResult<std::array<std::string, 3>> query_three_texts(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, three_texts_row);
}
DbResult<std::array<std::string, 4>> query_four_texts(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, four_texts_row);
}
DbResult<TextTextInteger> query_text_text_integer(Connection& c, std::string_view sql, const SqlValues& v) {
  return query_row(c, sql, v, text_text_integer_row);
}

}  // namespace messenger::queries
