// Contact invite reader: never crashes, and the same bytes behind an invite
// link or a "tkm:" code are recognised or refused with a sentence.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/contact_payloads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace messenger;
  const std::span<const uint8_t> input(data, size);
  auto invite = parse_contact_invite(input);
  auto link = read_invite_text(std::string(kInviteLinkPrefix) + encode_base64url(input), 7);
  if (!link && link.error().empty()) std::abort();
  // A link whose bytes do not read as an invite is never taken.
  if (link && !invite) std::abort();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pasted = read_invite_text(text, 7);
  if (!pasted && pasted.error().empty()) std::abort();
  if (pasted) {
    if (const auto* key = std::get_if<std::string>(&*pasted); key && (key->empty() || key->size() > 512)) std::abort();
  }
  return 0;
}
