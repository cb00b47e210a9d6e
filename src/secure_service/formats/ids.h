// Identifiers the messenger makes: random version-4 UUIDs (wire, request
// and pairing ids) in lower-case hyphenated text, and the 53-bit user and
// group ids, which the page holds exactly as JSON numbers. No locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace messenger {

using UuidBytes = std::array<uint8_t, 16>;

// 16 bytes from the secure random source, version 4 and RFC 4122 variant.
UuidBytes random_uuid_v4();
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, 36 characters.
std::string uuid_text(const UuidBytes& uuid);
// uuid_text(random_uuid_v4()).
std::string new_uuid_v4_text();

// The last eight bytes of `uuid` big-endian, masked to 53 bits; 0 becomes 1.
int64_t id53_from_uuid(const UuidBytes& uuid);
// A fresh id from 1 to 2^53 - 1.
int64_t new_id53();

}  // namespace messenger
