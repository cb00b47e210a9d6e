// JSON that lumerk-test-node is given from outside (its configuration file,
// a record schema on a command line), parsed without exceptions and with
// limits: no value nests deeper than allowed, and no object names a member
// twice (the parser would keep only the last one).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "lumerk_tools/result.h"

namespace lumerk::test_node {

// The JSON object of `text`. `max_depth` counts the objects and lists that
// may stand inside one another, the outermost included; `what` names the
// text in the errors ("the <what> is not JSON", "the <what> nests too deep",
// "the <what> must be a JSON object", "\"<member>\" is given twice").
Result<nlohmann::json, std::string> parse_json_object(std::string_view text, int max_depth, std::string_view what);

}  // namespace lumerk::test_node
