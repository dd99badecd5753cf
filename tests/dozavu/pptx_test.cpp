// PresentationML decks: slide order and anchors, layouts and masters feeding the bullet and
// emphasis cascade, titles, numbering, notes, pictures and graphic frames, and the limits
// hostile decks run into. Decks are written here; real ones come from the fixtures step.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "docx_builder.hpp"
#include "dozavu/dozavu.hpp"
#include "dozavu/formats/pptx/cascade.hpp"
#include "dozavu/formats/pptx/pptx.hpp"
#include "dozavu/shared/list.hpp"
#include "log_capture.hpp"
#include "test_support.hpp"
#include "zip_builder.hpp"

namespace {
using dozavu::ConvertError;
using docx_fixture::rel;
using docx_fixture::rels;

// Starts with a space so that it can be appended straight after a root tag name, as in "<p:sld" +
// kPNs + ">". All shape XML in a part relies on these prefixes being declared on its root.
const std::string kPNs =
    " xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\""
    " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\""
    " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\""
    " xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\""
    " xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\""
    " xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"";

// Raw material for one slide part; build() wraps it in the p:sld root, so shapes holds bare XML
// with no escaping done on it.
struct Slide {
  std::string shapes;
  // Ready-made relationship XML from rel(). The ids rIdL and rIdN must stay free, because build()
  // adds them for the layout and the notes.
  std::string extra_rels;
  // An empty string still produces a notes part and its relationship; only nullopt leaves both
  // out.
  std::optional<std::string> notes;  // shapes of the notes slide
  // False drops just the slide's relationship to the layout. The layout and master parts are still
  // in the package, but nothing leads from the slide to them.
  bool layout = true;
};

// Default values give a package whose layout and master are present but empty, so a test fills in
// only the levels of the style cascade it cares about.
struct Deck {
  std::vector<Slide> slides;
  std::string master_styles;  // inside p:txStyles
  std::string master_shapes, layout_shapes;
  std::string default_style;  // inside p:defaultTextStyle
  // Holds relationship ids such as "rIdS2", not numbers. Ids that match no slide, or that repeat,
  // are written as given.
  std::vector<std::string> order;  // slide ids in sldIdLst order, default all in order
  std::vector<fixture::Entry> more;
  // Counted from 1, like the part names. The slide's relationship, its list entry and its .rels
  // part are still written, so the deck points at a part that isn't there.
  std::vector<int> missing;  // slide numbers whose part is left out
};

std::string tree(const std::string& shapes) { return "<p:cSld><p:spTree>" + shapes + "</p:spTree></p:cSld>"; }

// Turns a Deck into zip bytes. Slide i becomes slide i+1 throughout: the first one is
// ppt/slides/slide1.xml, reached through rIdS1. A slide leads to layout 1, and only that layout
// leads on to the master.
std::string build(const Deck& d) {
  std::vector<fixture::Entry> e = {{"_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml"))}};
  std::string list, prels;
  for (size_t i = 0; i < d.slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    prels += rel("rIdS" + n, "slide", "slides/slide" + n + ".xml");
    const Slide& s = d.slides[i];
    if (std::find(d.missing.begin(), d.missing.end(), int(i + 1)) == d.missing.end())
      e.push_back({"ppt/slides/slide" + n + ".xml", "<p:sld" + kPNs + ">" + tree(s.shapes) + "</p:sld>"});
    // Copied before the layout and notes links are added, so the Deck stays unchanged and one test
    // can build it several times.
    std::string srels = s.extra_rels;
    if (s.layout) srels += rel("rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml");
    if (s.notes) {
      srels += rel("rIdN", "notesSlide", "../notesSlides/notesSlide" + n + ".xml");
      e.push_back({"ppt/notesSlides/notesSlide" + n + ".xml", "<p:notes" + kPNs + ">" + tree(*s.notes) + "</p:notes>"});
    }
    e.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels", rels(srels)});
  }
  // With an explicit order every entry carries the id 300, so such decks tell slides apart by r:id
  // alone.
  if (d.order.empty())
    for (size_t i = 0; i < d.slides.size(); ++i) list += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rIdS" + std::to_string(i + 1) + "\"/>";
  else
    for (const auto& id : d.order) list += "<p:sldId id=\"300\" r:id=\"" + id + "\"/>";
  e.push_back({"ppt/presentation.xml", "<p:presentation" + kPNs + "><p:sldIdLst>" + list +
                                           "</p:sldIdLst><p:defaultTextStyle>" + d.default_style +
                                           "</p:defaultTextStyle></p:presentation>"});
  e.push_back({"ppt/_rels/presentation.xml.rels", rels(prels)});
  e.push_back({"ppt/slideLayouts/slideLayout1.xml", "<p:sldLayout" + kPNs + ">" + tree(d.layout_shapes) + "</p:sldLayout>"});
  // This link is what lets the master's text styles reach a slide; without it the cascade would
  // end at the layout.
  e.push_back({"ppt/slideLayouts/_rels/slideLayout1.xml.rels", rels(rel("rId1", "slideMaster", "../slideMasters/slideMaster1.xml"))});
  e.push_back({"ppt/slideMasters/slideMaster1.xml", "<p:sldMaster" + kPNs + ">" + tree(d.master_shapes) + "<p:txStyles>" +
                                                        d.master_styles + "</p:txStyles></p:sldMaster>"});
  for (const auto& m : d.more) e.push_back(m);
  return fixture::make_zip(e);
}

