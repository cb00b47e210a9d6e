// The records of the contact exchange: the invite a "tarnmsg://contact/"
// link carries (read, never written), the request and the answer that
// travel as chat event bodies, the recognition of a pasted invite text, and
// the form checks a receiver makes on each payload with their sentences.
// Every member of every record is required; arrays hold exactly the
// members. What is then stored or pinned is the contacts'. No locks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "lumerk_tools/result.h"
#include "src/secure_service/crypto/sealing.h"
#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger {

inline constexpr std::string_view kInviteCodePrefix = "tkm:";
inline constexpr std::string_view kInviteLinkPrefix = "tarnmsg://contact/";
// Longest request id a receiver takes.
inline constexpr std::size_t kMaxRequestIdBytes = 80;

struct ContactInvite {
  uint8_t v = 0;
  int64_t user_id = 0;
  std::string username;
  std::string encryption_public_key;
  std::string device_id;
  std::string device_name;
  std::string rendezvous_record_key;
  bool operator==(const ContactInvite&) const = default;
};

struct ContactRequestPayload {
  uint8_t v = 0;
  std::string request_id;
  std::string identity_record_key;
  bool operator==(const ContactRequestPayload&) const = default;
};

struct ContactResponsePayload {
  uint8_t v = 0;
  std::string request_id;
  bool operator==(const ContactResponsePayload&) const = default;
};

// The decoded payload of an invite link.
codec::ReadResult<ContactInvite> parse_contact_invite(std::span<const uint8_t> bytes);

lumerk::Result<std::string, codec::WriteError> serialize_contact_request_payload(const ContactRequestPayload& p);
codec::ReadResult<ContactRequestPayload> parse_contact_request_payload(std::string_view body);
lumerk::Result<std::string, codec::WriteError> serialize_contact_response_payload(const ContactResponsePayload& p);
codec::ReadResult<ContactResponsePayload> parse_contact_response_payload(std::string_view body);

// An invite link's identity, checked, with its decoded key.
struct CheckedContactInvite {
  ContactInvite invite;
  crypto::Key public_key{};
};
// What a pasted invite text names: the record key of a "tkm:" code
// (trimmed), or a link's checked invite. Fails with "Contact invite Lumerk
// pointer is invalid.", "Contact invite encoding is invalid.", "Contact
// invite data is invalid.", "Contact invite identity is invalid.", the
// key's own texts, or "That is not a Tarnwick contact invite.".
using InviteText = std::variant<std::string, CheckedContactInvite>;
lumerk::Result<InviteText, std::string> read_invite_text(std::string_view text, int64_t own_user_id);

// A "contact_request" body as read: "Incoming contact request is invalid."
// when it does not read.
lumerk::Result<ContactRequestPayload, std::string> read_contact_request_body(std::string_view body);
// Its metadata: "Incoming contact request metadata is invalid." unless `v`
// is 1, `requestId` holds more than white space within 80 bytes and
// `identityRecordKey` more than white space within 512 bytes.
lumerk::Result<void, std::string> check_contact_request_payload(const ContactRequestPayload& payload);

// A "contact_accept" or "contact_decline" body read and checked, with the
// kind's texts: "Incoming contact acceptance is invalid." / "... decline is
// invalid." when it does not read, "Incoming contact acceptance metadata
// is invalid." / "... decline metadata is invalid." unless `v` is 1 and
// `requestId` holds more than white space.
lumerk::Result<ContactResponsePayload, std::string> read_contact_response_body(std::string_view kind,
                                                                               std::string_view body);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<ContactInvite> {
  using R = ContactInvite;
  static constexpr auto table = codec::table<R>(
      7, required("v", &R::v), required("userId", &R::user_id), required("username", &R::username),
      required("encryptionPublicKey", &R::encryption_public_key), required("deviceId", &R::device_id),
      required("deviceName", &R::device_name), required("rendezvousRecordKey", &R::rendezvous_record_key));
};

template <>
struct RecordTable<ContactRequestPayload> {
  using R = ContactRequestPayload;
  static constexpr auto table = codec::table<R>(3, required("v", &R::v), required("requestId", &R::request_id),
                                                required("identityRecordKey", &R::identity_record_key));
};

template <>
struct RecordTable<ContactResponsePayload> {
  using R = ContactResponsePayload;
  static constexpr auto table = codec::table<R>(2, required("v", &R::v), required("requestId", &R::request_id));
};

}  // namespace messenger::codec
