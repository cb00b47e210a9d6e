#include "lumerk_core/test_node/dht_schema_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "lumerk_core/core_types/typed_key_text.h"
#include "lumerk_core/test_node/json_input.h"

namespace lumerk::test_node {

namespace {

using nlohmann::json;

// The kind's object holds the member list, which holds member objects.
constexpr int kMaxSchemaDepth = 4;

// Every member of `object` is one of `known`, and each of them is there.
Result<void, std::string> members_are(const json& object, std::string_view what,
                                      std::initializer_list<std::string_view> known) {
  if (!object.is_object()) return err("the " + std::string(what) + " must be a JSON object");
  for (auto it = object.begin(); it != object.end(); ++it)
    if (std::find(known.begin(), known.end(), it.key()) == known.end())
      return err("unknown member \"" + it.key() + "\" in the " + std::string(what));
  for (std::string_view name : known)
    if (!object.contains(name)) return err("\"" + std::string(name) + "\" is missing in the " + std::string(what));
  return {};
}

Result<uint16_t, std::string> count_of(const json& value, std::string_view name) {
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint16_t>::max())
    return err("\"" + std::string(name) + "\" must be a whole number from 0 to 65535");
  return static_cast<uint16_t>(value.get<uint64_t>());
}

Result<DHTSchemaSMPLMember, std::string> member_of(const json& member) {
  if (auto known = members_are(member, "member", {"m_key", "m_cnt"}); !known) return err(std::move(known.error()));
  const json& key_text = member.at("m_key");
  std::optional<PublicKey> key;
  if (key_text.is_string())
    if (auto read = typed_key_from_text<PublicKey>(key_text.get<std::string>()); read) key = std::move(*read);
  if (!key || key->kind() != kCryptoKindLMK0 || key->bytes().size() != kSchemaMemberKeySize)
    return err(std::string("\"m_key\" must be an LMK0 public key"));
  auto m_cnt = count_of(member.at("m_cnt"), "m_cnt");
  if (!m_cnt) return err(std::move(m_cnt.error()));
  return DHTSchemaSMPLMember{BareMemberId(key->bytes()), *m_cnt};
}

Result<DHTSchema, std::string> kind_of(const json& top) {
  if (top.size() != 1) return err(std::string("the schema must have one member, \"DFLT\" or \"SMPL\""));
  const std::string& kind = top.begin().key();
  const json& body = top.begin().value();
  if (kind == "DFLT") {
    if (auto known = members_are(body, "DFLT schema", {"o_cnt"}); !known) return err(std::move(known.error()));
    auto o_cnt = count_of(body.at("o_cnt"), "o_cnt");
    if (!o_cnt) return err(std::move(o_cnt.error()));
    return DHTSchema(DHTSchemaDFLT{*o_cnt});
  }
  if (kind == "SMPL") {
    if (auto known = members_are(body, "SMPL schema", {"o_cnt", "members"}); !known)
      return err(std::move(known.error()));
    auto o_cnt = count_of(body.at("o_cnt"), "o_cnt");
    if (!o_cnt) return err(std::move(o_cnt.error()));
    const json& list = body.at("members");
    if (!list.is_array()) return err(std::string("\"members\" must be a list"));
    if (list.size() > kMaxSchemaMembers)
      return err("a schema has at most " + std::to_string(kMaxSchemaMembers) + " members");
    DHTSchemaSMPL smpl{*o_cnt, {}};
    for (const json& m : list) {
      auto member = member_of(m);
      if (!member) return err(std::move(member.error()));
      smpl.members.push_back(std::move(*member));
    }
    return DHTSchema(std::move(smpl));
  }
  return err("unknown schema kind \"" + kind + "\" (DFLT, SMPL)");
}

}  // namespace

Result<DHTSchema, std::string> schema_from_json(std::string_view text) {
  auto top = parse_json_object(text, kMaxSchemaDepth, "schema");
  if (!top) return err(std::move(top.error()));
  auto schema = kind_of(*top);
  if (!schema) return err(std::move(schema.error()));
  if (APIResult<void> valid = schema->validate(); !valid)
    return err("the schema is refused: " + valid.error().to_string());
  return std::move(*schema);
}

}  // namespace lumerk::test_node