// A DrawingML paragraph: `ppr` inside a:pPr (with `ppr_attrs` on it), one run per text.
std::string para(const std::string& text, const std::string& ppr = "", const std::string& ppr_attrs = "",
                 const std::string& rpr = "") {
  // Text goes in as raw XML, so it must already be escaped. Empty text yields a paragraph with no
  // run, and a:pPr is left out when it would have neither attributes nor children.
  std::string out = "<a:p>";
  if (!ppr.empty() || !ppr_attrs.empty()) out += "<a:pPr" + ppr_attrs + ">" + ppr + "</a:pPr>";
  if (!text.empty()) out += "<a:r>" + (rpr.empty() ? "" : "<a:rPr" + rpr + "/>") + "<a:t>" + text + "</a:t></a:r>";
  return out + "</a:p>";
}
// With no ph the shape is an ordinary text box rather than a placeholder. lst fills the shape's
// own list style, which is otherwise written empty.
std::string shape(const std::string& paras, const std::string& ph = "", const std::string& lst = "") {
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"s\"/><p:cNvSpPr/><p:nvPr>" + ph + "</p:nvPr></p:nvSpPr><p:txBody>" +
         "<a:bodyPr/><a:lstStyle>" + lst + "</a:lstStyle>" + paras + "</p:txBody></p:sp>";
}
// Either attribute can be absent, since matching by type and matching by idx are separate paths:
// ph("", "1") gives a placeholder known only by its idx.
std::string ph(const std::string& type, const std::string& idx = "") {
  return "<p:ph" + (type.empty() ? "" : " type=\"" + type + "\"") + (idx.empty() ? "" : " idx=\"" + idx + "\"") + "/>";
}
const std::string kBullet = "<a:buChar char=\"&#8226;\"/>";

// A failed conversion comes back as text starting with ERROR, so an EXPECT_EQ on the Markdown
// prints the cause instead of dereferencing an empty result.
std::string md(const std::string& bytes) {
  auto r = dozavu::to_markdown_bytes(bytes, dozavu::Format::Pptx);
  return r ? *r : "ERROR " + r.error().debug();
}
}  // namespace

