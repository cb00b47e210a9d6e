#include "lumerk_core/test_node/json_input.h"

#include <set>
#include <vector>

namespace lumerk::test_node {

Result<nlohmann::json, std::string> parse_json_object(std::string_view text, int max_depth, std::string_view what) {
  using nlohmann::json;
  const std::string name(what);
  // The member names of each object being read, innermost last.
  std::vector<std::set<std::string>> open_objects;
  std::string fault;
  const json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    if (!fault.empty()) return true;
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= max_depth)
      fault = "the " + name + " nests too deep";
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
    if (event == json::parse_event_t::key && !open_objects.empty() &&
        !open_objects.back().insert(parsed.get<std::string>()).second)
      fault = "\"" + parsed.get<std::string>() + "\" is given twice";
    return true;
  };
  json parsed = json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return err("the " + name + " is not JSON");
  if (!fault.empty()) return err(std::move(fault));
  if (!parsed.is_object()) return err("the " + name + " must be a JSON object");
  return parsed;
}

}  // namespace lumerk::test_node
