// Bootstrap records: one bootstrap node as its operator publishes it in a
// DNS TXT text, "|"-separated. Version 0 is unsigned, exactly five fields:
//   0|envelope versions|public keys|host name|dial info short forms
// Version 1 is signed, at least seven fields:
//   1|envelope versions|public keys|host name|dial info short forms|timestamp|extra...|signature
// where the signature covers the text up to and including its last "|".
// Lists are ","-separated. This node only reads records; it never writes one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_core/crypto/crypto.h"
#include "lumerk_core/core_types/typed_group.h"
#include "lumerk_core/core_types/error_report.h"
#include "lumerk_core/network_manager/bootstrap/dial_info_converter.h"
#include "lumerk_core/net_base/types/dial_info.h"
#include "lumerk_core/net_base/peers/node_info.h"  // EnvelopeVersion

namespace lumerk {

class BootstrapRecord {
 public:
  BootstrapRecord() = default;
  // Sorts the envelope versions (byte order) and the dial info details
  // (natural order); removes no duplicates.
  static BootstrapRecord create(PublicKeyGroup public_keys, std::vector<EnvelopeVersion> envelope_support,
                                std::vector<DialInfoDetail> dial_info_details, std::optional<uint64_t> timestamp_secs,
                                std::vector<std::string> extra);

  // Version 0. Nothing when the text is of another version or none of its
  // dial info resolves; an error for a text that is not a record.
  static Result<std::optional<BootstrapRecord>, ErrorReport> from_txt_v0(const StandardDialInfoConverter& converter,
                                                                         std::string_view text);
  // Version 1, its signature checked against `signing_keys` through
  // `crypto` (no keys: any well-formed signature is taken). The timestamp
  // is carried, never compared with the clock.
  static Result<std::optional<BootstrapRecord>, ErrorReport> from_txt_v1(const StandardDialInfoConverter& converter,
                                                                         std::string_view text,
                                                                         std::span<const PublicKey> signing_keys,
                                                                         const Crypto* crypto);

  // Folds `other` in: its keys (a key of a kind present replaces ours),
  // the envelope versions and dial info details we lack, the smaller
  // timestamp, and its extra fields after ours.
  void merge(const BootstrapRecord& other);
  // Whether any key of ours equals any key of `other` (kind and bytes).
  bool shares_key_with(const BootstrapRecord& other) const;

  const PublicKeyGroup& public_keys() const { return public_keys_; }
  const std::vector<EnvelopeVersion>& envelope_support() const { return envelope_support_; }
  const std::vector<DialInfoDetail>& dial_info_details() const { return dial_info_details_; }
  const std::optional<uint64_t>& timestamp_secs() const { return timestamp_secs_; }
  const std::vector<std::string>& extra() const { return extra_; }

  // "BootstrapRecord { public_keys: [...], envelope_support: [ENV0], dial_info_details: [...],
  // timestamp_secs: Some(1) | None, extra: [...] }"
  std::string debug_text() const;

  friend bool operator==(const BootstrapRecord&, const BootstrapRecord&) = default;

 private:
  PublicKeyGroup public_keys_;
  std::vector<EnvelopeVersion> envelope_support_;
  std::vector<DialInfoDetail> dial_info_details_;
  std::optional<uint64_t> timestamp_secs_;
  std::vector<std::string> extra_;
};

// Records that share a key, directly or through others, become one record;
// the others keep their order of first appearance in the output's end.
std::vector<BootstrapRecord> merge_bootstrap_records(std::vector<BootstrapRecord> records);

// One batch of record texts of one version: each text is parsed; a text
// that is not a record or does not verify is skipped with a debug line, a
// text that yields nothing is passed over. The merged records, or, when
// every text was skipped, the error of the last one. No texts: no records.
Result<std::vector<BootstrapRecord>, ErrorReport> parse_bootstrap_records(uint8_t version,
                                                                          const StandardDialInfoConverter& converter,
                                                                          const std::vector<std::string>& texts,
                                                                          std::span<const PublicKey> signing_keys,
                                                                          const Crypto* crypto);

// The version a TXT text of a bootstrap name announces: the text before
// its first "|", untrimmed, as an unsigned 8-bit number with an optional
// "+"; 0 for a text without "|" (a version-0 host list); the number
// parser's message when it does not read.
Result<uint8_t, std::string> bootstrap_txt_version(std::string_view text);

// `text` without its leading and trailing Unicode white space.
std::string_view trim_bootstrap_text(std::string_view text);

// The records in debug form: "[BootstrapRecord { ... }, ...]".
std::string bootstrap_records_debug_text(const std::vector<BootstrapRecord>& records);

}  // namespace lumerk