TEST(DozavuPptx, CascadeDecidesBulletsNumbersAndEmphasis) {
  Deck d;
  // The master makes titles bold and body text bulleted; other text (text boxes) plain.
  d.master_styles = "<p:titleStyle><a:lvl1pPr><a:defRPr b=\"1\"/></a:lvl1pPr></p:titleStyle>"
                    "<p:bodyStyle><a:lvl1pPr>" + kBullet + "</a:lvl1pPr><a:lvl2pPr>" + kBullet + "</a:lvl2pPr></p:bodyStyle>"
                    "<p:otherStyle><a:lvl1pPr><a:buNone/></a:lvl1pPr></p:otherStyle>";
  // These carry no text; they exist for the slide's placeholders to match. ctrTitle has to find
  // the title entry, and the placeholder with only an idx has to find body through idx 1.
  d.layout_shapes = shape("", ph("title")) + shape("", ph("body", "1"));
  // Two paragraphs in a title must end up in a single heading. The master's bold is not repeated
  // inside the heading, while the italic of the second run is kept.
  const std::string title = shape(para("Plain title") + para("second line", "", "", " i=\"1\""), ph("ctrTitle"));
  // Neither the first nor the third paragraph has a bullet of its own, so both bullets come from
  // the master, for levels 0 and 1. The second turns its inherited bullet off.
  const std::string body = shape(para("from master") + para("off", "<a:buNone/>") + para("deeper", "", " lvl=\"1\""),
                                 ph("", "1"));
  // An empty start leaves the startAt attribute out, which is different from asking for 1: a
  // following item then simply counts on.
  auto num = [](const std::string& t, const std::string& type, const std::string& lvl = "0", const std::string& start = "") {
    return para(t, "<a:buAutoNum type=\"" + type + "\"" + (start.empty() ? "" : " startAt=\"" + start + "\"") + "/>",
                " lvl=\"" + lvl + "\"");
  };
  // The unnumbered paragraph splits the list in two but doesn't reset the count, so the item after
  // it is (c) and not (a).
  const std::string numbers = shape(num("a", "alphaLcParenBoth") + num("b", "alphaLcParenBoth") +
                                    para("plain between", "<a:buNone/>") + num("c", "alphaLcParenBoth"), ph("body"));
  // Only the first item carries startAt. The second has none and still becomes IV, one more than
  // III.
  const std::string roman = shape(num("three", "romanUcPeriod", "0", "3") + num("four", "romanUcPeriod"));
  // Going back to level 0 resumes its count at 2, and entering level 1 again restarts that one, so
  // j1 is numbered 1 although i2 was numbered 2.
  const std::string levels = shape(num("one", "arabicParenR") + num("i1", "arabicParenR", "1") +
                                   num("i2", "arabicParenR", "1") + num("two", "arabicParenR") +
                                   num("j1", "arabicParenR", "1"));
  const std::string box = shape(para("text box"));
  d.slides = {{title + body + numbers + roman + levels + box}};
  // Markers such as (a) and III. have no Markdown list form, so they are written as text after a
  // bullet. The parenthesis in 1\) is escaped to keep it text. Nested items are indented by six
  // spaces, the width of "- 1\) ".
  EXPECT_EQ(md(build(d)),
            "## Plain title *second line*\n\n"
            "- from master\n\noff\n\n- deeper\n\n"  // buNone ends the list; lvl 1 alone is still a bullet list
            "- (a) a\n- (b) b\n\nplain between\n\n- (c) c\n\n"
            "- III. three\n- IV. four\n\n"
            "- 1\\) one\n\n      - 1\\) i1\n      - 2\\) i2\n\n- 2\\) two\n\n      - 1\\) j1\n\n"
            "text box\n");
  // A slide without a layout reads only the presentation's default style and its own: the
  // master's numbering never reaches it.
  Deck plain;
  plain.default_style = "<a:lvl1pPr>" + kBullet + "</a:lvl1pPr>";
  plain.master_styles = "<p:bodyStyle><a:lvl1pPr><a:buAutoNum type=\"arabicPeriod\"/></a:lvl1pPr></p:bodyStyle>";
  // Both slides hold the same shape and differ only in the layout flag. The layout has no
  // placeholders in this deck, so the second slide gets the master's body style by its type alone.
  plain.slides = {{shape(para("one") + para("two"), ph("body")), "", std::nullopt, false},
                  {shape(para("one") + para("two"), ph("body"))}};
  // Bullets come from the presentation default on the first slide. On the second the master's
  // numbering overrides that default.
  EXPECT_EQ(md(build(plain)), "- one\n- two\n\n1. one\n2. two\n");
}

