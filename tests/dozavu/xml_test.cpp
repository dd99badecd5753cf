/*
 * Feeds strings to parse_xml and checks the tree, error or warning that comes back. Tree checks go
 * through parse_ok, which reports a failed parse, and shape, which turns the result into one line
 * to compare with a literal. nest builds deep input for the depth limit. The later tests call the
 * lookup, attribute and text methods of Element on a parsed tree.
 */
#include <gtest/gtest.h>

#include "dozavu/package/xml.hpp"
#include "log_capture.hpp"

using namespace dozavu::package::xml;

namespace {
// A compact picture of a tree: elements as name[attr=value]{children}, text quoted.
std::string shape(const Element& e) {
  // Only the children of e are drawn, not e itself, which suits the container that parse_xml
  // returns: its children are the top-level nodes. Nothing separates siblings, so "\n<a/>\n<b/>"
  // reads '\n'a'\n'b.
  std::string out;
  for (auto& n : e.children) {
    if (auto* t = n.text()) {
      out += "'" + *t + "'";
    } else {
      const Element& c = *n.element();
      out += c.name;
      for (auto& a : c.attrs) out += "[" + a.name + "=" + a.value + "]";
      if (!c.children.empty()) out += "{" + shape(c) + "}";
    }
  }
  return out;
}

// A failure is recorded but does not stop the test: the caller gets an empty Element, whose shape
// is "", so a loop over cases goes on to the next one.
Element parse_ok(std::string_view s) {
  auto r = parse_xml(s);
  EXPECT_TRUE(r.ok()) << s << " -> " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(*r) : Element{};
}

// The elements are left open, so the result relies on the parser closing them itself. The leaf
// adds one level: nest(256, true) places it at level 257.
std::string nest(size_t depth, bool empty_innermost) {
  std::string s;
  for (size_t k = 0; k < depth; ++k) s += "<e>";
  if (empty_innermost) s += "<leaf/>";
  return s;
}
}  // namespace

TEST(XmlTree, TextReferencesAndStructure) {
  struct Case { std::string in, shape; };
  // Known references are replaced, unknown or invalid ones stay as written: &hellip; becomes
  // U+2026, &foo; and the surrogate &#xD800; remain, &#+65; reads as A. In attribute values a tab
  // or line feed, even one written as &#10;, turns into a blank. For a repeated attribute the
  // first value wins, so y is 2 and not 3.
  std::vector<Case> cases = {
      {"", ""},
      {"<?xml version=\"1.0\"?>", ""},
      {"<a>AT&amp;T</a>", "a{'AT&T'}"},
      {"<a>AT&#38;T</a>", "a{'AT&T'}"},
      {"<a>&hellip;&foo;&#xD800;&#+65;</a>", "a{'\u2026&foo;&#xD800;A'}"},
      {"<a>&#x;</a>", "a{'&#x;'}"},
      {"<a>a<!--x-->b</a>", "a{'ab'}"},
      {"<a><![CDATA[<b>&amp;]]>x</a>", "a{'<b>&amp;x'}"},
      {"<a v=\"a&#10;b\" w='c\td' x=\"&foo;&amp;\"/>", "a[v=a b][w=c d][x=&foo;&amp;]"},
      {"\n<a/>\n<b/>", "'\n'a'\n'b"},
      // A malformed attribute is dropped alone; the element and its other attributes stay.
      {"<a x=1 y=\"2\" y=\"3\" z=\"4\"/>", "a[y=2][z=4]"},
      // End tags close in their own order, whatever name they carry; trailing space is fine.
      {"<a><b></c ></a>", "a{b}"},
  };
  for (auto& c : cases) EXPECT_EQ(shape(parse_ok(c.in)), c.shape) << c.in;
}

TEST(XmlTree, RecoversUnclosedAndMismatchedWithOneWarning) {
  for (std::string in : {"<a><b></a>", "<a><b>"}) {
    LogCapture log;
    EXPECT_EQ(shape(parse_ok(in)), "a{b}") << in;
    EXPECT_EQ(log.count("recovered malformed xml (unclosed or mismatched elements)"), 1u) << in;
  }
}

TEST(XmlTree, SyntaxErrorsMakeThePartUnreadable) {
  for (std::string in : {"</a>", "<a>x & y</a>", "<a", "<a><!-- open", "<a xmlns:p=\"\"/>", "< a/>"}) {
    auto r = parse_xml(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().kind, dozavu::ConvertError::Kind::Malformed) << in;
    EXPECT_TRUE(r.error().detail.starts_with("unparseable xml: ")) << r.error().detail;
    EXPECT_FALSE(r.error().part) << in;
  }
}

