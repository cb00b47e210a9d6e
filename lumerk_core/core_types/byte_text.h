// Small text helpers of diagnostics and JSON: byte strings, byte counts,
// indented blocks, and raw bytes stored as base64url in JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumerk {

// Printable data (every byte 0x20..0x7E) as it is, anything else as
// lowercase hexadecimal; "..." after a result cut at `limit` bytes.
std::string format_hex_bytes(std::span<const uint8_t> bytes, std::optional<std::size_t> limit = std::nullopt);

// "512B", "1.500KB", "1023.999MB", "1.000GB".
std::string format_byte_size(uint64_t count);

// Every non-empty line indented by four blanks; "\r\n" becomes "\n".
std::string indent_text(std::string text);

// The bytes of a JSON string in unpadded base64url; the JSON reader's error
// ("invalid symbol at 3", ...) otherwise.
std::vector<uint8_t> base64url_bytes_from_json(const nlohmann::json& j);

}  // namespace lumerk