TEST(DozavuPptx, PlaceholderMatching) {
  namespace cc = dozavu::formats::pptx::cascade;
  // idx stays unset unless assigned below, so the title entry can be found by type only.
  std::vector<cc::Placeholder> all(4);
  all[0].ph_type = "title";
  all[1].ph_type = "body";
  all[1].idx = "1";
  all[2].ph_type = "dt";
  all[2].idx = "7";
  all[3].ph_type = "body";
  all[3].idx = "1";  // a later duplicate never wins
  const cc::Placeholders set(all);
  struct Case {
    const char* type;
    std::optional<std::string> idx;
    int want;  // index into all, -1 for none
  };
  // idx is tried before type: body with idx 7 finds the dt entry because that one has idx 7. When
  // idx is absent or unknown, as with title and 99, the type decides, with ctrTitle counting as
  // title and subTitle as body.
  const std::vector<Case> cases = {
      {"body", "7", 2}, {"ctrTitle", std::nullopt, 0}, {"subTitle", std::nullopt, 1},
      {"body", "1", 1}, {"title", "99", 0},            {"dt", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.idx.value_or("-"));
    // The two body entries have equal contents, so the check compares addresses; comparing values
    // could not show that the earlier one was picked.
    const cc::Placeholder* m = set.match(c.type, c.idx);
    if (c.want < 0) EXPECT_EQ(m, nullptr);
    else EXPECT_EQ(m, &set.all()[c.want]);
  }
  EXPECT_EQ(cc::Placeholders().match("title", std::nullopt), nullptr);
  // startAt values and bullet precedence.
  auto props = [](const std::string& inner) {
    // The parse result and the lookup are both dereferenced unchecked, so inner must be
    // well-formed and use the a: prefix.
    auto t = dozavu::package::xml::parse_xml("<a:pPr xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">" +
                                             inner + "</a:pPr>");
    return cc::paragraph_props(*t->find(dozavu::formats::pptx::kA, "pPr"));
  };
  // Values are held to 1 through 32767: 0 and -5 rise to 1, and 40000 drops to 32767. Text that is
  // no number, including a lone plus sign, gives 1, while +7 is read as 7.
  for (const auto& [start, want] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 1}, {"-5", 1}, {"+", 1}, {"x", 1}, {"40000", 32767}, {"+7", 7}})
    EXPECT_EQ(props("<a:buAutoNum type=\"arabicPeriod\" startAt=\"" + start + "\"/>").start_at, want) << start;
  // The explicit "no bullet" wins even though a bullet character is given before it.
  EXPECT_EQ(props("<a:buChar char=\"-\"/><a:buNone/>").bullet, cc::BulletKind::NoBullet);
  // A numbering scheme with circled digits still counts as numbering and falls back to plain
  // decimal.
  EXPECT_EQ(props("<a:buAutoNum type=\"circleNumDbPlain\"/>").marker, dozavu::model::list::MarkerKind::Decimal);
}

TEST(DozavuPptx, SlideOrderAnchorsLinksAndNotes) {
  // Must exist before the conversion below, since the count of skipped slides is read from what it
  // captured.
  LogCapture logs;
  Deck d;
  const std::string title2 = shape(para("Second"), ph("title"));
  // Both ids are looked up in the relationships of the slide that holds the shape: rIdJ leads to
  // another slide part, rIdW to an external address.
  const std::string link = "<a:p><a:r><a:rPr><a:hlinkClick r:id=\"rIdJ\"/></a:rPr><a:t>jump</a:t></a:r>"
                           "<a:r><a:rPr><a:hlinkClick r:id=\"rIdW\"/></a:rPr><a:t>web</a:t></a:r></a:p>";
  // The footer and date on the second slide should vanish while its header text stays. In the
  // notes, the slide image and slide number are dropped, so the second slide's notes have nothing
  // left and produce no quote.
  d.slides = {
      {shape(para("First"), ph("title")) + shape(link),
       rel("rIdJ", "slide", "slide2.xml") + rel("rIdW", "hyperlink", "https://example.org/", true),
       shape(para("slide image"), ph("sldImg")) + shape(para("say it"), ph("body", "1")) + shape(para("3"), ph("sldNum"))},
      {title2 + shape(para("date"), ph("dt")) + shape(para("foot"), ph("ftr")) + shape(para("head"), ph("hdr")),
       "", shape(para("only the number"), ph("sldNum"))},
      {shape(para("Missing"), ph("title"))},
  };
  d.missing = {3};
  // Listed as 2, unknown, 1, 3: the unknown id takes no number.
  d.order = {"rIdS2", "rIdNope", "rIdS1", "rIdS3"};
  // Anchor numbers follow the position in the list, not the part name: slide2.xml is shown first,
  // so the link to it becomes #slide-1. Only that slide gets an anchor, because no link points to
  // the other.
  EXPECT_EQ(md(build(d)),
            "<a id=\"slide-1\"></a>\n\n## Second\n\nhead\n\n## First\n\n[jump](#slide-1)[web](https://example.org/)\n\n> say it\n");
  // One unreadable slide costs a single log line and the rest of the deck is still converted.
  EXPECT_EQ(logs.count("skipping unusable slide ppt/slides/slide3.xml"), 1u);
  // Every slide missing.
  d.missing = {1, 2, 3};
  auto none = dozavu::to_markdown_bytes(build(d), dozavu::Format::Pptx);
  // With not one slide readable the result must be an error, since an empty document would look
  // like a successful conversion.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().detail, "no slide in the presentation could be read");
  // No slide list at all.
  auto empty = dozavu::to_markdown_bytes(build(Deck{}), dozavu::Format::Pptx);
  ASSERT_FALSE(empty.ok());
  // build() still writes a p:sldIdLst element here, but with no entries in it, and that is
  // reported against the presentation part.
  EXPECT_EQ(empty.error().part, "ppt/presentation.xml");
  EXPECT_EQ(empty.error().detail, "presentation has no slide list");
}

