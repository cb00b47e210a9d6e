#include "src/secure_service/formats/message_format.h"

#include <algorithm>
#include <array>

#include "src/secure_service/formats/codec/record_value.h"
#include "src/secure_service/formats/text.h"

namespace messenger {

using lumerk::err;

lumerk::Result<std::string, codec::WriteError> write_message_format(const MessageFormat& format) {
  return codec::write_record(format);
}

nlohmann::json message_format_value(const MessageFormat& format) { return codec::record_value(format); }

codec::ReadResult<MessageFormat> message_format_from_value(const nlohmann::json& value) {
  return codec::read_record_value<MessageFormat>(value);
}

codec::ReadResult<LocalFormattedMessage> parse_local_formatted_message(std::string_view text) {
  return codec::read_record_text<LocalFormattedMessage>(text);
}

lumerk::Result<std::string, codec::WriteError> write_local_formatted_message(const LocalFormattedMessage& message) {
  return codec::write_record(message);
}

namespace {

constexpr std::array<std::string_view, 8> kFontFamilies = {"Arial",       "Verdana", "Tahoma",        "Times New Roman",
                                                           "Courier New", "Georgia", "Comic Sans MS", "Trebuchet MS"};
constexpr std::array<uint8_t, 6> kFontSizes = {10, 12, 14, 16, 18, 24};

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool link_allowed(std::string_view link) {
  if (link.size() > kMaxLinkBytes) return false;
  for (std::size_t pos = 0; pos < link.size();) {
    const char32_t c = next_scalar(link, pos);
    if (is_control(c) || is_white_space(c)) return false;
  }
  return starts_with_ignoring_ascii_case(link, "https://") || starts_with_ignoring_ascii_case(link, "http://") ||
         starts_with_ignoring_ascii_case(link, "mailto:");
}

}  // namespace

lumerk::Result<std::optional<MessageFormat>, std::string> validate_message_format(std::string_view body,
                                                                                  std::optional<MessageFormat> format) {
  if (!format) return std::optional<MessageFormat>();
  if (format->v > 1) return err(std::string("Unsupported message formatting version."));
  if (format->runs.size() > kMaxFormatRuns) return err(std::string("Message contains too many formatting runs."));
  const std::size_t chars = char_count(body);
  auto runs = std::move(format->runs);
  std::stable_sort(runs.begin(), runs.end(), [](const MessageFormatRun& a, const MessageFormatRun& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  MessageFormat out{1, {}};
  uint32_t previous_end = 0;
  for (auto& run : runs) {
    if (run.start < previous_end || run.start >= run.end || run.end > chars)
      return err(std::string("Message formatting ranges are invalid."));
    if (std::find(kFontFamilies.begin(), kFontFamilies.end(), run.font_family) == kFontFamilies.end())
      run.font_family.clear();
    if (std::find(kFontSizes.begin(), kFontSizes.end(), run.font_size) == kFontSizes.end()) run.font_size = 0;
    if (!run.link.empty() && !link_allowed(run.link)) run.link.clear();
    previous_end = run.end;
    if (run.bold || run.italic || run.underline || !run.font_family.empty() || run.font_size != 0 || !run.link.empty())
      out.runs.push_back(std::move(run));
  }
  if (out.runs.empty()) return std::optional<MessageFormat>();
  return std::optional<MessageFormat>(std::move(out));
}

lumerk::Result<std::optional<MessageFormat>, std::string> parse_message_format(std::string_view body,
                                                                               const nlohmann::json* format) {
  if (format == nullptr || format->is_null()) return std::optional<MessageFormat>();
  auto read = message_format_from_value(*format);
  if (!read) return err(std::string("Message formatting metadata is invalid."));
  return validate_message_format(body, std::move(*read));
}

lumerk::Result<std::string, std::string> encode_local_plaintext(std::string_view body,
                                                                const std::optional<MessageFormat>& format) {
  // A plain body that looks like a marked row is stored marked as well, or
  // it would read back as a damaged record.
  if (!format && !body.starts_with(kFormattedRecordMarker)) return std::string(body);
  auto text = write_local_formatted_message(LocalFormattedMessage{std::string(body), format});
  if (!text) return err(std::string("Could not encode local formatted message."));
  return std::string(kFormattedRecordMarker) + *text;
}

lumerk::Result<LocalPlaintext, std::string> decode_local_plaintext(std::string_view plaintext) {
  if (!plaintext.starts_with(kFormattedRecordMarker)) return LocalPlaintext{std::string(plaintext), std::nullopt};
  auto record = parse_local_formatted_message(plaintext.substr(kFormattedRecordMarker.size()));
  if (!record) return err(std::string("Local formatted message metadata is damaged."));
  return LocalPlaintext{std::move(record->body), std::move(record->format)};
}

}  // namespace messenger
