// The text of a send request (a JSON string of the page's call, so UTF-8):
// never crashes; a text it keeps is the body without white space at either
// end, not empty and at most 4000 scalars; it refuses only a blank body
// ("Message cannot be empty.") or a longer one ("Message is too long.").
// fuzz-flags: -max_len=20000
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_tools/text_checks.h"
#include "src/secure_service/desktop_api/message_actions.h"
#include "src/secure_service/formats/text.h"

namespace message_text_fuzz {

bool white_at_ends(std::string_view text) {
  std::size_t pos = 0;
  const char32_t first = messenger::next_scalar(text, pos);
  std::size_t last_at = text.size() - 1;
  while (last_at > 0 && (static_cast<uint8_t>(text[last_at]) & 0xC0) == 0x80) --last_at;
  pos = last_at;
  const char32_t last = messenger::next_scalar(text, pos);
  return messenger::is_white_space(first) || messenger::is_white_space(last);
}

}  // namespace message_text_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (lumerk::utf8_check(body)) return 0;
  auto text = messenger::checked_message_text(body);
  const std::string_view trimmed = messenger::trim_white_space(body);
  if (text) {
    if (text->empty() || *text != trimmed || message_text_fuzz::white_at_ends(*text)) std::abort();
    if (messenger::char_count(*text) > messenger::kMaxMessageChars) std::abort();
    if (body.find(*text) == std::string_view::npos) std::abort();
  } else if (text.error() == messenger::kMessageEmpty) {
    if (!trimmed.empty()) std::abort();
  } else if (text.error() == messenger::kMessageTooLong) {
    if (messenger::char_count(trimmed) <= messenger::kMaxMessageChars) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