TEST(XmlTree, DepthAndNodeLimits) {
  EXPECT_TRUE(parse_xml(nest(256, false)).ok());
  EXPECT_TRUE(parse_xml(nest(256, true)).ok()) << "an empty element at level 257 is accepted";
  auto deep = parse_xml(nest(257, false));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().limit, "max_xml_depth");
  EXPECT_EQ(deep.error().detail, "element nesting exceeds 256");

  std::string many = "<r>";
  // The <r> element counts too: 1,999,999 children and r fill the limit exactly, and the
  // additional <x/> below makes 2,000,001.
  for (int k = 0; k < 1'999'999; ++k) many += "<x/>";
  EXPECT_TRUE(parse_xml(many + "</r>").ok());  // 2,000,000 nodes
  auto over = parse_xml(many + "<x/></r>");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().limit, "max_xml_nodes");
  EXPECT_EQ(over.error().detail, "part exceeds 2000000 xml nodes");
}

TEST(XmlTree, DoctypeEntitiesStayLiteralAndNothingIsFetched) {
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol3;</lolz>";
  EXPECT_EQ(shape(parse_ok(laughs)), "lolz{'&lol3;'}");
  std::string external =
      "<!DOCTYPE r [<!ENTITY xxe SYSTEM \"http://127.0.0.1:9/secret\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]>"
      "<r>&xxe;&f;</r>";
  EXPECT_EQ(shape(parse_ok(external)), "r{'&xxe;&f;'}");
}

TEST(XmlTree, NamespacesStrictMappingAndAccessors) {
  constexpr std::string_view W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  constexpr std::string_view MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";
  constexpr std::string_view WPS = "http://schemas.microsoft.com/office/word/2010/wordprocessingShape";
  // w is bound here to the strict URI while the lookups below use W, the transitional one, so find
  // succeeds only if the parser maps one to the other. The last p rebinds w to urn:other and falls
  // outside W.
  auto doc = parse_ok(
      "<w:document xmlns:w=\"http://purl.oclc.org/ooxml/wordprocessingml/main\" "
      "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\">"
      "<w:p w:val=\"ns\" val=\"plain\" only=\"x\"/><w:p val=\"plain\"/><plain/>"
      "<mc:AlternateContent><mc:Choice xmlns:wps=\"" + std::string(WPS) + "\" Requires=\"wps  zz\"/>"
      "</mc:AlternateContent><w:p xmlns:w=\"urn:other\"/></w:document>");
  const Element* root = doc.find(W, "document");
  ASSERT_TRUE(root);
  auto ps = root->find_all(W, "p");
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0]->attr(W, "val"), "ns");
  // ps[1] has no w:val, so attr falls back to the plain attribute; ps[0] carries both and the
  // namespaced value wins. attr_qualified has no such fallback.
  EXPECT_EQ(ps[1]->attr(W, "val"), "plain");
  EXPECT_EQ(ps[1]->attr_qualified(W, "val"), std::nullopt);
  EXPECT_EQ(ps[0]->attr_any("only"), "x");
  EXPECT_EQ(root->find("", "plain"), nullptr) << "absent namespaces never match";
  EXPECT_EQ(ps[0]->namespace_.get(), ps[1]->namespace_.get()) << "one shared string per URI";
  const Element* choice = root->first_descendant(MC, "Choice");
  ASSERT_TRUE(choice);
  // The bound prefix wps is replaced by its URI, the unbound zz stays, and the two blanks between
  // them shrink to one.
  EXPECT_EQ(choice->attr_any("Requires"), std::string(WPS) + " zz");
  EXPECT_EQ(root->descendants_any("p").size(), 3u);
  EXPECT_EQ(root->descendants(W, "p").size(), 2u);
}

TEST(XmlTree, Encodings) {
  // UTF-16LE with a byte-order mark and a declaration naming UTF-16: decoded once.
  std::u16string src = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>caf\u00e9 \u2603</a>";
  std::string le = "\xFF\xFE";
  // Low byte first: U+2603 is appended as 03 26, matching the FF FE mark in front.
  for (char16_t c : src) le += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  EXPECT_EQ(parse_ok(le).text(), "caf\u00e9 \u2603");
  // A Latin-1 declaration in a UTF-8-valid head decodes the whole input.
  EXPECT_EQ(parse_ok("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>").text(), "caf\u00e9");
  // Invalid UTF-8 without a declaration becomes U+FFFD, never an error.
  EXPECT_EQ(parse_ok("<a>x\xFFy</a>").text(), "x\uFFFDy");
}

TEST(XmlTree, TraversalsDoNotRecurse) {
  // 255 levels plus text, walked in document order.
  std::string s;
  // Each level's digit stands before the next nested element, so document order gives 0, 1, 2 and
  // so on, starting over after 9. The walk meets 510 nodes, 255 of them elements.
  for (int k = 0; k < 255; ++k) s += "<e>" + std::to_string(k % 10);
  auto doc = parse_ok(s);
  std::string t = doc.text();
  ASSERT_EQ(t.size(), 255u);
  EXPECT_EQ(t.substr(0, 12), "012345678901");
  size_t nodes = 0;
  for (const Node& n : doc.descendant_nodes()) nodes += n.element() ? 1 : 0;
  EXPECT_EQ(nodes, 255u);
}
