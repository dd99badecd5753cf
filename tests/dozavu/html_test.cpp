// The HTML content builder and its CSS: chapters as an e-book reader hands them over (an XHTML
// body, a stylesheet, a context that maps addresses), checked on the blocks they become.
#include <gtest/gtest.h>

#include <chrono>

#include "builders.hpp"
#include "dozavu/package/xml.hpp"
#include "dozavu/shared/html/builder.hpp"

using namespace dozavu::shared::html;
namespace m = dozavu::model;

namespace {

// Links: "#x" internal, "http…" a URL, anything else relative. Images: "missing" and the empty
// address have no source, "fail" is the asset cap; anchors get a chapter prefix.
struct TestCtx : HtmlCtx {
  std::optional<m::inline_::LinkTarget> link_target(std::string_view href) override {
    using K = m::inline_::LinkTarget::Kind;
    // Must come before the general case, which would otherwise accept this word as a relative
    // address. With no target the builder keeps the link's content and drops the link.
    if (href == "unresolvable") return std::nullopt;
    if (href.starts_with("#")) return m::inline_::LinkTarget{K::Internal, "c-" + std::string(href.substr(1))};
    if (href.starts_with("http")) return m::inline_::LinkTarget{K::Url, std::string(href)};
    return m::inline_::LinkTarget{K::Relative, std::string(href)};
  }
  // Covers three outcomes: an error that ends the build, an empty value for a picture without a
  // source, and a source that is simply the given address.
  dozavu::Result<std::optional<m::inline_::ImageSource>> image_source(std::string_view src) override {
    if (src == "fail") return dozavu::ConvertError::resource_limit("max_asset_total_bytes", "too many assets");
    if (src.empty() || src == "missing") return std::optional<m::inline_::ImageSource>{};
    return std::optional<m::inline_::ImageSource>{m::inline_::ImageSource{m::inline_::ImageSource::Kind::Url, std::string(src)}};
  }
  // Uses the same "c-" prefix as internal links above, so href "#x" and id "x" meet at "c-x".
  std::string anchor_id(std::string_view id) override { return "c-" + std::string(id); }
};

// Declared early because links, lists, tables and quotes contain further inlines or blocks, so
// these functions call each other.
std::string dump(const std::vector<m::inline_::Inline>& ins);
std::string dump(const std::vector<m::block::Block>& bs);

// Styled text gets its flags before the colon in the order b, i, s, c, so bold italic text reads
// bi:'x'. Plain text has just the quotes.
std::string dump_inline(const m::inline_::Inline& in) {
  using namespace m::inline_;
  if (auto* t = std::get_if<Text>(&in.v)) {
    std::string flags = std::string(t->style.bold ? "b" : "") + (t->style.italic ? "i" : "") +
                        (t->style.strike ? "s" : "") + (t->style.code ? "c" : "");
    return (flags.empty() ? "" : flags + ":") + "'" + t->text + "'";
  }
  if (auto* l = std::get_if<Link>(&in.v)) return "L(" + l->target.value + ")[" + dump(l->children) + "]";
  // A picture without a source shows "-", which tells it apart from one with an address and an
  // empty alt text.
  if (auto* i = std::get_if<Image>(&in.v)) return "img(" + i->alt + "|" + (i->source ? i->source->url : "-") + ")";
  if (auto* a = std::get_if<Anchor>(&in.v)) return "#" + a->id;
  if (std::holds_alternative<LineBreak>(in.v)) return "br";
  return "ref";
}

std::string dump(const std::vector<m::inline_::Inline>& ins) {
  std::string out;
  for (auto& i : ins) out += (out.empty() ? "" : " ") + dump_inline(i);
  return out;
}

// The short names follow the values of HTML's type attribute, except for bullets.
std::string kind_name(m::list::MarkerKind k) {
  using K = m::list::MarkerKind;
  switch (k) {
    case K::Bullet: return "ul";
    case K::Decimal: return "1";
    case K::LowerAlpha: return "a";
    case K::UpperAlpha: return "A";
    case K::LowerRoman: return "i";
    case K::UpperRoman: return "I";
  }
  return "?";
}

std::string dump_block(const m::block::Block& b) {
  using namespace m::block;
  if (auto* p = std::get_if<Paragraph>(&b.v)) return "P[" + dump(p->inlines) + "]";
  if (auto* h = std::get_if<Heading>(&b.v))
    return "H" + std::to_string(h->level) + (h->anchor ? "#" + *h->anchor : "") + "[" + dump(h->inlines) + "]";
  // Written as marker kind, start number and items, so L1@3{P['a'];P['b']} is a decimal list
  // starting at 3. An item with its own label shows it before a colon.
  if (auto* l = std::get_if<m::list::List>(&b.v)) {
    std::string out = "L" + kind_name(l->kind) + "@" + std::to_string(l->start) + "{";
    for (size_t k = 0; k < l->items.size(); ++k)
      out += (k ? ";" : "") + (l->items[k].label ? *l->items[k].label + ":" : "") + dump(l->items[k].blocks);
    return out + "}";
  }
  if (auto* t = std::get_if<m::table::Table>(&b.v)) {
    // The number after T is the count of header rows. Rows are split by "/" and cells by "|". A
    // size such as 3x1 means three rows by one column and is written only when it differs from
    // 1x1.
    std::string out = "T" + std::to_string(t->header_rows) + "{";
    for (size_t r = 0; r < t->rows.size(); ++r) {
      out += r ? "/" : "";
      for (size_t c = 0; c < t->rows[r].size(); ++c) {
        out += c ? "|" : "";
        if (auto* cell = std::get_if<m::table::Cell>(&t->rows[r][c])) {
          if (cell->row_span != 1 || cell->col_span != 1)
            out += std::to_string(cell->row_span) + "x" + std::to_string(cell->col_span) + ":";
          out += dump(cell->blocks);
        } else {
          // A grid position that holds no cell of its own because a span covers it.
          out += "~";
        }
      }
    }
    return out + "}";
  }
  if (auto* q = std::get_if<Quote>(&b.v)) return "Q{" + dump(q->blocks) + "}";
  if (auto* c = std::get_if<CodeBlock>(&b.v)) return "C'" + c->text + "'";
  return "HR";
}

std::string dump(const std::vector<m::block::Block>& bs) {
  std::string out;
  for (auto& b : bs) out += (out.empty() ? "" : " ") + dump_block(b);
  return out;
}

// The stylesheet is passed to the builder separately, so a style element in the body plays no
// part. The parsed document has to outlive the build, since the body is a pointer into it.
dozavu::Result<std::vector<m::block::Block>> build_blocks(const std::string& body, const std::string& css = "") {
  auto doc = dozavu::package::xml::parse_xml("<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>" + body +
                                             "</body></html>");
  EXPECT_TRUE(doc.ok()) << body;
  const auto* bodyel = doc->descendants_any("body").at(0);
  Stylesheet sheet;
  sheet.add(css);
  TestCtx ctx;
  return to_blocks(*bodyel, sheet, ctx);
}

// Errors become text as well, so a case can expect a failure in the same string field.
std::string build(const std::string& body, const std::string& css = "") {
  auto r = build_blocks(body, css);
  if (!r) return "error: " + r.error().display();
  return dump(*r);
}

struct Case {
  std::string html, css, want;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(build(c.html, c.css), c.want) << c.html << "  css: " << c.css;
}

// A rule without a tag shows "-". A class is printed whenever it is set, even when empty, which is
// why "p." can appear in an expected string.
std::string dump_rules(const Stylesheet& s) {
  std::string out;
  for (const auto& r : s.rules()) {
    auto& p = r.props;
    out += (out.empty() ? "" : " ") + r.tag.value_or("-") + (r.class_ ? "." + *r.class_ : "") + "@" +
           std::to_string(r.specificity) + "=" + std::to_string(p.bold) + std::to_string(p.italic) +
           std::to_string(p.strike) + std::to_string(p.code) + std::to_string(p.hidden);
  }
  return out;
}

std::string rules_of(std::string_view css) {
  Stylesheet s;
  s.add(css);
  return dump_rules(s);
}

}  // namespace

