#include "src/app/update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lumerk_tools/text_checks.h"
#include "src/secure_service/formats/base64.h"

namespace tarnwick_app::update {
namespace {

using lumerk::err;

const char kInvalidEncoding[] = "Invalid encoding in minisign data";
const char kUnsupportedAlgorithm[] = "This signature algorithm is not supported by this implementation";
const char kTrustedPrefix[] = "trusted comment: ";

// The outer Base64 text decoded into the file's text.
UpdateResult<std::string> decode_file_text(std::string_view base64_text) {
  auto bytes = messenger::decode_base64(base64_text);
  if (!bytes) return err(UpdateError("invalid Base64 text: " + bytes.error().text()));
  std::string text(bytes->begin(), bytes->end());
  if (lumerk::utf8_check(text))
    return err(UpdateError("The update signature must be the Base64 text of the release's signature file, not: " +
                           std::string(base64_text)));
  return text;
}

// The file's lines without their line ends ("\n" or "\r\n"); blank lines at
// the end are dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) lines.pop_back();
  return lines;
}

// An inner Base64 line of exactly `size` bytes.
std::optional<std::vector<uint8_t>> decode_line(std::string_view line, size_t size) {
  auto bytes = messenger::decode_base64(line);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

UpdateResult<MinisignPublicKey> read_minisign_public_key(std::string_view base64_text) {
  auto text = decode_file_text(base64_text);
  if (!text) return err(std::move(text.error()));
  const auto lines = file_lines(*text);
  if (lines.size() != 2) return err(UpdateError(kInvalidEncoding));
  auto key = decode_line(lines[1], 2 + 8 + 32);
  if (!key) return err(UpdateError(kInvalidEncoding));
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return err(UpdateError(kUnsupportedAlgorithm));
  MinisignPublicKey out;
  std::copy_n(key->begin() + 2, 8, out.key_id.begin());
  std::copy_n(key->begin() + 10, 32, out.key.begin());
  return out;
}

UpdateResult<MinisignSignature> read_minisign_signature(std::string_view base64_text) {
  auto text = decode_file_text(base64_text);
  if (!text) return err(std::move(text.error()));
  const auto lines = file_lines(*text);
  if (lines.size() != 4 || !lines[2].starts_with(kTrustedPrefix)) return err(UpdateError(kInvalidEncoding));
  auto signature = decode_line(lines[1], 2 + 8 + 64);
  auto global = decode_line(lines[3], 64);
  if (!signature || !global) return err(UpdateError(kInvalidEncoding));
  const auto& s = *signature;
  if (s[0] != 'E' || (s[1] != 'd' && s[1] != 'D')) return err(UpdateError(kUnsupportedAlgorithm));
  MinisignSignature out;
  out.prehashed = s[1] == 'D';
  std::copy_n(s.begin() + 2, 8, out.key_id.begin());
  std::copy_n(s.begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(sizeof(kTrustedPrefix) - 1));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

UpdateResult<void> verify_minisign(std::span<const uint8_t> package, std::string_view signature_text,
                                   std::string_view public_key_text) {
  auto key = read_minisign_public_key(public_key_text);
  if (!key) return err(std::move(key.error()));
  auto signature = read_minisign_signature(signature_text);
  if (!signature) return err(std::move(signature.error()));
  if (signature->key_id != key->key_id)
    return err(UpdateError("The signature was created with a different key than the one provided"));
  if (sodium_init() < 0) return err(UpdateError("the signature library could not start"));

  bool valid = false;
  if (signature->prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), package.data(), package.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(signature->signature.data(), digest.data(), digest.size(), key->key.data()) ==
            0;
  } else {
    valid = crypto_sign_verify_detached(signature->signature.data(), package.data(), package.size(), key->key.data()) ==
            0;
  }
  if (valid) {
    std::vector<uint8_t> signed_comment(signature->signature.begin(), signature->signature.end());
    signed_comment.insert(signed_comment.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
    valid = crypto_sign_verify_detached(signature->global_signature.data(), signed_comment.data(),
                                        signed_comment.size(), key->key.data()) == 0;
  }
  if (!valid) return err(UpdateError("The signature verification failed"));
  return {};
}

}  // namespace tarnwick_app::update
