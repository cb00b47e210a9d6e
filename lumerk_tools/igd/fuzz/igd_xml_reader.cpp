// Feeds arbitrary bytes to the gateway client's XML reader and checks the
// shape of every tree it accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lumerk_tools/igd/search.h"
#include "lumerk_tools/igd/xml.h"

namespace {

using lumerk::igd::XmlElement;

std::size_t depth_of(const XmlElement& e) {
  std::size_t d = 0;
  for (const auto& c : e.children) d = std::max(d, depth_of(c));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto root = lumerk::igd::xml_read_element(doc);
  if (root) {
    if (depth_of(*root) > lumerk::igd::kXmlMaxDepth) std::abort();
    if (root->name.find_first_of("\t\n\r ") != std::string::npos) std::abort();
    for (const auto& c : root->children) (void)lumerk::igd::xml_child_text(*root, c.name);
    // The description and service readers must take any tree.
    (void)lumerk::igd::igd_find_connection_service(*root);
    (void)lumerk::igd::igd_parse_action_list(root->children);
  } else if (!root.error().message.starts_with("parse error: ")) {
    std::abort();
  }
  return 0;
}