// Stylesheet rules as `tag.class@specificity=bold italic strike code hidden` (2 = unset).
TEST(HtmlCss, StylesheetRules) {
  struct C { std::string css, want; };
  // A tag counts 1, a class 10 and an important declaration adds 1,000,000, so p.Note is 11 and an
  // important .x is 1000010. A rule mixing both sorts is split in two, and one without a tracked
  // property is dropped. Combinators, pseudo-classes and attribute selectors are not taken over.
  // Tags are lowercased while classes keep their case. A word other than "important" after "!"
  // leaves the declaration in force at normal weight.
  std::vector<C> cases = {
      {"P.Note { font-weight: bold }", "p.Note@11=12222"},
      {"h1, h2 { font-style: italic }", "h1@1=21222 h2@1=21222"},
      {"div p { font-weight: bold } a:hover { text-decoration: none } td[x] { display:none }", ""},
      {".x { color: red }", ""},
      {".x { font-weight: 700 !important }", "-.x@1000010=12222"},
      {".x { font-weight: 700 !IMPORTANT }", "-.x@1000010=12222"},
      {".x { font-weight: bold; font-style: italic !important }", "-.x@10=12222 -.x@1000010=21222"},
      {".x { font-weight: 700 ! other }", "-.x@10=12222"},
      // Comments: an unclosed one drops the rest; "/*/" opens one that runs to the next "*/".
      {"b { font-weight: bold } /* i { font-style: italic }", "b@1=12222"},
      {"/*/ b { font-weight: bold } */ i { font-style: italic }", "i@1=21222"},
      // A media query swallows its first nested rule; later ones read as top-level rules.
      {"@media print { p { font-weight: bold } .x { font-style: italic } }", "-.x@10=21222"},
      // An empty class never matches, an id selector is a tag no element has.
      {"p. { display: none } #main { display: none }", "p.@11=22221 #main@1=22221"},
      {"SPAN { display: block }", "span@1=22220"},
  };
  for (const auto& c : cases) EXPECT_EQ(rules_of(c.css), c.want) << c.css;
}

