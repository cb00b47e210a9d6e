#include "lumerk_core/lumerk_api/dht_call_text.h"

#include <algorithm>
#include <cstdint>

namespace lumerk {

std::string dht_schema_call_text(const DHTSchema& schema) {
  if (const DHTSchemaDFLT* dflt = schema.dflt())
    return "DFLT(DHTSchemaDFLT { o_cnt: " + std::to_string(dflt->o_cnt) + " })";
  const DHTSchemaSMPL& smpl = *schema.smpl();
  std::string out = "SMPL(DHTSchemaSMPL { o_cnt: " + std::to_string(smpl.o_cnt) + ", members: [";
  for (std::size_t i = 0; i < smpl.members.size(); ++i) {
    const DHTSchemaSMPLMember& m = smpl.members[i];
    out += (i ? ", " : "") + std::string("DHTSchemaSMPLMember { m_key: ") + m.m_key.to_string() +
           ", m_cnt: " + std::to_string(m.m_cnt) + " }";
  }
  return out + "] })";
}

std::string dht_descriptor_call_text(const DHTRecordDescriptor& descriptor) {
  return "DHTRecordDescriptor { key: " + descriptor.key().masked_text() + ", owner: " + descriptor.owner().to_string() +
         ", owner_secret: " + (descriptor.owner_secret() ? "Some(<secret>)" : "None") +
         ", schema: " + dht_schema_call_text(descriptor.schema()) + " }";
}

std::string optional_key_pair_call_text(const std::optional<KeyPair>& pair) {
  return pair ? "Some(" + pair->masked_text() + ")" : std::string("None");
}

std::string optional_value_call_text(const std::optional<ValueData>& value) {
  return value ? "Some(" + value->debug_text() + ")" : std::string("None");
}

std::string set_options_call_text(const std::optional<SetDHTValueOptions>& options) {
  if (!options) return "None";
  std::string allow = "None";
  if (options->allow_offline)
    allow = std::string("Some(AllowOffline(") + (options->allow_offline->value ? "true" : "false") + "))";
  return "Some(SetDHTValueOptions { writer: " + optional_key_pair_call_text(options->writer) +
         ", allow_offline: " + allow + " })";
}

namespace {

// `whole` and the fraction `part` of `unit` (its digits, trailing zeros
// dropped), then `suffix`.
std::string with_fraction(uint64_t whole, uint64_t part, uint64_t unit, std::string_view suffix) {
  std::string out = std::to_string(whole);
  if (part != 0) {
    std::string digits;
    for (uint64_t scale = unit / 10; scale > 0; scale /= 10) digits += static_cast<char>('0' + (part / scale) % 10);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + std::string(suffix);
}

}  // namespace

std::string short_duration_text(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

std::string optional_duration_call_text(const std::optional<std::chrono::nanoseconds>& duration) {
  return duration ? "Some(" + short_duration_text(*duration) + ")" : std::string("None");
}

}  // namespace lumerk
