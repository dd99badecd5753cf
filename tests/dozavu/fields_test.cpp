/*
 * Checks how Word field instructions become links, how nested fields are collected, and which
 * branch of alternate content is chosen. Field results are compared through a compact text form
 * that shows link kind, target and nested content. The stack test opens a very large number of
 * fields before closing them, to show that nesting is capped while the text survives. The last
 * test parses a small XML element and passes it to the branch choice with different sets of
 * supported namespaces.
 */
#include <gtest/gtest.h>

#include "dozavu/package/xml.hpp"
#include "dozavu/shared/fields.hpp"
#include "dozavu/shared/mc.hpp"

using namespace dozavu::shared;
namespace mi = dozavu::model::inline_;

namespace {
// Text is quoted and a link is written as link(kind:target)[children], so link(int:top)['t'] is an
// internal link around "t". Other inline kinds leave no trace.
std::string describe(const std::vector<mi::Inline>& ins) {
  std::string out;
  for (auto& i : ins) {
    if (auto* t = std::get_if<mi::Text>(&i.v)) out += "'" + t->text + "'";
    if (auto* l = std::get_if<mi::Link>(&i.v)) {
      const char* k = l->target.kind == mi::LinkTarget::Kind::Url ? "url" :
                      l->target.kind == mi::LinkTarget::Kind::Internal ? "int" : "rel";
      out += std::string("link(") + k + ":" + l->target.value + ")[" + describe(l->children) + "]";
    }
  }
  return out;
}
std::vector<mi::Inline> text(std::string s) { return {mi::text(std::move(s))}; }
// Walks down one link per level in a loop, not by recursion. Where a level holds several links,
// the last one is followed.
size_t link_depth(const std::vector<mi::Inline>& ins) {
  size_t d = 0;
  const std::vector<mi::Inline>* cur = &ins;
  while (true) {
    const mi::Link* l = nullptr;
    for (auto& i : *cur)
      if (auto* x = std::get_if<mi::Link>(&i.v)) l = x;
    if (!l) break;
    ++d;
    cur = &l->children;
  }
  return d;
}
}  // namespace

TEST(Fields, HyperlinkResults) {
  struct Case { std::string instr, shown, expect; };
  // The switch \o takes the next argument as its tip, so the target may come after it. A second
  // plain argument is ignored, and an unclosed quote runs to the end. \l adds a fragment, or forms
  // an internal link when there is no address. An empty target, or a result that is only blanks,
  // gives plain text without a link.
  std::vector<Case> cases = {
      {"HYPERLINK \"http://x/a b\" \\o \"Go there\"", "here", "link(url:http://x/a b)['here']"},
      {"hyperlink \\l \"_Toc12\"", "here", "link(int:_Toc12)['here']"},
      {"HYPERLINK \\l \"\"", "here", "'here'"},
      {"HYPERLINK \"report.docx\" \\l \"sec2\"", "r", "link(rel:report.docx#sec2)['r']"},
      {"HYPERLINK \"#top\"", "t", "link(int:top)['t']"},
      {"HYPERLINK \"x\" \"y\"", "a", "link(rel:x)['a']"},
      {"HYPERLINK \\o \"tip\" \"x\"", "a", "link(rel:x)['a']"},
      {"HYPERLINK \"http://x/a\"", "  ", "'  '"},
      {"PAGEREF _Toc1 \\h", "3", "'3'"},
      {"HYPERLINK \"http://x", "u", "link(url:http://x)['u']"},
      {"HYPERLINK \"a\\\"b\\\\c\"", "q", "link(rel:a\"b\\c)['q']"},
  };
  for (auto& c : cases) EXPECT_EQ(describe(fields::field_result(c.instr, text(c.shown))), c.expect) << c.instr;
  // The same text is classified both ways: the first argument decides whether a leading "#" means
  // a place inside the document.
  EXPECT_EQ(fields::classify_rel_target(false, "#x").kind, mi::LinkTarget::Kind::Relative);
  EXPECT_EQ(fields::classify_rel_target(true, "#x").kind, mi::LinkTarget::Kind::Internal);
}

TEST(Fields, StackCapsNestingAndKeepsText) {
  fields::FieldStack st;
  const size_t n = 200'000;
  // All fields are opened before the first is closed, so the nesting would be 200,000 deep without
  // the cap.
  for (size_t k = 0; k < n; ++k) {
    st.begin();
    st.instruction("HYPERLINK \"http://x/" + std::to_string(k) + "\"");
    st.separate();
    st.add(mi::text("t"));
  }
  EXPECT_EQ(st.depth(), fields::FieldStack::max_open_fields);
  std::vector<mi::Inline> out;
  // Fields beyond the cap still need their own end call, so begin and end are paired n times and
  // the stack must be closed afterwards.
  for (size_t k = 0; k < n; ++k) {
    auto got = st.end();
    for (auto& i : got) out.push_back(std::move(i));
  }
  EXPECT_FALSE(st.open());
  EXPECT_EQ(link_depth(out), fields::FieldStack::max_open_fields);
  EXPECT_EQ(mi::inlines_to_plain_text(out).size(), n) << "no displayed text is lost";
  EXPECT_FALSE(st.add(mi::text("after"))) << "outside fields the caller keeps its inlines";
}

TEST(MarkupCompatibility, AlternateBranch) {
  auto doc = dozavu::package::xml::parse_xml(
      "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
      "xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\">"
      "<mc:Choice Requires=\"wps\" n=\"1\"/><mc:Choice Requires=\"wps\" n=\"2\"/><mc:Fallback n=\"f\"/>"
      "</mc:AlternateContent>");
  ASSERT_TRUE(doc.ok());
  const auto* ac = doc->find(mc::kMcNs, "AlternateContent");
  ASSERT_TRUE(ac);
  // Both choices require the same namespace, and the first wins. The caller passes namespace
  // addresses, so the prefix in Requires has to be looked up in the element's declarations.
  const auto* docx = mc::alternate_branch(*ac, {"http://schemas.microsoft.com/office/word/2010/wordprocessingShape"});
  ASSERT_TRUE(docx);
  EXPECT_EQ(docx->attr_any("n"), "1");
  // Neither choice is supported here, so the fallback is returned.
  const auto* pptx = mc::alternate_branch(*ac, {"http://schemas.openxmlformats.org/presentationml/2006/main"});
  ASSERT_TRUE(pptx);
  EXPECT_EQ(pptx->attr_any("n"), "f");
}
