// The `format` member of a send request, as the page's call gives it (a
// JSON value already parsed from the call's text): never crashes; a format
// it keeps is version 1 with at most 128 runs, sorted, apart, each inside
// the body and each carrying some style; its value reads back to itself.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/secure_service/formats/message_format.h"
#include "src/secure_service/formats/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(text, nullptr, false);
  if (!args.is_object()) return 0;
  std::string body;
  if (auto b = args.find("body"); b != args.end() && b->is_string()) body = b->get<std::string>();
  const auto member = args.find("format");
  auto format = messenger::parse_message_format(body, member == args.end() ? nullptr : &*member);
  if (!format || !*format) return 0;
  const messenger::MessageFormat& kept = **format;
  if (kept.v != 1 || kept.runs.empty() || kept.runs.size() > messenger::kMaxFormatRuns) std::abort();
  const std::size_t chars = messenger::char_count(body);
  uint32_t previous_end = 0;
  for (const auto& run : kept.runs) {
    if (run.start < previous_end || run.start >= run.end || run.end > chars) std::abort();
    if (!run.bold && !run.italic && !run.underline && run.font_family.empty() && run.font_size == 0 && run.link.empty())
      std::abort();
    if (run.link.size() > messenger::kMaxLinkBytes) std::abort();
    previous_end = run.end;
  }
  auto again = messenger::message_format_from_value(messenger::message_format_value(kept));
  if (!again || !(*again == kept)) std::abort();
  return 0;
}
