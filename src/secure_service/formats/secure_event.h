// The chat event and the wire envelope that carries it sealed, their JSON
// forms, and the check of each event kind on arrival. The
// writers' output is exactly what is sealed and hashed. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"
#include "src/secure_service/formats/message_format.h"

namespace messenger {

namespace event_kind {
inline constexpr std::string_view kMessage = "message";
inline constexpr std::string_view kAwayReply = "away_reply";
inline constexpr std::string_view kTyping = "typing";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kAck = "ack";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kContactRequest = "contact_request";
inline constexpr std::string_view kContactAccept = "contact_accept";
inline constexpr std::string_view kContactDecline = "contact_decline";
inline constexpr std::string_view kGroupManifest = "group_manifest";
inline constexpr std::string_view kGroupLeaveRequest = "group_leave_request";
inline constexpr std::string_view kProofChallenge = "proof_challenge";
inline constexpr std::string_view kProofResponse = "proof_response";
}  // namespace event_kind

inline constexpr std::string_view kConversationDm = "dm";
inline constexpr std::string_view kConversationGroup = "group";

// Longest body of a "message" or "away_reply", in Unicode scalar values.
inline constexpr std::size_t kMaxEventBodyChars = 4000;
// Largest envelope text an app message carries.
inline constexpr std::size_t kMaxEnvelopeBytes = 32768;
// What the envelope adds around the Base64 of the sealed event.
inline constexpr std::size_t kEnvelopeOverheadBytes = 131;
// Largest event text whose envelope still fits.
inline constexpr std::size_t kMaxEventTextBytes = 24461;

struct SecureEvent {
  uint8_t v = 0;
  std::string kind;
  std::string wire_id;
  int64_t sender_user_id = 0;
  std::string sender_username;
  std::string conversation_type;
  int64_t target_id = 0;
  std::string created_at;
  std::string body;
  std::optional<MessageFormat> format;
  bool active = false;
  std::string delete_id;
  std::string ack_for;
  std::string reply_route;
  std::string proof_for;
  std::string proof_payload_hash;
  std::string proof_plaintext_hash;
  bool operator==(const SecureEvent&) const = default;
};

struct WireEnvelope {
  uint8_t v = 0;
  std::string sender_public_key;
  std::string nonce;
  std::string ciphertext;
  bool operator==(const WireEnvelope&) const = default;
};

// The event's compact JSON text (`format` left out when none); fails only
// for a text that is not UTF-8.
lumerk::Result<std::string, codec::WriteError> serialize_secure_event(const SecureEvent& event);
codec::ReadResult<SecureEvent> parse_secure_event(std::span<const uint8_t> bytes);

lumerk::Result<std::string, codec::WriteError> serialize_wire_envelope(const WireEnvelope& envelope);
codec::ReadResult<WireEnvelope> parse_wire_envelope(std::span<const uint8_t> bytes);

// What a receiver does with an event that passed the envelope and sender
// checks: act on it (a "message" with its validated format), drop it
// silently, or refuse it with a reason to file.
enum class EventVerdict : uint8_t { Accept, Drop, Refuse };

struct EventKindCheck {
  EventVerdict verdict = EventVerdict::Drop;
  // Refuse: the reason.
  std::string reason;
  // Accept of a "message": the format to store and show.
  std::optional<MessageFormat> format;
};

// The kind's own conditions: its row's arrival rule in the table of
// received kinds (formats/received_kinds.h); a kind without a row drops.
EventKindCheck check_event_kind(const SecureEvent& event);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<SecureEvent> {
  using R = SecureEvent;
  static constexpr auto table = codec::table<R>(
      8, required("v", &R::v), required("kind", &R::kind), required("wireId", &R::wire_id),
      required("senderUserId", &R::sender_user_id), required("senderUsername", &R::sender_username),
      required("conversationType", &R::conversation_type), required("targetId", &R::target_id),
      required("createdAt", &R::created_at), optional("body", &R::body), optional("format", &R::format),
      optional("active", &R::active), optional("deleteId", &R::delete_id), optional("ackFor", &R::ack_for),
      optional("replyRoute", &R::reply_route), optional("proofFor", &R::proof_for),
      optional("proofPayloadHash", &R::proof_payload_hash), optional("proofPlaintextHash", &R::proof_plaintext_hash));
};

template <>
struct RecordTable<WireEnvelope> {
  using R = WireEnvelope;
  static constexpr auto table = codec::table<R>(4, required("v", &R::v),
                                                required("senderPublicKey", &R::sender_public_key),
                                                required("nonce", &R::nonce), required("ciphertext", &R::ciphertext));
};

}  // namespace messenger::codec
