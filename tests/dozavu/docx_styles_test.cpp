// Style inheritance and numbering definitions of the DOCX reader, asked directly.
#include <gtest/gtest.h>

#include <chrono>

#include "docx_builder.hpp"
#include "dozavu/formats/docx/numbering.hpp"
#include "dozavu/formats/docx/styles.hpp"
#include "dozavu/package/xml.hpp"
#include "log_capture.hpp"

using namespace dozavu;
using namespace dozavu::formats::docx;
namespace xml = dozavu::package::xml;

namespace {

// Checks how styles and numbering definitions resolve, using small XML trees instead of whole
// packages. String helpers write the elements, tree wraps them in a namespaced root and parses
// them, and root_of hands that root to the style or numbering parser. Numbering can link through
// styles, so instances passes the parser a callback that asks a Styles object for a style's own
// number id. Two tests use chains of 100,000 links to hold the resolving to a time limit.
xml::Element tree(const std::string& root, const std::string& inner) {
  auto r = xml::parse_xml("<w:" + root + docx_fixture::kNs + ">" + inner + "</w:" + root + ">");
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}
// The parsed tree is a node above the real root, so the root is its first child element. The
// reference points into doc, which must stay alive while it is used.
const xml::Element& root_of(const xml::Element& doc) { return *doc.child_elems().front(); }

// An empty base leaves w:basedOn out, which makes the style the end of its chain.
std::string style(const std::string& id, const std::string& inner, const std::string& based = "") {
  return "<w:style w:styleId=\"" + id + "\">" + (based.empty() ? "" : "<w:basedOn w:val=\"" + based + "\"/>") + inner +
         "</w:style>";
}
std::string named(const std::string& name) { return "<w:name w:val=\"" + name + "\"/>"; }

}  // namespace

TEST(DocxStyles, OnOffAndRunDelta) {
  struct Case { std::string rpr; std::string name; styles::OnOff want; };
  // The off words count only in lower case: "False" and an empty value both mean On. Absent is
  // kept apart from Off, and an element of the same local name in another namespace is Absent too.
  std::vector<Case> cases = {
      {"<w:b/>", "b", styles::OnOff::On},
      {"<w:b w:val=\"false\"/>", "b", styles::OnOff::Off},
      {"<w:b w:val=\"0\"/>", "b", styles::OnOff::Off},
      {"<w:b w:val=\"off\"/>", "b", styles::OnOff::Off},
      {"<w:u w:val=\"none\"/>", "u", styles::OnOff::Off},
      {"<w:b w:val=\"False\"/>", "b", styles::OnOff::On},
      {"<w:b w:val=\"\"/>", "b", styles::OnOff::On},
      {"<w:b w:val=\"true\"/>", "b", styles::OnOff::On},
      {"<w:i/>", "b", styles::OnOff::Absent},
      {"<x:b xmlns:x=\"urn:other\"/>", "b", styles::OnOff::Absent},
  };
  for (auto& c : cases) {
    auto doc = tree("rPr", c.rpr);
    EXPECT_EQ(styles::on_off(root_of(doc), c.name), c.want) << c.rpr;
  }
  // The single strike is off and the double one on, and the result is struck through: either is
  // enough. Italic is an explicit false, while bold, never mentioned, stays without a value.
  auto d = tree("rPr", "<w:strike w:val=\"0\"/><w:dstrike/><w:i w:val=\"0\"/>");
  auto delta = styles::rpr_delta(root_of(d));
  EXPECT_EQ(delta.strike, std::optional<bool>(true));
  EXPECT_EQ(delta.italic, std::optional<bool>(false));
  EXPECT_EQ(delta.bold, std::nullopt);
  EXPECT_EQ(delta.code, std::nullopt);
}