TEST(DozavuPptx, GroupsAlternateContentPicturesAndFrames) {
  auto frame = [](const std::string& graphic) {
    return "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"3\" name=\"f\"/></p:nvGraphicFramePr><a:graphic><a:graphicData>" +
           graphic + "</a:graphicData></a:graphic></p:graphicFrame>";
  };
  // attrs has to begin with a space, as it is put directly after the tag name.
  auto tc = [](const std::string& t, const std::string& attrs = "") {
    return "<a:tc" + attrs + "><a:txBody><a:bodyPr/>" + para(t) + "</a:txBody></a:tc>";
  };
  // Cells covered by a span are still present in the XML, marked hMerge or vMerge. Their text must
  // not show up: wide covers the slot of lost, and tall covers the slot of hidden. One flag is
  // written as 1 and the other as true, since both are valid booleans.
  const std::string table = frame("<a:tbl><a:tblPr firstRow=\"1\"/><a:tr>" + tc("wide", " gridSpan=\"2\"") +
                                  tc("lost", " hMerge=\"1\"") + tc("tall", " rowSpan=\"2\"") + "</a:tr><a:tr>" + tc("1") +
                                  tc("2") + tc("hidden", " vMerge=\"true\"") + "</a:tr></a:tbl>");
  // A name made of spaces counts as no name, so the label falls back to progId. The second name is
  // used instead. Both frames share one relationship, which should store the object once.
  const std::string ole = frame("<p:oleObj name=\"  \" progId=\"Excel.Sheet.12\" r:id=\"rIdO\"/>") +
                          frame("<p:oleObj name=\" Budget \" r:id=\"rIdO\"/>");
  // This id resolves to a part with broken XML, while the next frame's id has no relationship at
  // all. Neither may stop the shapes after it.
  const std::string bad_chart = frame("<c:chart r:id=\"rIdC\"/>");
  const std::string unknown_chart = frame("<c:chart r:id=\"rIdNone\"/>");
  // Covers alt text with no image, neither of the two, and both together. Only the last one refers
  // to a media part, so only it can add an asset.
  const std::string pics = "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"p\" descr=\"A cat\"/></p:nvPicPr></p:pic>"
                           "<p:pic><p:nvPicPr><p:cNvPr id=\"5\" name=\"p\"/></p:nvPicPr></p:pic>"
                           "<p:pic><p:nvPicPr><p:cNvPr id=\"6\" name=\"p\" descr=\"logo\"/></p:nvPicPr>"
                           "<p:blipFill><a:blip r:embed=\"rIdP\"/></p:blipFill></p:pic>";
  // The Choice requires a feature that is not supported, so the Fallback is taken; using both
  // branches would show the content twice.
  const std::string alt = "<mc:AlternateContent><mc:Choice Requires=\"x14\">" + shape(para("new")) +
                          "</mc:Choice><mc:Fallback>" + shape(para("fallback")) + "</mc:Fallback></mc:AlternateContent>";
  Deck d;
  d.slides = {{shape(para("before")) + "<p:grpSp>" + shape(para("grouped")) + alt + "</p:grpSp>" + table + ole +
                   bad_chart + unknown_chart + pics + shape(para("after")),
               rel("rIdO", "oleObject", "../embeddings/oleObject1.bin") + rel("rIdC", "chart", "../charts/chart1.xml") +
                   rel("rIdP", "image", "../media/image1.png")}};
  // The chart closes a c:plotArea that was never opened, which makes the XML malformed. The image
  // consists of nothing but the PNG signature.
  d.more = {{"ppt/embeddings/oleObject1.bin", "OLEDATA"},
            {"ppt/charts/chart1.xml", "<c:chartSpace xmlns:c=\"x\"></c:plotArea></c:chartSpace>"},
            {"ppt/media/image1.png", "\x89PNG\r\n\x1a\n"}};
  // This direct parse is there to inspect the assets. It runs before the log capture starts, so
  // its own warnings don't add to the count checked below.
  auto doc = dozavu::formats::pptx::parse(build(d));
  ASSERT_TRUE(doc.ok()) << doc.error().debug();
  LogCapture logs;
  auto out = dozavu::to_markdown_bytes(build(d), dozavu::Format::Pptx);
  ASSERT_TRUE(out.ok());
  const std::string& m = *out;
  // A string that isn't found gives npos, the largest value, so it fails when it stands on the
  // left of EXPECT_LT. The chain below puts grouped and then fallback on that side.
  auto at = [&](const std::string& s) { return m.find(s); };
  EXPECT_LT(at("before"), at("grouped"));
  EXPECT_LT(at("grouped"), at("fallback"));
  EXPECT_EQ(at("new"), std::string::npos);
  EXPECT_LT(at("fallback"), at("| wide |"));
  // The table keeps three columns in both rows: the second slot of wide and the lower slot of tall
  // are written as empty cells.
  EXPECT_NE(at("| wide |  | tall |\n| --- | --- | --- |\n| 1 | 2 |  |\n"), std::string::npos) << m;
  EXPECT_EQ(at("lost"), std::string::npos);
  EXPECT_EQ(at("hidden"), std::string::npos);
  EXPECT_NE(at("Embedded object: Excel.Sheet.12"), std::string::npos) << m;
  EXPECT_NE(at("Budget"), std::string::npos);
  EXPECT_NE(at("A cat"), std::string::npos);
  EXPECT_LT(at("A cat"), at("after"));
  EXPECT_EQ(logs.count("skipping corrupt chart part ppt/charts/chart1.xml"), 1u);
  // The embedded object is stored once for both frames; the picture is the second asset.
  ASSERT_EQ(doc->assets.size(), 2u);
  // Assets are numbered as the slide's shapes are met, and the object frames come before the
  // pictures.
  EXPECT_EQ(doc->assets[0].media_type, "application/vnd.ms-ole-object");
  EXPECT_EQ(doc->assets[1].media_type, "image/png");
}