TEST(HtmlCss, DeclarationValues) {
  struct C { std::string decl; StyleProps normal; };
  // Takes bold, italic, strike and hidden. The code flag stays at 2, unset, since no declaration
  // in these cases touches it.
  auto P = [](uint8_t b, uint8_t i, uint8_t s, uint8_t h) { return StyleProps{b, i, s, 2, h}; };
  // Weights from 600 count as bold, with an optional plus sign. A lone sign or a number too large
  // to hold reads as not bold, like "normal". A value of 0 differs from unset: it can switch off
  // an inherited style, so "none" sets strike to 0 while "underline" leaves it alone. A later
  // declaration of the same property wins, and malformed ones are passed over.
  std::vector<C> cases = {
      {"font-weight: 600", P(1, 2, 2, 2)},          {"font-weight:+600", P(1, 2, 2, 2)},
      {"font-weight: 599", P(0, 2, 2, 2)},          {"font-weight: -700", P(0, 2, 2, 2)},
      {"font-weight: normal", P(0, 2, 2, 2)},       {"font-weight: +", P(0, 2, 2, 2)},
      {"font-weight: 99999999999", P(0, 2, 2, 2)},  {"FONT-WEIGHT : BOLDER", P(1, 2, 2, 2)},
      {"font-style: oblique", P(2, 1, 2, 2)},       {"font-style: normal", P(2, 0, 2, 2)},
      {"text-decoration: underline", P(2, 2, 2, 2)}, {"text-decoration: underline line-through", P(2, 2, 1, 2)},
      {"text-decoration-line: none", P(2, 2, 0, 2)}, {"display: none", P(2, 2, 2, 1)},
      {"display: block", P(2, 2, 2, 0)},            {"font-weight: bold; font-weight: 300", P(0, 2, 2, 2)},
      {"display none; : bold; font-style", P(2, 2, 2, 2)},
  };
  for (const auto& c : cases) {
    auto [normal, important] = parse_declarations(c.decl);
    EXPECT_EQ(normal, c.normal) << c.decl;
    EXPECT_TRUE(important.all_unset()) << c.decl;
  }
  // Important and normal declarations come back apart, since they carry different weights when
  // rules are applied.
  auto [normal, important] = parse_declarations("display: none !important; font-weight: bold");
  EXPECT_EQ(normal, P(1, 2, 2, 2));
  EXPECT_EQ(important, P(2, 2, 2, 1));
}