TEST(DocxStyles, ToggleXorHeadingsAndNumbering) {
  // A base may be defined after the style that names it, as H1 is for Nine and Num7 for NumChild,
  // so links can only be followed once all the styles are read.
  auto doc = tree(
      "styles",
      "<w:docDefaults><w:rPrDefault><w:rPr><w:dstrike/></w:rPr></w:rPrDefault></w:docDefaults>" +
          style("A", "<w:rPr><w:b/></w:rPr>") + style("B", "<w:rPr><w:b/><w:i/></w:rPr>", "A") +
          style("C", "<w:rPr><w:i/></w:rPr>", "A") + style("Dup", "<w:rPr><w:b/></w:rPr>") + style("Dup", "") +
          style("H3", named("Heading 3")) + style("H2s", named("heading  2 ")) + style("Plus", named("heading +4")) +
          style("NoSpace", named("Heading3")) + style("Title", named("Title")) + style("Sub", named("Subtitle")) +
          style("HZero", named("heading 0")) +
          style("Nine", "<w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr>", "H1") + style("H1", named("heading 1")) +
          style("BadLvl", "<w:pPr><w:outlineLvl w:val=\"x\"/></w:pPr>", "H1") +
          style("Custom", named("Custom"), "H2s") +
          style("Num", "<w:pPr><w:numPr><w:numId w:val=\"0\"/></w:numPr></w:pPr>") +
          style("NumChild", "<w:pPr><w:numPr><w:numId w:val=\"-1\"/></w:numPr></w:pPr>", "Num7") +
          style("Num7", "<w:pPr><w:numPr><w:numId w:val=\"7\"/></w:numPr></w:pPr>"));
  auto s = styles::Styles::parse_opt(&root_of(doc));
  // The toggles are in the order bold, italic, strike. The document defaults are reported only
  // here: run_toggles("A") below has no strike although the defaults do.
  EXPECT_EQ(s.doc_defaults(), (styles::RunToggles{false, false, true}));
  EXPECT_EQ(*s.run_toggles("B"), (styles::RunToggles{false, true, false}));  // bold XOR bold
  EXPECT_EQ(*s.run_toggles("C"), (styles::RunToggles{true, true, false}));
  EXPECT_EQ(*s.run_toggles("A"), (styles::RunToggles{true, false, false}));
  EXPECT_EQ(*s.run_toggles("Dup"), (styles::RunToggles{}));  // the later definition wins
  // An unknown style id is no error and sets nothing.
  EXPECT_EQ(*s.run_toggles("missing"), (styles::RunToggles{}));

  using K = styles::HeadingDecision::Kind;
  struct H { std::string id; K kind; uint8_t level; };
  // Names match whatever their case and extra blanks, but need a blank before the number, so
  // "Heading3" decides nothing. Outline level 9 settles Nine as body text before its base H1 is
  // asked. The unreadable level of BadLvl does not settle it, so H1 gives 1, and Custom likewise
  // gets 2 from H2s.
  std::vector<H> hs = {{"H3", K::Heading, 3},      {"H2s", K::Heading, 2},   {"Plus", K::Heading, 4},
                       {"NoSpace", K::Undecided, 0}, {"Title", K::Heading, 1}, {"Sub", K::Undecided, 0},
                       {"HZero", K::Heading, 0},   {"Nine", K::NotHeading, 0}, {"BadLvl", K::Heading, 1},
                       {"Custom", K::Heading, 2},  {"missing", K::Undecided, 0}};
  for (auto& h : hs) {
    auto d = s.heading_level(h.id);
    ASSERT_TRUE(d.ok()) << h.id;
    EXPECT_EQ(d->kind, h.kind) << h.id;
    if (h.kind == K::Heading) EXPECT_EQ(d->level, h.level) << h.id;
  }
  // Number id 0 is returned as a value of its own and is not the same as having none.
  EXPECT_EQ(*s.style_num_pr("Num"), std::optional<uint64_t>(0));
  EXPECT_EQ(*s.style_num_pr("NumChild"), std::optional<uint64_t>(7));  // unreadable own value: parent asked
  // Unlike style_num_pr, this looks at the style's own properties and does not go on to Num7.
  EXPECT_EQ(s.direct_num_id("NumChild"), std::nullopt);
  EXPECT_EQ(s.direct_num_id("Num7"), std::optional<uint64_t>(7));
}

TEST(DocxStyles, BasedOnCycleFailsOnlyWhenTheWalkReachesIt) {
  auto doc = tree("styles", style("A", "<w:rPr><w:b/></w:rPr>", "B") + style("B", named("heading 2"), "A") +
                                style("X", "", "Y") + style("Y", "", "X") + style("Self", "", "Self"));
  auto s = styles::Styles::parse_opt(&root_of(doc));
  auto t = s.run_toggles("A");
  ASSERT_FALSE(t.ok());
  // The walk goes from A to B and back to A, and the message names the style it met twice. Toggles
  // combine the whole chain, so they cannot stop early as the heading search does.
  EXPECT_EQ(t.error().display(), "malformed document: style inheritance cycle at \"A\"");
  // B decides before the walk meets the cycle.
  EXPECT_EQ(s.heading_level("A")->level, 2);
  auto h = s.heading_level("X");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().detail, "style inheritance cycle at \"X\"");
  EXPECT_FALSE(s.run_toggles("Self").ok());
  // A null root gives an empty set of styles that still answers queries.
  auto none = styles::Styles::parse_opt(nullptr);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(*none.run_toggles("A"), styles::RunToggles{});
}

