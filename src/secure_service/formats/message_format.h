// Rich-text formatting of a chat message: runs over ranges of the body
// (counted in Unicode scalar values), their validity rules and clean-up,
// and the plaintext layout of a history row. No locks.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"
#include "src/secure_service/formats/codec/record_codec.h"

namespace messenger {

struct MessageFormatRun {
  uint32_t start = 0;
  uint32_t end = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  std::string font_family;
  uint8_t font_size = 0;
  std::string link;
  bool operator==(const MessageFormatRun&) const = default;
};

struct MessageFormat {
  uint8_t v = 0;
  std::vector<MessageFormatRun> runs;
  bool operator==(const MessageFormat&) const = default;
};

struct LocalFormattedMessage {
  std::string body;
  std::optional<MessageFormat> format;
  bool operator==(const LocalFormattedMessage&) const = default;
};

inline constexpr std::size_t kMaxFormatRuns = 128;
inline constexpr std::size_t kMaxLinkBytes = 2048;
// The eight bytes before the JSON text of a formatted history row.
inline constexpr std::string_view kFormattedRecordMarker = "\x1ETKFMT1:";

// The compact JSON text of a format (the `format` member of records).
lumerk::Result<std::string, codec::WriteError> write_message_format(const MessageFormat& format);
// The format as a JSON value, for the history pages sent to the page.
nlohmann::json message_format_value(const MessageFormat& format);
// A format from a parsed JSON value, by the text reader's rules.
codec::ReadResult<MessageFormat> message_format_from_value(const nlohmann::json& value);

codec::ReadResult<LocalFormattedMessage> parse_local_formatted_message(std::string_view text);
lumerk::Result<std::string, codec::WriteError> write_local_formatted_message(const LocalFormattedMessage& message);

// The format to store, send and show, or the first rule it breaks:
// "Unsupported message formatting version.", "Message contains too many
// formatting runs.", "Message formatting ranges are invalid.". Fonts, sizes
// and links that are not allowed are cleared, runs left without effect are
// dropped, and no run left gives no format.
lumerk::Result<std::optional<MessageFormat>, std::string> validate_message_format(std::string_view body,
                                                                                  std::optional<MessageFormat> format);

// The `format` member of a send request (absent or null: no format), read
// and validated: "Message formatting metadata is invalid." when it does not
// read, else the result of validate_message_format.
lumerk::Result<std::optional<MessageFormat>, std::string> parse_message_format(std::string_view body,
                                                                               const nlohmann::json* format);

struct LocalPlaintext {
  std::string body;
  std::optional<MessageFormat> format;
  bool operator==(const LocalPlaintext&) const = default;
};

// The plaintext of a history row: the body alone, or the marker and the
// JSON text of a LocalFormattedMessage. A body without format that begins
// with the marker is stored marked too, so it reads back as itself.
// Fails with "Could not encode local formatted message.".
lumerk::Result<std::string, std::string> encode_local_plaintext(std::string_view body,
                                                                const std::optional<MessageFormat>& format);
// The reverse, for a plaintext known to be UTF-8: "Local formatted message
// metadata is damaged." when a marked row does not read.
lumerk::Result<LocalPlaintext, std::string> decode_local_plaintext(std::string_view plaintext);

}  // namespace messenger

namespace messenger::codec {

template <>
struct RecordTable<MessageFormatRun> {
  using R = MessageFormatRun;
  static constexpr auto table = codec::table<R>(
      2, required("start", &R::start), required("end", &R::end), optional("bold", &R::bold),
      optional("italic", &R::italic), optional("underline", &R::underline), optional("fontFamily", &R::font_family),
      optional("fontSize", &R::font_size), optional("link", &R::link));
};

template <>
struct RecordTable<MessageFormat> {
  static constexpr auto table =
      codec::table<MessageFormat>(0, optional("v", &MessageFormat::v), optional("runs", &MessageFormat::runs));
};

template <>
struct RecordTable<LocalFormattedMessage> {
  static constexpr auto table = codec::table<LocalFormattedMessage>(1, required("body", &LocalFormattedMessage::body),
                                                                    optional("format", &LocalFormattedMessage::format));
};

}  // namespace messenger::codec
