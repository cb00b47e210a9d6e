// The UPnP gateway client's XML reader and its error type.
//
// The reader builds a tree of elements with their local names, children and
// character data. It ignores attributes, namespaces, the XML declaration,
// processing instructions, comments and document type declarations, is not
// validating and knows only the five predefined entities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumerk_tools/result.h"

namespace lumerk::igd {

// The one error value of the gateway client. Its display text is `message`.
struct IgdError {
  std::string message;
  // Present only when the gateway answered with a UPnP fault.
  std::optional<uint16_t> upnp_error_code;

  // "parse error: " + reason.
  static IgdError parse_error(std::string_view reason);
  // "upnp error CODE: DESCRIPTION", carrying the code.
  static IgdError upnp_fault(uint16_t code, std::string_view description);
  // The text unchanged.
  static IgdError plain(std::string text);

  const std::string& to_string() const { return message; }
  std::string debug_text() const;
  bool operator==(const IgdError&) const = default;
};

struct XmlElement {
  std::string name;                  // local name, namespace prefix removed
  std::vector<XmlElement> children;  // in document order
  std::string text;                  // own character data, trimmed pieces and CDATA joined

  // The first direct child named `child_name`, or nullptr.
  const XmlElement* child(std::string_view child_name) const;
};

// Elements nested deeper than this make the document fail to read.
inline constexpr std::size_t kXmlMaxDepth = 64;

// Reads a document and returns its root element. Reading stops at the end of
// the root element; what follows it is never looked at.
Result<XmlElement, IgdError> xml_read_element(std::string_view document);

// The trimmed text of the first direct child named `name`, or nothing.
std::optional<std::string> xml_child_text(const XmlElement& element, std::string_view name);

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view igd_trim(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace lumerk::igd
