/*
 * Checks that a model reply arriving in arbitrary pieces is turned into the text a user may see,
 * with code and tool-call markup hidden. The stream helper passes the pieces to feed and then
 * calls finish, which releases text still held back, while join checks and concatenates the
 * deltas. Other tests drive a parser by hand to see when text is held and when file writes are
 * reported. The last one checks the functions that measure how much of a tail may still be an
 * unfinished marker.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/unicode.hpp"

#include "agent/streaming/step_stream_parser.hpp"

namespace s = agent::streaming;

namespace {

// The checks here do not end the test, so the text is still returned and compared after a bad
// delta. The id must match the one given to new_with_text_id.
std::string join(const std::vector<s::TextDelta>& ds) {
  std::string out;
  for (const auto& d : ds) {
    EXPECT_EQ(d.kind, "text_delta");
    EXPECT_EQ(d.id, "text-1");
    EXPECT_FALSE(d.text.empty());
    out += d.text;
  }
  return out;
}

// Feeds `reply` in pieces of the given sizes (cycled) and returns the visible text.
std::string stream(const std::string& reply, const std::vector<size_t>& sizes) {
  auto p = s::StepStreamParser::new_with_text_id("text-1");
  std::string out;
  size_t i = 0, k = 0;
  // Sizes must be non-empty and above zero, or the modulo fails or the loop never ends. They count
  // bytes: a reply of 10 with sizes {4, 3} is cut into 4, 3 and 3, and a cut may fall inside a
  // UTF-8 character.
  while (i < reply.size()) {
    size_t n = std::min(sizes[k++ % sizes.size()], reply.size() - i);
    out += join(p.feed(std::string_view(reply).substr(i, n)));
    i += n;
  }
  // Without finish a reply such as "short" would come out empty, because it is still being held.
  return out + join(p.finish());
}

}  // namespace

TEST(StepStreamParser, VisibleTextOfWholeReplies) {
  struct Case {
    std::string reply, visible;
  };
  const Case cases[] = {
      {"I will list the files now.\n\n<code>\nprint(run_bash(\"ls\"))\n</code>", "I will list the files now."},
      {"short", "short"},
      {"Done.\n<code>final_answer(\"caf\\u00e9 \\ud83d\\ude00 a\\nb\")</code>", "Done.café 😀 a\\nb"},
      {"<code>final_answer(f\"{x} items\")</code>", "{x} items"},
      {"<code>final_answer(r\"raw\")</code>", ""},
      {"<code>final_answer(answer)</code>", ""},
      {"<code>final_answer(\"say \\\"hi\\\" now\")</code>", "say \\"},
      {"<code>final_answer('a')\nx=1\nfinal_answer('b')</code>", "ab"},
      {"Look <tool_call>{\"name\":\"x\"}</tool_call> after the call we continue writing text", "Look after the call we continue writing text"},
      {"Answer: final_answer {\"answer\": \"forty two\"}", "Answer:forty two"},
      {"see <tool partial text at the end", "see "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream(c.reply, {c.reply.size()}), c.visible) << c.reply;
  }
}

TEST(StepStreamParser, AnyChunkingGivesTheSameTextAndNeverSplitsCharacters) {
  const std::string replies[] = {
      "Thought: سلام دنیا، this is a longer narration with Persian text 😀 and more words before the code.\n<code>\nx = 1\nfinal_answer(\"پاسخ نهایی \\u00e9 done\")\n</code>",
      "Narration that mentions final_answer in passing and keeps going for a while, then ends.",
      "Prose <tool_call>{\"a\": 1}</tool_call> more prose after the tool call, long enough to flush the hold.",
      "We conclude. final_answer {\"answer\": \"a long JSON answer with } braces inside a string and more\"}",
  };
  // The fixed seed gives the same cuts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const auto& reply : replies) {
    std::string whole = stream(reply, {reply.size()});
    // One byte at a time cuts through every marker and every multi-byte character.
    EXPECT_EQ(stream(reply, {1}), whole) << reply;
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<size_t> sizes;
      for (int k = 0; k < 8; ++k) sizes.push_back(1 + rng() % 17);
      std::string got = stream(reply, sizes);
      EXPECT_EQ(got, whole) << reply;
      EXPECT_TRUE(core::text::is_valid_utf8(got));
    }
  }
}

TEST(StepStreamParser, HoldsBackWhatMayBeAMarker) {
  auto p = s::StepStreamParser::new_with_text_id("text-1");
  EXPECT_EQ(join(p.feed("Short narration here.")), "");  // at most 32 bytes: held
  EXPECT_EQ(join(p.feed(" <co")), "");
  // The marker is now complete, so the 21 held bytes are released without the space before it, and
  // print(1) stays hidden.
  std::string more = join(p.feed("de>print(1)"));
  EXPECT_EQ(more, "Short narration here.");
  EXPECT_EQ(join(p.finish()), "");
}

TEST(StepStreamParser, ReportsFileWritesOnce) {
  auto p = s::StepStreamParser::new_with_text_id("text-1");
  EXPECT_TRUE(p.take_new_file_writes().empty());
  (void)p.feed("Writing.\n<code>\nwrite_file(\"src/ma");
  // The call is known but its path is still open, so the write is reported with an empty path
  // rather than "src/ma". It is reported again once the path is closed.
  EXPECT_EQ(p.take_new_file_writes(), (std::vector<s::FileWrite>{{"write_file", ""}}));
  (void)p.feed("in.rs\", content)\n");
  EXPECT_EQ(p.take_new_file_writes(), (std::vector<s::FileWrite>{{"write_file", "src/main.rs"}}));
  (void)p.feed("fs(operation=\"append\", path='log.txt', content='x')");
  EXPECT_EQ(p.take_new_file_writes(), (std::vector<s::FileWrite>{{"fs", "log.txt"}}));
  EXPECT_TRUE(p.take_new_file_writes().empty());
  EXPECT_TRUE(p.finish().empty());  // code is never shown
}

TEST(StepStreamParser, TailLengths) {
  EXPECT_EQ(s::incomplete_marker_tail_len("text final_ans"), 9u);
  // The whole open JSON form is held: 12 bytes of name, a space and 13 bytes of the unclosed
  // object.
  EXPECT_EQ(s::incomplete_marker_tail_len("text final_answer {\"answer\": \"x"), 26u);
  // The brace inside the string does not close the object; the one after it does, so nothing is
  // left to hold.
  EXPECT_EQ(s::unfinished_marker_tail_len("final_answer {\"answer\": \"}\"}"), 0u);
  EXPECT_EQ(s::unfinished_marker_tail_len("x final_answer"), 12u);
  EXPECT_EQ(s::unfinished_marker_tail_len("x final_answer(\"a\""), 0u);
  EXPECT_EQ(s::incomplete_tool_tag_tail_len("abc <TOOL_CA"), 8u);
  EXPECT_EQ(s::incomplete_tool_tag_tail_len("abc <tool_call>"), 0u);
  // A blank line, or a tail that grows too long as in the next check, shows that this is no tag,
  // so ordinary text is not held forever.
  EXPECT_EQ(s::incomplete_tool_tag_tail_len("abc <tool\n\nmore"), 0u);
  EXPECT_EQ(s::incomplete_tool_tag_tail_len("abc <tool" + std::string(130, 'x')), 0u);
}