TEST(HtmlCss, MatchingByTagAndClassInSheetOrder) {
  Stylesheet s;
  s.add(".a { font-weight: bold } p { font-style: italic } span.a { display: none } p.a { display: block } "
        ".B { text-decoration: line-through }");
  // Lists the specificities in the order returned, each followed by a blank, hence the trailing
  // blank in the expected strings.
  auto specs = [&](std::string_view name, std::vector<std::string_view> classes) {
    std::string out;
    for (auto& [spec, p] : s.matching_rules(name, classes)) out += std::to_string(spec) + " ";
    return out;
  };
  // The result follows the sheet, not the weight: .a with 10 comes first, then p with 1, then p.a
  // with 11.
  EXPECT_EQ(specs("p", {"a"}), "10 1 11 ");
  EXPECT_EQ(specs("p", {"a", "a", "b"}), "10 1 11 ");  // a repeated class matches once; classes keep case
  // The class B is named first but its rule comes last in the sheet, so sheet order decides again.
  EXPECT_EQ(specs("span", {"B", "a"}), "10 11 10 ");
  EXPECT_EQ(specs("div", {}), "");
}

// Matching goes through the tag and class indexes: a chapter with tens of thousands of class
// rules and as many elements converts in linear time, not rules × elements.
TEST(HtmlCss, ManyRulesAndElementsStayLinear) {
  std::string css, body;
  // Each element has its own class and rule, so comparing all pairs would take 1.6 billion checks.
  const int n = 40'000;
  for (int k = 0; k < n; ++k) css += ".c" + std::to_string(k) + " { font-weight: bold }\n";
  for (int k = 0; k < n; ++k) body += "<span class=\"c" + std::to_string(k) + "\">w</span> ";
  // The clock starts after the input strings are built, so it covers parsing and conversion.
  auto t0 = std::chrono::steady_clock::now();
  auto r = build_blocks(body, css);
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(r.ok());
  // Spans are inline, so the whole text has to land in a single paragraph.
  ASSERT_EQ(r->size(), 1u);
  EXPECT_LT(secs, 5.0);
}