TEST(DocxStyles, LongBasedOnChainIsWalkedOnce) {
  // 100,000 styles each based on the next, asked from every one of them.
  const int n = 100'000;
  std::string inner;
  inner.reserve(n * 80);
  // Styles with an odd number are bold, and the last one has no base and ends the chain.
  for (int k = 0; k < n; ++k)
    inner += style("s" + std::to_string(k), k % 2 ? "<w:rPr><w:b/></w:rPr>" : "",
                   k + 1 < n ? "s" + std::to_string(k + 1) : "");
  auto doc = tree("styles", inner);
  auto s = styles::Styles::parse_opt(&root_of(doc));
  auto t0 = std::chrono::steady_clock::now();
  // The first query starts at s0 and so faces the whole chain at once, with nothing resolved
  // before it.
  for (int k = 0; k < n; ++k) {
    auto t = s.run_toggles("s" + std::to_string(k));
    ASSERT_TRUE(t.ok());
    // For k = 99,997 this is (3 + 1) / 2 = 2, the styles 99,997 and 99,999, and two bolds cancel
    // out. For k = 99,998 it is (2 + 0) / 2 = 1, so the text is bold.
    const int odd_styles_on_chain = (n - k + (k & 1)) / 2;  // the bold ones, k .. n-1
    ASSERT_EQ(t->bold, odd_styles_on_chain % 2 == 1) << k;
    ASSERT_TRUE(s.heading_level("s" + std::to_string(k)).ok());
  }
  // Walking the chain anew for each style would take about n * n / 2, or five billion, steps. The
  // limit is wide enough for slow machines but not for that.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

namespace {
// ilvl counts from 0 but the references in the text count from 1, so level 1 refers to itself as
// %2.
std::string lvl(int ilvl, const std::string& fmt, const std::string& text, const std::string& more = "") {
  return "<w:lvl w:ilvl=\"" + std::to_string(ilvl) + "\"><w:numFmt w:val=\"" + fmt + "\"/><w:lvlText w:val=\"" + text +
         "\"/>" + more + "</w:lvl>";
}
std::string abstract(const std::string& id, const std::string& inner) {
  return "<w:abstractNum w:abstractNumId=\"" + id + "\">" + inner + "</w:abstractNum>";
}
// The abstract id is a string so that tests can pass ones like "01" or "Missing".
std::string num(int id, const std::string& abs, const std::string& inner = "") {
  return "<w:num w:numId=\"" + std::to_string(id) + "\"><w:abstractNumId w:val=\"" + abs + "\"/>" + inner + "</w:num>";
}
// Without styles the callback finds no number id for any style. The result is used after the local
// tree is gone, so it must not refer into it.
numbering::Instances instances(const std::string& inner, const styles::Styles* st = nullptr) {
  auto doc = tree("numbering", inner);
  auto r = numbering::parse(root_of(doc), [&](std::string_view id) {
    return st ? st->direct_num_id(id) : std::optional<uint64_t>();
  });
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(*r) : numbering::Instances{};
}
// Writes each item as its ordinal, followed by a blank and the label if there is one, as in "1
// I.1.". The counters come by reference and keep their state after the call.
std::vector<std::string> run(numbering::Counters& c, uint64_t id, const numbering::Instance& inst,
                             std::vector<uint8_t> levels) {
  std::vector<std::string> out;
  for (auto l : levels) {
    auto n = c.next(id, l, inst);
    out.push_back(std::to_string(n.ordinal) + (n.label ? " " + *n.label : ""));
  }
  return out;
}
}  // namespace

TEST(DocxNumbering, StartValuesAndLevelDefinitions) {
  struct S { std::string text; std::optional<uint64_t> want; };
  // Negative numbers become 0 and large ones stop at 2147483647, but a number too long for 64 bits
  // is unreadable, like "abc".
  for (auto& c : std::vector<S>{{"0", 0}, {"-3", 0}, {"+7", 7}, {"abc", std::nullopt}, {"", std::nullopt},
                                {"-", std::nullopt}, {"99999999999", 2147483647}, {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(numbering::parse_start(c.text), c.want) << c.text;

  // The first level has no ilvl and counts as level 0. The one with ilvl 9 is outside the nine
  // levels 0 to 8 and is dropped: level 0 stays Roman and level 8 keeps its default.
  auto inst = instances(abstract("1", "<w:lvl><w:numFmt w:val=\"upperRoman\"/></w:lvl>" + lvl(9, "decimal", "%1.") +
                                          lvl(1, "decimal", "x") + lvl(1, "decimalZero", "%2)") +
                                          "<w:lvl w:ilvl=\"2\"/>" + lvl(3, "none", "") +
                                          lvl(5, "bullet", "o") + lvl(6, "lowerLetter", "%7", "<w:start w:val=\"abc\"/>")) +
                        num(1, "1") + num(2, "01"));
  ASSERT_EQ(inst.size(), 1u);  // "01" is not "1"
  const auto& l = inst.at(1).levels;
  EXPECT_EQ(l[0].kind, model::list::MarkerKind::UpperRoman);
  // decimalZero is read as plain Decimal.
  EXPECT_EQ(l[1].kind, model::list::MarkerKind::Decimal);
  EXPECT_EQ(l[1].pattern.texts.size(), 2u);  // the later ilvl 1 counts
  // A level without a number format is a bullet, the same as a level that is not defined at all.
  EXPECT_EQ(l[2].kind, model::list::MarkerKind::Bullet);
  EXPECT_EQ(l[3].kind, std::nullopt);
  // The "o" of a bullet is not kept as a label pattern.
  EXPECT_TRUE(l[5].pattern.texts.empty());
  // An unreadable start value falls back to 1.
  EXPECT_EQ(l[6].start, 1u);
  EXPECT_EQ(l[8].kind, model::list::MarkerKind::Bullet);  // undefined level: the default
}

TEST(DocxNumbering, CountersRestartsAndLabels) {
  auto inst = instances(
      abstract("1", lvl(0, "upperRoman", "%1.") + lvl(1, "decimal", "%1.%2.")) +
      abstract("2", lvl(0, "decimal", "%1.") + lvl(1, "decimal", "%2.", "<w:lvlRestart w:val=\"0\"/>")) +
      abstract("3", lvl(0, "upperRoman", "%1.") + lvl(1, "decimal", "%1.%2.", "<w:isLgl/>")) +
      abstract("4", lvl(0, "decimal", "%1.", "<w:start w:val=\"3\"/>")) + num(1, "1") + num(2, "2") + num(3, "3") +
      num(4, "4", "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"5\"/></w:lvlOverride>") + num(5, "4"));
  // One object counts for all five instances, and the id keeps them apart. In the first run a
  // level 1 item comes before any level 0 item: its label shows level 0 as I, yet the level 0 item
  // after it is still 1, not 2.
  numbering::Counters c;
  // Default restart: level 1 starts again after each level-0 item. Labels compose %1.%2.
  EXPECT_EQ(run(c, 1, inst.at(1), {1, 0, 1, 1, 0, 1}),
            (std::vector<std::string>{"1 I.1.", "1", "1 I.1.", "2 I.2.", "2", "1 II.1."}));
  // lvlRestart 0: level 1 never restarts; %2. equals the plain label, so no label.
  EXPECT_EQ(run(c, 2, inst.at(2), {0, 1, 1, 0, 1}), (std::vector<std::string>{"1", "1", "2", "2", "3"}));
  // Legal numbering writes every reference in decimal.
  EXPECT_EQ(run(c, 3, inst.at(3), {0, 0, 1}), (std::vector<std::string>{"1", "2", "1 2.1."}));
  // startOverride applies to its own instance only.
  EXPECT_EQ(run(c, 4, inst.at(4), {0}), (std::vector<std::string>{"5"}));
  // Instance 5 shares its definition with instance 4 but has no override, so it starts at the
  // definition's own 3.
  EXPECT_EQ(run(c, 5, inst.at(5), {0}), (std::vector<std::string>{"3"}));
}

TEST(DocxNumbering, StyleLinksMissingDefinitionsAndCycles) {
  // S names number 7 itself, while Inherit has it only from its base. L1 and L2 serve the cycle at
  // the end of the test.
  auto sdoc = tree("styles", style("S", "<w:pPr><w:numPr><w:numId w:val=\"7\"/></w:numPr></w:pPr>") +
                                 style("Inherit", "", "S") + style("L1", "<w:pPr><w:numPr><w:numId w:val=\"21\"/></w:numPr></w:pPr>") +
                                 style("L2", "<w:pPr><w:numPr><w:numId w:val=\"20\"/></w:numPr></w:pPr>"));
  auto st = styles::Styles::parse_opt(&root_of(sdoc));
  // Has to exist before the numbering is parsed, since that is when the message is logged.
  LogCapture logs;
  // Instance 1 uses X, whose link leads through S to instance 7 and its definition Y. X also has a
  // bullet level of its own, so the test shows that the link wins over it.
  auto inst = instances(abstract("X", lvl(0, "bullet", "") + "<w:numStyleLink w:val=\"S\"/>") +
                            abstract("Y", lvl(0, "lowerRoman", "%1)")) +
                            abstract("Z", lvl(0, "upperLetter", "%1.") + "<w:numStyleLink w:val=\"Inherit\"/>") +
                            num(1, "X", "<w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"4\"/></w:lvlOverride>") +
                            num(7, "Y") + num(8, "Z") + num(9, "Missing"),
                        &st);
  EXPECT_EQ(inst.at(1).levels[0].kind, model::list::MarkerKind::LowerRoman);  // through S to Y
  EXPECT_EQ(inst.at(1).levels[0].start, 4u);                                   // its own override
  // The callback returns only a style's own number id, so the link through Inherit finds nothing
  // and Z keeps its own letters.
  EXPECT_EQ(inst.at(8).levels[0].kind, model::list::MarkerKind::UpperAlpha);  // S only through basedOn
  // An instance with an unknown definition is left out and logged once, and the others still
  // resolve.
  EXPECT_EQ(inst.count(9), 0u);
  EXPECT_EQ(logs.count("numbering instance 9 references unknown abstract \"Missing\""), 1u);

  // Instance 20 uses P, which links through L1 to 21, and 21 uses Q, which links through L2 back
  // to 20.
  auto cyc = tree("numbering", abstract("P", "<w:numStyleLink w:val=\"L1\"/>") +
                                   abstract("Q", "<w:numStyleLink w:val=\"L2\"/>") + num(20, "P") + num(21, "Q"));
  auto r = numbering::parse(root_of(cyc), [&](std::string_view id) { return st.direct_num_id(id); });
  ASSERT_FALSE(r.ok());
  // The name depends on which instance is resolved first, so either one is accepted.
  EXPECT_TRUE(r.error().detail == "numbering indirection cycle at abstract \"P\"" ||
              r.error().detail == "numbering indirection cycle at abstract \"Q\"")
      << r.error().detail;
}

TEST(DocxNumbering, LongLinkChainResolvesOnce) {
  // 100,000 instances, each definition linking through a style to the next instance.
  const int n = 100'000;
  std::string sinner, ninner;
  for (int k = 0; k < n; ++k) {
    std::string id = std::to_string(k);
    // Instance ids start at 1, so instance k + 1 uses definition A<k> and its link has to name k +
    // 2: instance 1 uses A0, and L0 leads to instance 2. The last style names an instance that
    // does not exist, but no definition links to it.
    sinner += style("L" + id, "<w:pPr><w:numPr><w:numId w:val=\"" + std::to_string(k + 2) + "\"/></w:numPr></w:pPr>");
    // Only the last definition has a level, so every other instance must get its levels through
    // the chain.
    ninner += abstract("A" + id, k + 1 < n ? "<w:numStyleLink w:val=\"L" + id + "\"/>" : lvl(0, "decimal", "%1."));
  }
  for (int k = 0; k < n; ++k) ninner += num(k + 1, "A" + std::to_string(k));
  auto sdoc = tree("styles", sinner);
  auto st = styles::Styles::parse_opt(&root_of(sdoc));
  auto t0 = std::chrono::steady_clock::now();
  auto inst = instances(ninner, &st);
  // Following the links anew for each instance would take about five billion steps, as with the
  // style chain above.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  ASSERT_EQ(inst.size(), static_cast<size_t>(n));
  // The first instance gets its level from the far end, 99,999 links away.
  EXPECT_EQ(inst.at(1).levels[0].kind, model::list::MarkerKind::Decimal);
}
