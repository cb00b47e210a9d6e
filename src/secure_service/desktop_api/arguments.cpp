#include "src/secure_service/desktop_api/arguments.h"

#include <array>

#include "src/secure_service/desktop_api/decimal_integer.h"

namespace messenger {
namespace {

using nlohmann::json;

std::string missing_or_invalid(std::string_view name) { return "Missing or invalid " + std::string(name) + "."; }

// The member `name` of an object body; none for a missing member or a body
// that is not an object.
const json* member(const json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

std::optional<int64_t> parameter_integer(const ActionParams& params, std::string_view key) {
  auto it = params.find(std::string(key));
  if (it == params.end()) return std::nullopt;
  return parse_decimal_i64(it->second);
}

lumerk::Result<ArgumentValue, std::string> conversation_list(const json* chats, std::string_view failure) {
  if (!chats || !chats->is_array()) return lumerk::err(std::string(failure));
  for (const json& chat : *chats) {
    const json* type = member(chat, "type");
    if (!type || !type->is_string()) return lumerk::err(std::string(kConversationTypeMissing));
    const json* target = member(chat, "targetId");
    if (!target || !json_integer_i64(*target)) return lumerk::err(std::string(kConversationTargetMissing));
  }
  return ArgumentValue(*chats);
}

lumerk::Result<ArgumentValue, std::string> read_one(const ArgumentSpec& spec, const json& body,
                                                    const ActionParams& params) {
  const json* m = member(body, spec.key);
  switch (spec.kind) {
    case ArgumentKind::text: {
      auto v = required_text_field(body, spec.key);
      if (!v) return lumerk::err(std::move(v.error()));
      return ArgumentValue(std::move(*v));
    }
    case ArgumentKind::integer: {
      auto v = required_int_field(body, spec.key);
      if (!v) return lumerk::err(std::move(v.error()));
      return ArgumentValue(*v);
    }
    case ArgumentKind::optional_text:
      return ArgumentValue(m && m->is_string() ? m->get<std::string>() : std::string(spec.text));
    case ArgumentKind::optional_boolean: return ArgumentValue(m && m->is_boolean() && m->get<bool>());
    case ArgumentKind::optional_value: return m ? ArgumentValue(*m) : ArgumentValue();
    case ArgumentKind::optional_json_integer: {
      auto v = m ? json_integer_i64(*m) : std::nullopt;
      return v ? ArgumentValue(*v) : ArgumentValue();
    }
    case ArgumentKind::array:
      if (!m || !m->is_array()) return lumerk::err(std::string(spec.text));
      return ArgumentValue(*m);
    case ArgumentKind::conversation_list: return conversation_list(m, spec.text);
    case ArgumentKind::whole_body: return ArgumentValue(body);
    case ArgumentKind::sign_in_name: {
      constexpr std::array<std::string_view, 3> kNameKeys = {"displayName", "identifier", "username"};
      for (std::string_view key : kNameKeys) {
        if (const json* name = member(body, key))
          return ArgumentValue(name->is_string() ? name->get<std::string>() : std::string());
      }
      return ArgumentValue(std::string());
    }
    case ArgumentKind::parameter_integer: {
      auto v = parameter_integer(params, spec.key);
      if (!v) return lumerk::err(std::string(spec.text));
      return ArgumentValue(*v);
    }
    case ArgumentKind::optional_parameter_integer: {
      auto v = parameter_integer(params, spec.key);
      return v ? ArgumentValue(*v) : ArgumentValue();
    }
  }
  return ArgumentValue();
}

}  // namespace

lumerk::Result<int64_t, std::string> required_int_field(const json& body, std::string_view name) {
  const json* m = member(body, name);
  auto v = m ? json_integer_or_decimal_text(*m) : std::nullopt;
  if (!v) return lumerk::err(missing_or_invalid(name));
  return *v;
}

lumerk::Result<std::string, std::string> required_text_field(const json& body, std::string_view name) {
  const json* m = member(body, name);
  if (!m || !m->is_string()) return lumerk::err(missing_or_invalid(name));
  return m->get<std::string>();
}

std::optional<int64_t> ActionArguments::integer(std::string_view key) const {
  const int64_t* v = find<int64_t>(key);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

bool ActionArguments::flag(std::string_view key) const {
  const bool* v = find<bool>(key);
  return v && *v;
}

lumerk::Result<ActionArguments, std::string> read_arguments(std::span<const ArgumentSpec> specs, const json& body,
                                                            const ActionParams& params) {
  ActionArguments arguments;
  for (const ArgumentSpec& spec : specs) {
    auto value = read_one(spec, body, params);
    if (!value) return lumerk::err(std::move(value.error()));
    arguments.add(spec.key, std::move(*value));
  }
  return arguments;
}

}  // namespace messenger