TEST(HtmlBuilder, ParagraphFlowAndWhitespace) {
  // A div alone does not end a paragraph; a block such as p does. Runs of white space shrink to
  // one blank, and a blank is dropped at the start, after a line break, or after text already
  // ending in one, even across elements: "hello " followed by " world" keeps one. A blank at the
  // end of a paragraph stays. Preformatted text keeps its spacing, but disappears when it is
  // blank. Head, script and noscript contribute nothing.
  run_cases({
      {"Hello<p>World</p>", "", "P['Hello'] P['World']"},
      {"<div>Hello</div><div>World</div>", "", "P['Hello' 'World']"},
      {"<div>Hello</div>\n   <div>World</div>", "", "P['Hello' ' ' 'World']"},
      {"<section><div>Hello</div>\n <div>World</div></section>", "", "P['Hello' ' ' 'World']"},
      {"<div><div>Hello</div><p>x</p></div>", "", "P['Hello'] P['x']"},
      {"hello<b> world</b>", "", "P['hello' b:' world']"},
      {"hello <b> world</b>", "", "P['hello ' b:'world']"},
      {"a<br/>  b", "", "P['a' br 'b']"},
      {"  <p>  lead\n\ttrail  </p>", "", "P['lead trail ']"},
      {"<p>x<span style=\"font-weight:bold\">y</span><em>z<span class=\"n\">w</span></em></p>", ".n{font-style:normal}",
       "P['x' b:'y' i:'z' 'w']"},
      {"<p><code>f()</code> <del>old</del> <u>u</u></p>", "", "P[c:'f()' ' ' s:'old' ' ' 'u']"},
      {"<hr/><blockquote><p>q</p>tail</blockquote>", "", "HR Q{P['q'] P['tail']}"},
      {"<blockquote> </blockquote><p> </p>", "", ""},
      {"<pre>  \n </pre><pre>  a\n    b</pre>", "", "C'  a\n    b'"},
      {"<head><title>T</title></head><script>x()</script><noscript>n</noscript>ok", "", "P['ok']"},
  });
}

TEST(HtmlBuilder, AnchorsAndHeadings) {
  // An id on an element without content of its own becomes an anchor in a paragraph, so links to
  // it still have a target. This also holds for an empty heading, which gives no heading block. An
  // id is written before a name, whatever their order in the markup, and an empty id gives no
  // anchor. Where text is already open, the anchor of a following div joins that paragraph.
  run_cases({
      {"<p><a id=\"x\"/></p>", "", "P[#c-x]"},
      {"<h2 id=\"x\"/>", "", "P[#c-x]"},
      {"<h2 id=\"x\">Intro</h2>", "", "H2#c-x['Intro']"},
      {"<h3>No id</h3>", "", "H3['No id']"},
      {"<h1><span id=\"in\"/></h1>", "", "P[#c-in]"},
      {"<div id=\"d\"><p>Para</p></div>", "", "P[#c-d] P['Para']"},
      {"Intro<div id=\"d\"><p>Para</p></div>", "", "P['Intro' #c-d] P['Para']"},
      {"<p id=\"p1\">x <a name=\"n\" id=\"i\">y</a></p>", "", "P[#c-p1 'x ' #c-i #c-n 'y']"},
      {"<span id=\"\">x</span>", "", "P['x']"},
      // Emphasis covering the whole heading is not written; emphasis inside it is.
      {"<h1>A <b>B</b></h1>", "h1 { font-weight: bold }", "H1['A ' 'B']"},
      {"<h1>A <b>B</b></h1>", "", "H1['A ' b:'B']"},
      {"<h1 style=\"font-style:italic\"><a href=\"#t\">A</a> <b>B</b></h1>", "", "H1[L(c-t)['A'] ' ' b:'B']"},
  });
}

TEST(HtmlBuilder, HiddenElementsContributeNothing) {
  // Hiding also removes the ids inside, so neither "h" nor "z" leaves an anchor in the first case.
  // The later cases rise in weight: class, tag with class, style attribute, important rule, and
  // finally an important style attribute, which beats the important rule.
  run_cases({
      {"a<span style=\"display: none\" id=\"h\">b<a id=\"z\"/></span>c", "", "P['a' 'c']"},
      {"<p class=\"x\" id=\"h\">gone</p><p>kept</p>", ".x { display: none }", "P['kept']"},
      // A more specific or a style-attribute declaration undoes a hiding rule, and important wins.
      {"<p class=\"x\">shown</p>", ".x { display: none } p.x { display: block }", "P['shown']"},
      {"<p class=\"x\" style=\"display:block\">shown</p>", ".x { display: none }", "P['shown']"},
      {"<p class=\"x\" style=\"display:block\">gone</p>", ".x { display: none !important }", ""},
      {"<p class=\"x\" style=\"display:block !important\">shown</p>", ".x { display: none !important }", "P['shown']"},
  });
}

