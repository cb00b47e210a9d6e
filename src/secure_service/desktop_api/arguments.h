// The argument getters of the local actions: each reads one argument of a
// kind from the request body or the parameter map, and a row of the action
// table lists its arguments in reading order. The first argument that fails
// decides the call's error text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lumerk_tools/result.h"

namespace messenger {

using ActionParams = std::map<std::string, std::string>;

// The readers of required body members: a JSON integer in the signed
// 64-bit range or a decimal text, and a JSON string. Both fail with
// "Missing or invalid " + name + ".".
lumerk::Result<int64_t, std::string> required_int_field(const nlohmann::json& body, std::string_view name);
lumerk::Result<std::string, std::string> required_text_field(const nlohmann::json& body, std::string_view name);

enum class ArgumentKind {
  // A JSON string, unchanged; else "Missing or invalid " + key + ".".
  text,
  // required_int_field.
  integer,
  // A JSON string, else the row's default text.
  optional_text,
  // A JSON boolean, else false.
  optional_boolean,
  // Any JSON value, or absent.
  optional_value,
  // A JSON integer only (no text), else absent.
  optional_json_integer,
  // A JSON array, else the row's failure text.
  array,
  // The body's conversations: an array (else the row's failure text) whose
  // every element has a string `type` and a JSON-integer `targetId`.
  conversation_list,
  // The whole body, whatever it is.
  whole_body,
  // The sign-in name: the first of `displayName`, `identifier`, `username`
  // present in the body (null included), read as optional string with an
  // empty default.
  sign_in_name,
  // A parameter holding a decimal integer; else the row's failure text.
  parameter_integer,
  // The same, absent when missing or not such a text.
  optional_parameter_integer,
};

struct ArgumentSpec {
  ArgumentKind kind;
  // The body member or parameter read, and the name the action reads the
  // value by.
  std::string_view key;
  // The failure of array and parameter kinds; the default of an optional
  // text.
  std::string_view text = {};
};

inline constexpr std::string_view kConversationsMissing = "Missing conversations to clear.";
inline constexpr std::string_view kConversationTypeMissing = "Conversation type is missing.";
inline constexpr std::string_view kConversationTargetMissing = "Conversation target is missing.";

// One argument as read: absent, a text, an integer, a boolean or a JSON
// value.
using ArgumentValue = std::variant<std::monostate, std::string, int64_t, bool, nlohmann::json>;

struct ReadArgument {
  std::string key;
  ArgumentValue value;
};

// The arguments of one call, in reading order.
class ActionArguments {
 public:
  void add(std::string_view key, ArgumentValue value) { entries_.push_back({std::string(key), std::move(value)}); }
  const std::vector<ReadArgument>& entries() const { return entries_; }

  // The value of `key` when it was read as that type; none otherwise.
  const std::string* text(std::string_view key) const { return find<std::string>(key); }
  // The text of `key`, empty when it was not read as a text.
  std::string text_or_empty(std::string_view key) const {
    const std::string* found = text(key);
    return found ? *found : std::string();
  }
  std::optional<int64_t> integer(std::string_view key) const;
  bool flag(std::string_view key) const;
  const nlohmann::json* value(std::string_view key) const { return find<nlohmann::json>(key); }

 private:
  template <class T>
  const T* find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.key == key) return std::get_if<T>(&e.value);
    return nullptr;
  }
  std::vector<ReadArgument> entries_;
};

// Reads `specs` in order from the body (a non-object has no members) and
// the parameters; the first failure's text, or every value.
lumerk::Result<ActionArguments, std::string> read_arguments(std::span<const ArgumentSpec> specs,
                                                            const nlohmann::json& body, const ActionParams& params);

}  // namespace messenger
