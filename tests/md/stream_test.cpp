// The streaming renderer: what is committed when, chunk kinds, and that a reply fed in any
// pieces renders exactly as the whole reply.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "md/parse.hpp"
#include "md/stream.hpp"
#include "reply_corpus.hpp"

namespace {

using md::stream::Chunk;
using md::stream::DiagramChunk;
using md::stream::ImageChunk;
using md::stream::StreamRenderer;
using md::stream::TextChunk;

StreamRenderer make(size_t width = 60, bool colour = false) {
  md::render::Style s;
  s.color = colour;
  return StreamRenderer({"mermaid"}, width, s);
}

std::string text_of(const Chunk& c) {
  if (auto t = std::get_if<TextChunk>(&c)) return "T:" + t->text;
  if (auto d = std::get_if<DiagramChunk>(&c)) return "D:" + d->source;
  const auto& i = std::get<ImageChunk>(c);
  return "I:" + i.url + "|" + i.alt + "|" + i.text;
}

std::string all(const std::vector<Chunk>& cs) {
  std::string s;
  for (const auto& c : cs) s += text_of(c);
  return s;
}

std::string feed(StreamRenderer& r, std::string_view piece, bool fin = false) {
  r.push(piece);
  return all(r.drain(fin));
}

TEST(Stream, NothingWithoutCompleteBlock) {
  auto r = make();
  EXPECT_EQ(feed(r, "Hello"), "");
  EXPECT_EQ(r.pending(), "Hello");
  EXPECT_EQ(feed(r, " world\n"), "");
  EXPECT_EQ(r.pending(), "Hello world\n");
}

TEST(Stream, ParagraphCommittedAtEmptyLine) {
  auto r = make();
  EXPECT_EQ(feed(r, "First para\n\nSecond"), "T:First para\n\n");
  EXPECT_EQ(r.pending(), "Second");
}

TEST(Stream, LeadingBlankLinesDropped) {
  auto r = make();
  EXPECT_EQ(feed(r, "\n  \n\t\nx"), "");
  EXPECT_EQ(r.pending(), "x");
}

TEST(Stream, UnfinishedBlankLineWaitsBecauseItMayBecomeIndentation) {
  auto r = make();
  feed(r, "\n  ");
  EXPECT_EQ(r.pending(), "  ");
  // The two spaces were the start of an indented code line, which goes on over blank lines
  // until a line indented less than four columns arrives.
  EXPECT_EQ(feed(r, "  code\n\n"), "");
  EXPECT_NE(feed(r, "next\n").find("│ code"), std::string::npos);
}

TEST(Stream, FenceWaitsForClosingFence) {
  auto r = make(20);
  EXPECT_EQ(feed(r, "```\ncode\n\nmore\n"), "");
  std::string out = feed(r, "```\n");
  EXPECT_EQ(out, "T:╭──────────────────╮\n│ code             │\n│                  │\n│ more             │\n"
                 "╰──────────────────╯\n\n");
  EXPECT_EQ(r.pending(), "");
}

TEST(Stream, ParagraphCommittedAtFenceLine) {
  auto r = make();
  EXPECT_EQ(feed(r, "Intro\n```\n"), "T:Intro\n\n");
  EXPECT_EQ(r.pending(), "```\n");
}

TEST(Stream, MermaidIsDiagram) {
  auto r = make();
  EXPECT_EQ(feed(r, "````MerMaid\ngraph TD\n```\nA-->B\n````\n"), "D:graph TD");
  auto r2 = make();
  EXPECT_EQ(feed(r2, "```mermaid\na\nb\n```\n"), "D:a\nb");
}

TEST(Stream, DetailsHeldUntilClosed) {
  auto r = make();
  EXPECT_EQ(feed(r, "<details>\n<summary>S</summary>\n\nbody\n\n"), "");
  EXPECT_EQ(feed(r, "</DETAILS>\nnext"), "T:▸ S\n  body\n\n");
  EXPECT_EQ(r.pending(), "next");
}

TEST(Stream, DefinitionsCarryToLaterChunks) {
  auto r = make();
  EXPECT_EQ(feed(r, "[x]: http://x\n\n"), "");
  EXPECT_EQ(feed(r, "see [x]\n\n"), "T:see x (http://x)\n\n");
  EXPECT_EQ(feed(r, "[x]: http://y\n\n[x]\n\n"), "T:x (http://y)\n\n");
}

TEST(Stream, ImageBlocksAreOwnChunks) {
  auto r = make();
  std::string out = feed(r, "before\n\n![pic](p.png)\n\n<p align=\"center\">[![i](q.png)](http://h)</p>\n\nafter\n\n");
  EXPECT_EQ(out,
            "T:before\n\n"
            "I:p.png|pic|▣ pic (p.png)\n"
            "I:q.png|i|" + std::string(23, ' ') + "▣ i (http://h)\n"
            "T:after\n\n");
}

TEST(Stream, FinalDrainCommitsEverything) {
  auto r = make(20);
  EXPECT_EQ(feed(r, "```\nopen"), "");
  std::string out = all(r.drain(true));
  EXPECT_NE(out.find("open"), std::string::npos);
  EXPECT_EQ(r.pending(), "");
  auto r2 = make();
  feed(r2, "<div>\nnever closed\n");
  EXPECT_EQ(all(r2.drain(true)), "T:never closed\n\n");
  EXPECT_TRUE(r2.pending().empty());
}

TEST(Stream, ClearPendingStartsOver) {
  auto r = make();
  feed(r, "```\nx\n");
  r.clear_pending();
  EXPECT_EQ(feed(r, "y\n\n"), "T:y\n\n");
}

const char* kReply =
    "---\nfront: matter\n---\n# Heading\n\nSome *text* with **bold** and a [link][ref].\n"
    "Second line of the paragraph.\n\n[ref]: http://example.org \"T\"\n\n"
    "> [!WARNING]\n> careful\n> still careful\n\n"
    "| a | b |\n|---|--:|\n| 1 | 2 |\n| 3 | 4 |\n\n"
    "- one\n- two\n  - nested\n\n1. first\n2. second\n\n"
    "```python\ndef f():\n\n    return 1\n```\n"
    "After the fence\n```mermaid\ngraph\n```\n\n"
    "<details open>\n<summary>Sum</summary>\n\nInside\n\n</details>\n\n"
    "![img](x.png)\n\nText with footnote[^1].\n\n[^1]: The note.\n\n"
    "$$\nE = mc^2\n$$\n\n<!-- comment\nspanning -->\n\nlast line without newline";

TEST(Stream, PiecewiseEqualsWhole) {
  for (bool colour : {false, true}) {
    auto whole = make(50, colour);
    whole.push(kReply);
    std::string expect = all(whole.drain(true));
    ASSERT_FALSE(expect.empty());
    for (size_t step : {1, 2, 3, 7, 20, 64}) {
      auto r = make(50, colour);
      std::string got;
      std::string_view text(kReply);
      for (size_t i = 0; i < text.size(); i += step) got += feed(r, text.substr(i, step));
      got += all(r.drain(true));
      EXPECT_EQ(got, expect) << "step " << step << " colour " << colour;
    }
  }
}

// Every reply of the corpus, fed whole, byte by byte, in 3-byte pieces and in random pieces,
// gives the text that the whole reply rendered at once gives (the chunks end in one more empty
// line than the whole rendering).
TEST(Stream, ReplyCorpusStreamsAsItRendersWhole) {
  std::mt19937 rng(20240611);
  for (bool colour : {false, true}) {
    md::render::Style st;
    st.color = colour;
    for (const auto& reply : md_corpus::replies()) {
      std::string whole = md::render::render(md::parse::parse(reply.text), st, 38) + "\n";
      std::vector<std::vector<size_t>> plans = {{reply.text.size()}, {1}, {3}, {}};
      for (int i = 0; i < 64; ++i) plans.back().push_back(1 + rng() % 12);
      for (const auto& plan : plans) {
        StreamRenderer r({}, 38, st);
        std::string got;
        size_t at = 0;
        for (size_t k = 0; at < reply.text.size(); ++k) {
          size_t n = plan[k % plan.size()];
          got += all(r.drain(false));
          r.push(std::string_view(reply.text).substr(at, n));
          at += n;
        }
        got += all(r.drain(false));
        got += all(r.drain(true));
        // The chunk markers of `all` are not part of the screen.
        for (size_t p = 0; (p = got.find("T:")) != std::string::npos;) got.erase(p, 2);
        EXPECT_EQ(got, whole) << reply.name << " colour " << colour << " first piece " << plan[0];
      }
    }
  }
}

// Front matter goes only at the very start of the reply: later "---" lines are rules, and a
// reply that opens with "---" waits until the closing "---" (or the end) decides.
TEST(Stream, FrontMatterOnlyAtTheStart) {
  auto r = make();
  EXPECT_EQ(feed(r, "--"), "");
  EXPECT_EQ(feed(r, "-\ntitle: x\n"), "");
  EXPECT_EQ(feed(r, "---\nBody\n\n"), "T:Body\n\n");
  std::string rule = feed(r, "---\n| a |\n|---|\n| 1 |\n\n");
  EXPECT_NE(rule.find("──"), std::string::npos) << rule;
  EXPECT_NE(rule.find("a"), std::string::npos) << rule;
  auto opens_with_rule = make();
  EXPECT_EQ(feed(opens_with_rule, "---\nNo closing here\n\nmore\n\n"), "");
  EXPECT_NE(all(opens_with_rule.drain(true)).find("No closing here"), std::string::npos);
}

// A list is not cut at a fence or blank line inside an item; it ends only at a line left of
// the item's content.
TEST(Stream, ListWaitsForALineLeftOfItsItems) {
  auto r = make();
  EXPECT_EQ(feed(r, "1. step\n   ```\n   code\n\n   ```\n2. next\n\n   more\n\n"), "");
  std::string out = feed(r, "after\n");
  EXPECT_NE(out.find("1."), std::string::npos);
  EXPECT_NE(out.find("│ code"), std::string::npos);
  EXPECT_NE(out.find("more"), std::string::npos);
  EXPECT_EQ(r.pending(), "after\n");
}

// A long open block (one paragraph with no empty line) fed in small pieces: each drain looks
// only at the new text, so the total work stays linear.
TEST(Stream, LongOpenBlockIsLinear) {
  std::string line = "word word word word word word word word word word word word word\n";
  std::string reply;
  while (reply.size() < (2u << 20)) reply += line;
  auto r = make();
  auto t0 = std::chrono::steady_clock::now();
  std::string_view text(reply);
  size_t chunks = 0;
  for (size_t i = 0; i < text.size(); i += 20) {
    r.push(text.substr(i, 20));
    chunks += r.drain(false).size();
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(chunks, 0u);
  EXPECT_EQ(r.pending().size(), reply.size());
  EXPECT_LT(secs, 2.0);  // quadratic re-scanning takes minutes here
  auto fence = make();
  std::string code = "```\n" + reply;
  t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < code.size(); i += 20) {
    fence.push(std::string_view(code).substr(i, 20));
    fence.drain(false);
  }
  secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(secs, 2.0);
}

}  // namespace