TEST(DozavuPptx, HostileDecksStayBounded) {
  // One large slide named 100,000 times spends the package's byte budget.
  {
    // Megabytes the walker reads past, so each read costs parsing but adds no output.
    const std::string big = "<p:extLst>" + std::string(4 << 20, 'x') + "</p:extLst>" + shape(para("small"));
    // The slide gets no .rels part, hence no layout or notes, so the cost comes from reading the
    // one slide again and again.
    std::vector<fixture::Entry> e = {{"_rels/.rels", rels(rel("rId1", "officeDocument", "ppt/presentation.xml"))},
                                     {"ppt/_rels/presentation.xml.rels", rels(rel("rIdS", "slide", "slides/slide1.xml"))},
                                     {"ppt/slides/slide1.xml", "<p:sld" + kPNs + ">" + tree(big) + "</p:sld>"}};
    std::string list;
    // Four MiB read 100,000 times would be over 400 GB, although the package stores the slide just
    // once. Repeated reads therefore have to be charged to the budget each time.
    for (int i = 0; i < 100000; ++i) list += "<p:sldId id=\"1\" r:id=\"rIdS\"/>";
    e.push_back({"ppt/presentation.xml", "<p:presentation" + kPNs + "><p:sldIdLst>" + list + "</p:sldIdLst></p:presentation>"});
    const auto start = std::chrono::steady_clock::now();
    auto r = dozavu::to_markdown_bytes(fixture::make_zip(e), dozavu::Format::Pptx);
    ASSERT_FALSE(r.ok());
    // Naming the limit proves the budget stopped the run rather than some other error, and the
    // time bound shows it did so early.
    EXPECT_EQ(r.error().limit, "max_total_bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5) * testing_support::kTimeScale);
  }
  // Paragraphs at lvl 0 to 100,000: lists nest no deeper than the list builder allows.
  {
    std::string paras;
    // 101 paragraphs that each jump 1000 levels, followed by 40 that go down one level at a time
    // from 0 to 39.
    for (int i = 0; i <= 100000; i += 1000) paras += para("p" + std::to_string(i), kBullet, " lvl=\"" + std::to_string(i) + "\"");
    for (int i = 0; i < 40; ++i) paras += para("q" + std::to_string(i), kBullet, " lvl=\"" + std::to_string(i) + "\"");
    Deck d;
    d.slides = {{shape(paras)}};
    const auto start = std::chrono::steady_clock::now();
    auto doc = dozavu::formats::pptx::parse(build(d));
    ASSERT_TRUE(doc.ok()) << doc.error().debug();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    size_t depth = 0;
    const std::vector<dozavu::model::block::Block>* blocks = &doc->blocks;
    // Walks down through the first list at each level and then its last item. The q paragraphs
    // come last and each goes one level deeper, so the last item leads to the deepest nesting.
    while (true) {
      const dozavu::model::list::List* list = nullptr;
      for (const auto& b : *blocks)
        if ((list = std::get_if<dozavu::model::list::List>(&b.v))) break;
      if (!list) break;
      ++depth;
      blocks = &list->items.back().blocks;
    }
    // Equality rather than an upper bound: nesting must reach the cap, so flattening deep levels
    // too early would fail as well.
    EXPECT_EQ(depth, dozavu::shared::list::kMaxListDepth);
  }
}

TEST(DozavuPptx, ChartsAndDiagramsBecomeText) {
  auto frame = [](const std::string& graphic) {
    return "<p:graphicFrame><a:graphic><a:graphicData>" + graphic + "</a:graphicData></a:graphic></p:graphicFrame>";
  };
  // The chart is a part of its own with its own root, so it can't use the prefixes declared on the
  // slide.
  const std::string c = " xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\""
                        " xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"";
  // One series named 2024 with one category and one value. The two points belong together because
  // both have idx 0.
  const std::string chart_part =
      "<c:chartSpace" + c + "><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r></a:p></c:rich></c:tx>"
      "</c:title><c:plotArea><c:barChart><c:ser><c:tx><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>2024</c:v></c:pt>"
      "</c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:strCache><c:pt idx=\"0\"><c:v>A</c:v></c:pt></c:strCache>"
      "</c:strRef></c:cat><c:val><c:numRef><c:numCache><c:pt idx=\"0\"><c:v>7</c:v></c:pt></c:numCache></c:numRef>"
      "</c:val></c:ser></c:barChart></c:plotArea></c:chart></c:chartSpace>";
  // Two nodes with no connections between them, so neither can be a child of the other and the
  // result is a flat list.
  const std::string data_part =
      "<dgm:dataModel xmlns:dgm=\"http://schemas.openxmlformats.org/drawingml/2006/diagram\" "
      "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><dgm:ptLst>"
      "<dgm:pt modelId=\"1\" type=\"node\"><dgm:t><a:p><a:r><a:t>Plan</a:t></a:r></a:p></dgm:t></dgm:pt>"
      "<dgm:pt modelId=\"2\" type=\"node\"><dgm:t><a:p><a:r><a:t>Ship</a:t></a:r></a:p></dgm:t></dgm:pt>"
      "</dgm:ptLst></dgm:dataModel>";
  Deck d;
  // A chart, then a frame whose chart id is unknown but which also holds a diagram.
  d.slides = {{frame("<c:chart r:id=\"rIdC\"/>") +
                   frame("<c:chart r:id=\"rIdGone\"/><dgm:relIds r:dm=\"rIdD\" r:lo=\"x\" r:qs=\"x\" r:cs=\"x\"/>"),
               rel("rIdC", "chart", "../charts/chart1.xml") + rel("rIdD", "diagramData", "../diagrams/data1.xml")}};
  d.more = {{"ppt/charts/chart1.xml", chart_part}, {"ppt/diagrams/data1.xml", data_part}};
  // The title becomes a bold paragraph and the series name a column heading, with an empty corner
  // above the categories. The unknown chart id doesn't end the search of its frame, so the diagram
  // beside it is still written.
  EXPECT_EQ(md(build(d)), "**Sales**\n\n|  | 2024 |\n| --- | --- |\n| A | 7 |\n\n- Plan\n- Ship\n");
}