TEST(HtmlBuilder, LinksAndImages) {
  // A blank is merged across the start of a link: after "x " the link text is 'y', but after "x"
  // it keeps its blank. A link without text is kept. A missing picture is kept for its alt text
  // and dropped when that is blank. An error from the asset cap replaces the whole result,
  // including the text before the picture.
  run_cases({
      {"<a href=\"#ch2\">next</a>", "", "P[L(c-ch2)['next']]"},
      {"<a href=\"unresolvable\">plain <i>it</i></a>", "", "P['plain ' i:'it']"},
      {"x <a href=\"http://e.x\"></a>", "", "P['x ' L(http://e.x)[]]"},
      {"x <a href=\"http://e.x\"> y</a>", "", "P['x ' L(http://e.x)['y']]"},
      {"x<a href=\"http://e.x\"> y</a>", "", "P['x' L(http://e.x)[' y']]"},
      // A block inside a link is flattened: a list becomes its plain text.
      {"<a href=\"u\"><ul><li>one</li><li>two</li></ul></a>", "", "P[L(u)['one two']]"},
      {"<a href=\"u\"><p>a</p><h2>b</h2></a>", "", "P[L(u)['a' br 'b']]"},
      {"<img src=\"missing\" alt=\"Logo\"/>", "", "P[img(Logo|-)]"},
      {"<img src=\"missing\"/><img src=\"missing\" alt=\"  \"/>", "", ""},
      {"<img src=\"pic.png\"/>", "", "P[img(|pic.png)]"},
      {"<svg><image href=\"cover.jpg\"/></svg>", "", "P[img(|cover.jpg)]"},
      {"<p>see <img src=\"fail\" alt=\"x\"/></p>", "", "error: resource limit exceeded (max_asset_total_bytes): too many assets"},
  });
}

TEST(HtmlBuilder, Lists) {
  // A jump in numbering starts a new list: value 5 splits "a" from "b" and "c", and a reversed
  // list splits at each item. Numbers below 1 cannot be a start, so those items carry labels such
  // as "0." in a list starting at 1. A start that is no number or is too large falls back to 1. At
  // the largest 64-bit value counting stops, so the second item repeats the number in a list of
  // its own. Unknown types read as decimal.
  run_cases({
      {"<ul><li>a</li><li><p>b</p><ul><li>c</li></ul></li></ul>", "", "Lul@1{P['a'];P['b'] Lul@1{P['c']}}"},
      {"<ul>text only</ul><ol></ol>", "", ""},
      {"<ol start=\"3\"><li>a</li><li>b</li></ol>", "", "L1@3{P['a'];P['b']}"},
      {"<ol><li>a</li><li value=\"5\">b</li><li>c</li></ol>", "", "L1@1{P['a']} L1@5{P['b'];P['c']}"},
      {"<ol reversed=\"\"><li>a</li><li>b</li></ol>", "", "L1@2{P['a']} L1@1{P['b']}"},
      {"<ol start=\"0\"><li>a</li><li>b</li></ol>", "", "L1@1{0.:P['a'];1.:P['b']}"},
      {"<ol start=\"-2\" reversed=\"r\"><li>a</li></ol>", "", "L1@1{-2.:P['a']}"},
      {"<ol start=\"+x\"><li>a</li></ol><ol start=\"99999999999999999999\"><li>b</li></ol>", "", "L1@1{P['a']} L1@1{P['b']}"},
      {"<ol start=\"9223372036854775807\"><li>a</li><li>b</li></ol>", "", "L1@9223372036854775807{P['a']} L1@9223372036854775807{P['b']}"},
      {"<ol type=\"i\"><li>a</li></ol><ol type=\"A\"><li>a</li></ol>", "", "Li@1{P['a']} LA@1{P['a']}"},
      {"<ol type=\"1\"><li>a</li></ol><ol type=\"ii\"><li>a</li></ol>", "", "L1@1{P['a']} L1@1{P['a']}"},
      {"<ol class=\"b\"><li>x</li></ol>", ".b { font-weight: bold }", "L1@1{P[b:'x']}"},
  });
}

