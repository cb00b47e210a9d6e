#include <gtest/gtest.h>

#include <string>

#include "lumerk_tools/igd/tests/fake_gateway.h"
#include "lumerk_tools/igd/xml.h"

namespace lumerk::igd::xml_test {
namespace {

// name[text](child child ...)
std::string render(const XmlElement& e) {
  std::string out = e.name + "[" + e.text + "]";
  if (!e.children.empty()) {
    out += "(";
    for (std::size_t i = 0; i < e.children.size(); ++i) out += (i ? " " : "") + render(e.children[i]);
    out += ")";
  }
  return out;
}

struct ReadCase {
  std::string doc;
  std::string expected;  // the rendered tree, or the error message
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << testing::case_label(c.expected); }

class XmlReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(XmlReadTable, ReadsOrFails) {
  const auto& c = GetParam();
  auto r = xml_read_element(c.doc);
  std::string got = r ? render(*r) : r.error().message;
  EXPECT_EQ(got, c.expected) << "document: " << c.doc;
  if (!r) EXPECT_FALSE(r.error().upnp_error_code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlReadTable,
    ::testing::Values(
        ReadCase{"<a> x <b/> y </a>", "a[xy](b[])"}, ReadCase{"<a>1 &amp;lt; 2 &#38; 3</a>", "a[1 &lt; 2 &#38; 3]"},
        ReadCase{"<a>&lt;&gt;&quot;&apos;&amp;&unknown;</a>", "a[<>\"'&&unknown;]"},
        ReadCase{"<a> <![CDATA[ <raw> &amp; ]]> </a>", "a[ <raw> &amp; ]"},
        ReadCase{"<a>x<![CDATA[ y ]]>z<b>inner</b>w</a>", "a[x y zw](b[inner])"}, ReadCase{"<a:x>1</b:x>", "x[1]"},
        ReadCase{"<a t='1>2' u=\"x'>\">v</a>", "a[v]"}, ReadCase{"<root/>", "root[]"},
        ReadCase{"<root/><other>", "root[]"},
        ReadCase{"<s:Envelope><s:Body/></s:Envelope> junk < <unclosed", "Envelope[](Body[])"},
        ReadCase{"\xEF\xBB\xBF words <?xml version=\"1.0\"?><!DOCTYPE r [x]><!-- c --><r>t</r>", "r[t]"},
        ReadCase{"<r><?pi stuff?><!-- <x> --><!DECL>text</r>", "r[text]"}, ReadCase{"<>x</>", "[x]"},
        ReadCase{"<a />", "a[]"}, ReadCase{"<a/ ></a/>", "a/[]"},
        ReadCase{"<u:AddPortMappingResponse xmlns:u=\"x\">\n</u:AddPortMappingResponse >", "AddPortMappingResponse[]"},
        ReadCase{"<a:b:c>v</c>", "c[v]"}, ReadCase{"<a>\xC2\xA0 spaced\xE3\x80\x80</a>", "a[spaced]"},
        ReadCase{"<a><b><c/></b><d>1</d></a>", "a[](b[](c[]) d[1])"},
        // failures
        ReadCase{"", "parse error: no root element"}, ReadCase{"text only", "parse error: no root element"},
        ReadCase{"<a>", "parse error: no root element"}, ReadCase{"<a><b></b>", "parse error: no root element"},
        ReadCase{"</a>", "parse error: unbalanced close tag"}, ReadCase{"<a></b>", "parse error: mismatched close tag"},
        ReadCase{"<a", "parse error: unterminated tag"}, ReadCase{"<", "parse error: unterminated tag"},
        ReadCase{"<a>x<", "parse error: unterminated tag"}, ReadCase{"<a t='>'", "parse error: unterminated tag"},
        ReadCase{"<?xml", "parse error: unterminated pi"}, ReadCase{"<?>", "parse error: unterminated pi"},
        ReadCase{"<!-- x ->", "parse error: unterminated comment"},
        ReadCase{"<a><![CDATA[ x ]]</a>", "parse error: unterminated cdata"},
        ReadCase{"<!DOCTYPE", "parse error: unterminated decl"},
        ReadCase{"<a></a", "parse error: unterminated close tag"}));

TEST(XmlRead, NestingDepthIsBounded) {
  auto nested = [](std::size_t depth) {
    std::string doc;
    for (std::size_t i = 0; i < depth; ++i) doc += "<e>";
    for (std::size_t i = 0; i < depth; ++i) doc += "</e>";
    return doc;
  };
  EXPECT_TRUE(xml_read_element(nested(kXmlMaxDepth)));
  auto deep = xml_read_element(nested(kXmlMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "parse error: elements nested too deeply");
  // A self-closing element one level too deep counts as well, and a hostile
  // document of a million opening tags fails instead of exhausting the stack.
  EXPECT_FALSE(xml_read_element(nested(kXmlMaxDepth).insert(kXmlMaxDepth * 3, "<x/>")));
  std::string hostile;
  for (int i = 0; i < 1'000'000; ++i) hostile += "<e>";
  EXPECT_FALSE(xml_read_element(hostile));
}

TEST(XmlChildText, FirstChildTrimmed) {
  auto r = xml_read_element("<UPnPError><errorCode> 501 </errorCode><errorCode>7</errorCode><empty/>"
                            "<errorDescription>Action Failed</errorDescription></UPnPError>");
  ASSERT_TRUE(r);
  EXPECT_EQ(xml_child_text(*r, "errorCode"), "501");
  EXPECT_EQ(xml_child_text(*r, "empty"), "");
  EXPECT_EQ(xml_child_text(*r, "errorDescription"), "Action Failed");
  EXPECT_EQ(xml_child_text(*r, "errorcode"), std::nullopt);
  EXPECT_EQ(xml_child_text(*r, "missing"), std::nullopt);
}

TEST(IgdErrorForms, MessagesAndCode) {
  EXPECT_EQ(IgdError::parse_error("no soap body").message, "parse error: no soap body");
  const auto fault = IgdError::upnp_fault(718, "ConflictInMappingEntry");
  EXPECT_EQ(fault.to_string(), "upnp error 718: ConflictInMappingEntry");
  EXPECT_EQ(fault.upnp_error_code, 718);
  EXPECT_EQ(IgdError::plain("no ports available").message, "no ports available");
  EXPECT_FALSE(IgdError::plain("x").upnp_error_code);
}

TEST(IgdTrim, UnicodeWhiteSpaceBothEnds) {
  EXPECT_EQ(igd_trim(" \t\n\v\f\r x y \r\n"), "x y");
  EXPECT_EQ(igd_trim("\xC2\x85\xE2\x80\xA8x\xE2\x80\x8A\xE2\x81\x9F"), "x");
  EXPECT_EQ(igd_trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(igd_trim("   "), "");
  EXPECT_EQ(igd_trim("x\x85"), "x\x85");  // a stray continuation byte stays
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xFF"));
}

}  // namespace
}  // namespace lumerk::igd::xml_test
