#include "lumerk_tools/igd/xml.h"

#include "lumerk_tools/text_checks.h"

#include <fmt/format.h>

#include <utility>

namespace lumerk::igd {

IgdError IgdError::parse_error(std::string_view reason) {
  return IgdError{fmt::format("parse error: {}", reason), std::nullopt};
}

IgdError IgdError::upnp_fault(uint16_t code, std::string_view description) {
  return IgdError{fmt::format("upnp error {}: {}", code, description), code};
}

IgdError IgdError::plain(std::string text) { return IgdError{std::move(text), std::nullopt}; }

std::string IgdError::debug_text() const {
  if (upnp_error_code) return fmt::format("IgdError({:?}, code {})", message, *upnp_error_code);
  return fmt::format("IgdError({:?})", message);
}

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children)
    if (c.name == child_name) return &c;
  return nullptr;
}

namespace {

// Decodes the well-formed UTF-8 sequence at `p`; 0 when there is none.
std::size_t utf8_sequence(std::string_view s, std::size_t p, char32_t& cp) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(p);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - p < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(p + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(p + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white-space character that ends `s`, or 0.
std::size_t trailing_space(std::string_view s) {
  const std::size_t lowest = s.size() >= 4 ? s.size() - 4 : 0;
  for (std::size_t start = s.size(); start-- > lowest;) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;  // continuation byte
    char32_t cp;
    const std::size_t len = utf8_sequence(s, start, cp);
    if (len != s.size() - start || !is_white_space(cp)) return 0;
    return len;
  }
  return 0;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (s.find(from) == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

// The predefined entities, one after another, "&amp;" last.
std::string decode_entities(std::string_view text) {
  std::string s(text);
  if (s.find('&') == std::string::npos) return s;
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&apos;", "'");
  replace_all(s, "&amp;", "&");
  return s;
}

// The token up to the first tab, line feed, carriage return or space, and of
// it the part after the last ":".
std::string local_name(std::string_view content) {
  const auto end = content.find_first_of("\t\n\r ");
  std::string_view token = content.substr(0, end);
  const auto colon = token.rfind(':');
  if (colon != std::string_view::npos) token.remove_prefix(colon + 1);
  return std::string(token);
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return !utf8_check(bytes).has_value(); }

std::string_view igd_trim(std::string_view text) {
  for (;;) {
    if (text.empty()) return text;
    char32_t cp;
    const std::size_t len = utf8_sequence(text, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (const std::size_t len = trailing_space(text)) text.remove_suffix(len);
  return text;
}

Result<XmlElement, IgdError> xml_read_element(std::string_view doc) {
  std::vector<XmlElement> stack;
  std::size_t pos = 0;
  auto fail = [](std::string_view reason) { return err(IgdError::parse_error(reason)); };

  for (;;) {
    const std::size_t lt = doc.find('<', pos);
    if (lt == std::string_view::npos) return fail("no root element");

    if (!stack.empty()) {
      const auto piece = igd_trim(doc.substr(pos, lt - pos));
      if (!piece.empty()) stack.back().text += decode_entities(piece);
    }
    if (lt + 1 == doc.size()) return fail("unterminated tag");

    const std::string_view rest = doc.substr(lt + 1);
    if (rest.starts_with('?')) {
      const auto end = doc.find("?>", lt + 2);
      if (end == std::string_view::npos) return fail("unterminated pi");
      pos = end + 2;
    } else if (rest.starts_with("!--")) {
      const auto end = doc.find("-->", lt + 4);
      if (end == std::string_view::npos) return fail("unterminated comment");
      pos = end + 3;
    } else if (rest.starts_with("![CDATA[")) {
      const std::size_t start = lt + 9;
      const auto end = doc.find("]]>", start);
      if (end == std::string_view::npos) return fail("unterminated cdata");
      if (!stack.empty()) stack.back().text.append(doc.substr(start, end - start));
      pos = end + 3;
    } else if (rest.starts_with('!')) {
      const auto end = doc.find('>', lt + 2);
      if (end == std::string_view::npos) return fail("unterminated decl");
      pos = end + 1;
    } else if (rest.starts_with('/')) {
      const auto end = doc.find('>', lt + 2);
      if (end == std::string_view::npos) return fail("unterminated close tag");
      const std::string name = local_name(igd_trim(doc.substr(lt + 2, end - lt - 2)));
      if (stack.empty()) return fail("unbalanced close tag");
      XmlElement done = std::move(stack.back());
      stack.pop_back();
      if (done.name != name) return fail("mismatched close tag");
      if (stack.empty()) return done;
      stack.back().children.push_back(std::move(done));
      pos = end + 1;
    } else {
      // Start tag: the first ">" outside a quoted run ends it.
      std::size_t end = lt + 1;
      char quote = 0;
      for (; end < doc.size(); ++end) {
        const char c = doc[end];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (end == doc.size()) return fail("unterminated tag");
      const bool self_closing = doc[end - 1] == '/';
      std::string_view content = doc.substr(lt + 1, end - lt - 1);
      while (content.ends_with('/')) content.remove_suffix(1);
      if (stack.size() >= kXmlMaxDepth) return fail("elements nested too deeply");
      XmlElement element{local_name(igd_trim(content)), {}, {}};
      if (self_closing) {
        if (stack.empty()) return element;
        stack.back().children.push_back(std::move(element));
      } else {
        stack.push_back(std::move(element));
      }
      pos = end + 1;
    }
  }
}

std::optional<std::string> xml_child_text(const XmlElement& element, std::string_view name) {
  const XmlElement* c = element.child(name);
  if (c == nullptr) return std::nullopt;
  return std::string(igd_trim(c->text));
}

}  // namespace lumerk::igd
