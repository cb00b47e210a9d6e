// The check of a pairing request another device wrote into its record, as
// the sending device makes it: never crashes; a request it passes has not
// expired at the check's instant, a 32-byte receiver key that its text
// decodes to, and a route that is not empty.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "src/secure_service/formats/base64.h"
#include "src/secure_service/formats/pairing/pairing.h"
#include "src/secure_service/formats/time_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const messenger::UtcInstant now = messenger::parse_rfc3339("2026-03-09T07:10:00Z").value();
  auto request = messenger::parse_pairing_request(std::span(data, size));
  if (!request) return 0;
  auto checked = messenger::check_pairing_request(*request, now);
  if (!checked) return 0;
  auto expires = messenger::parse_rfc3339(request->expires_at);
  if (!expires || !(now < *expires)) std::abort();
  auto key = messenger::parse_secure_public_key(request->receiver_public_key);
  if (!key || key->size() != checked->receiver_public_key.size() ||
      !std::equal(key->begin(), key->end(), checked->receiver_public_key.begin()))
    std::abort();
  if (checked->route_blob.empty()) std::abort();
  return 0;
}