TEST(HtmlBuilder, Tables) {
  // A colspan of 0 counts as 1, and 5000 is cut to 1000, leaving one cell and 999 covered
  // positions. A rowspan of 0 runs to the end of its section: it covers three rows of the tbody
  // and stops before the row outside. A rowspan that is no number counts as 1. A row mixing th and
  // td is not taken as a header. A caption becomes a paragraph before the table, and remains even
  // when the table has no rows.
  run_cases({
      {"<table><caption>Cap</caption><thead><tr><td>H</td><td>I</td></tr></thead>"
       "<tbody><tr><td>1</td><td>2</td></tr></tbody></table>",
       "", "P['Cap'] T1{P['H']|P['I']/P['1']|P['2']}"},
      {"<table><tr><th>A</th><th>B</th></tr><tr><th>C</th><td>d</td></tr></table>", "", "T1{P['A']|P['B']/P['C']|P['d']}"},
      // Without header markup the header detection decides: a text row above numbers is a header.
      {"<table><tr><td>Name</td><td>Qty</td></tr><tr><td>a</td><td>1</td></tr><tr><td>b</td><td>2</td></tr></table>",
       "", "T1{P['Name']|P['Qty']/P['a']|P['1']/P['b']|P['2']}"},
      {"<table><tr><td colspan=\"0\">a</td><td>b</td></tr></table>", "", "T0{P['a']|P['b']}"},
      {"<table><tr><td colspan=\"5000\">a</td></tr></table>", "",
       "T0{1x1000:P['a']" + [] { std::string s; for (int k = 1; k < 1000; ++k) s += "|~"; return s; }() + "}"},
      {"<table><tbody><tr><td>1</td><td>a</td></tr><tr><td rowspan=\"0\">2</td><td>b</td></tr><tr><td>c</td></tr>"
       "<tr><td>d</td></tr></tbody><tr><td>e</td><td>f</td></tr></table>",
       "", "T1{P['1']|P['a']/3x1:P['2']|P['b']/~|P['c']/~|P['d']/P['e']|P['f']}"},
      {"<table><tr><td rowspan=\"x\">a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>", "",
       "T1{P['a']|P['b']/P['c']|P['d']}"},
      {"<table><caption> </caption><tr><td><ul><li>x</li></ul></td></tr></table>", "", "T0{Lul@1{P['x']}}"},
      {"<table><caption>c</caption></table><table><tbody/></table>", "", "P['c']"},
  });
}

TEST(HtmlBuilder, SpanExpansionBudgetEndsTheBuild) {
  // Each of the five cells asks for 1000 × 65,534 positions, about 65 million, from a few dozen
  // bytes of markup.
  std::string rows;
  for (int k = 0; k < 5; ++k) rows += "<tr><td colspan=\"1000\" rowspan=\"65534\">x</td></tr>";
  auto r = build_blocks("<p>before</p><table>" + rows + "</table>");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, dozavu::ConvertError::Kind::ResourceLimit);
  // This is the same limit name that large chart tables report. The build returns the error alone,
  // without the paragraph that came before the table.
  EXPECT_EQ(r.error().limit, "max_expansion");
}

TEST(HtmlBuilder, RendersAsMarkdown) {
  auto r = build_blocks("<h1 id=\"top\">Title</h1><p>Some <b>bold</b> and <a href=\"#top\">back</a>.</p>"
                        "<ol start=\"2\"><li>two</li></ol>");
  ASSERT_TRUE(r.ok());
  // The builder's anchor is "c-top", but the rendered link is #title: Markdown output points at
  // the name formed from the heading's text, so link and heading must have agreed on the anchor
  // before rendering.
  EXPECT_EQ(dozavu_test::render(std::move(*r)), "# Title\n\nSome **bold** and [back](#title).\n\n2. two\n");
}
