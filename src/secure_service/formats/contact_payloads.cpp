#include "src/secure_service/formats/contact_payloads.h"

#include <algorithm>
#include <array>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/rendezvous_record.h"
#include "src/secure_service/formats/secure_event.h"
#include "src/secure_service/formats/text.h"

namespace messenger {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

codec::ReadResult<ContactInvite> parse_contact_invite(std::span<const uint8_t> bytes) {
  return codec::read_record<ContactInvite>(bytes);
}

lumerk::Result<std::string, codec::WriteError> serialize_contact_request_payload(const ContactRequestPayload& p) {
  return codec::write_record(p);
}
codec::ReadResult<ContactRequestPayload> parse_contact_request_payload(std::string_view body) {
  return codec::read_record_text<ContactRequestPayload>(body);
}
lumerk::Result<std::string, codec::WriteError> serialize_contact_response_payload(const ContactResponsePayload& p) {
  return codec::write_record(p);
}
codec::ReadResult<ContactResponsePayload> parse_contact_response_payload(std::string_view body) {
  return codec::read_record_text<ContactResponsePayload>(body);
}

lumerk::Result<InviteText, std::string> read_invite_text(std::string_view text, int64_t own_user_id) {
  using lumerk::err;
  const std::string_view invite = trim_white_space(text);
  if (starts_with(invite, kInviteCodePrefix)) {
    const std::string_view key = trim_white_space(invite.substr(kInviteCodePrefix.size()));
    if (key.empty() || key.size() > kMaxRecordKeyBytes)
      return err(std::string("Contact invite Lumerk pointer is invalid."));
    return InviteText{std::string(key)};
  }
  if (!starts_with(invite, kInviteLinkPrefix)) return err(std::string("That is not a Tarnwick contact invite."));
  auto json = decode_base64url(invite.substr(kInviteLinkPrefix.size()));
  if (!json) return err(std::string("Contact invite encoding is invalid."));
  auto read = parse_contact_invite(*json);
  if (!read) return err(std::string("Contact invite data is invalid."));
  if (read->v != 1 || read->user_id < 1 || read->user_id == own_user_id || trim_white_space(read->username).empty())
    return err(std::string("Contact invite identity is invalid."));
  auto key = parse_secure_public_key(read->encryption_public_key);
  if (!key) return err(std::move(key.error()));
  CheckedContactInvite checked{std::move(*read), {}};
  std::copy_n(key->begin(), checked.public_key.size(), checked.public_key.begin());
  return InviteText{std::move(checked)};
}

lumerk::Result<ContactRequestPayload, std::string> read_contact_request_body(std::string_view body) {
  auto p = parse_contact_request_payload(body);
  if (!p) return lumerk::err(std::string("Incoming contact request is invalid."));
  return std::move(*p);
}

lumerk::Result<void, std::string> check_contact_request_payload(const ContactRequestPayload& p) {
  const auto held = [](std::string_view s, std::size_t max) { return !trim_white_space(s).empty() && s.size() <= max; };
  if (p.v != 1 || !held(p.request_id, kMaxRequestIdBytes) || !held(p.identity_record_key, kMaxRecordKeyBytes))
    return lumerk::err(std::string("Incoming contact request metadata is invalid."));
  return {};
}

lumerk::Result<ContactResponsePayload, std::string> read_contact_response_body(std::string_view kind,
                                                                               std::string_view body) {
  const std::string what = kind == event_kind::kContactAccept ? "acceptance" : "decline";
  auto p = parse_contact_response_payload(body);
  if (!p) return lumerk::err("Incoming contact " + what + " is invalid.");
  if (p->v != 1 || trim_white_space(p->request_id).empty())
    return lumerk::err("Incoming contact " + what + " metadata is invalid.");
  return std::move(*p);
}

}  // namespace messenger
