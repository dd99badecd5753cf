/*
 * Checks the helpers that pull code, final answers and tool-call tags out of a model's reply text,
 * and those that repair code before it runs. Most tests feed a literal reply to one pure function
 * and compare the exact result, so whitespace left behind after a removal is part of the contract.
 * Malformed input, such as an unclosed tag or call, has its own cases beside the well-formed ones.
 * Two tests go further: one bounds the CPU time of a long scan, and one passes escaped text
 * through the executor's lexer to show that it reads back unchanged.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <time.h>

#include <chrono>

#include "agent/streaming/markers.hpp"
#include "core/unicode.hpp"
#include "executor/lexer.hpp"
#include "test_support.hpp"

namespace s = agent::streaming;

// Tagged blocks win over fences: the first reply gives "a = 1" and "print(a)", each trimmed and
// joined by a blank line, and its python fence is ignored. With no tags a fence is used, and
// failing that a reply that is itself code. Empty tags succeed with empty code, which is not the
// same as finding none.
TEST(Markers, ParseCodeBlobs) {
  struct Case {
    std::string reply;
    bool ok;
    std::string code;
  };
  const Case cases[] = {
      {"Thought: x\n<code>a = 1</code> and <code>\nprint(a)\n</code>\n```python\nb = 2\n```", true, "a = 1\n\nprint(a)"},
      {"<code></code>", true, ""},
      {"```py\nx = 3\n```", true, "x = 3"},
      {"print(1)", true, "print(1)"},
      {"print(1)\\n  ", true, "print(1)"},
      {"This is just prose that is not code at all!", false, ""},
  };
  for (const auto& c : cases) {
    auto r = s::parse_code_blobs(c.reply);
    // Has to be an ASSERT, because the branches below read either the value or the error of r and
    // only one of them exists.
    ASSERT_EQ(r.ok(), c.ok) << c.reply;
    if (c.ok) {
      EXPECT_EQ(*r, c.code) << c.reply;
    } else {
      EXPECT_EQ(r.error().message,
                "Your code snippet is invalid, because the pattern <code> was not found in it. Here is your code "
                "snippet:\n" + c.reply + "\nMake sure to include code with the correct pattern.");
    }
  }
}

TEST(Markers, TrailingLiteralEscapes) {
  EXPECT_EQ(s::strip_trailing_literal_escapes("x = 1\\n   "), "x = 1");
  EXPECT_EQ(s::strip_trailing_literal_escapes("x = 1\n  "), "x = 1");
  // The C++ literal is x followed by three backslashes, so lone backslashes at the end go too, not
  // just pairs such as \n.
  EXPECT_EQ(s::strip_trailing_literal_escapes("x\\\\\\"), "x");
  EXPECT_EQ(s::strip_trailing_literal_escapes("x\\t\\r \\n"), "x");
}

TEST(Markers, StripCodeBlock) {
  // The newlines around the removed blocks stay, which is why two remain after "Plan."; only the
  // outer ends are trimmed.
  EXPECT_EQ(s::strip_code_block("  Plan.\n<code>x=1</code>\n<tool_call>{}</tool_call> done "), "Plan.\n\n done");
  EXPECT_EQ(s::strip_code_block("A <code>unclosed"), "A <code>unclosed");
}

// The marker counts only when its argument is a complete literal or a JSON object with a string
// answer. An unclosed call, the number 42 or the bare name x leaves the text whole, and the search
// goes on to a later mention. An f prefix is dropped with its placeholders kept as text.
TEST(Markers, SplitFinalAnswerMarker) {
  struct Case {
    std::string text, before;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"Done. final_answer(\"line1\\nline2\")", "Done.", "line1\nline2"},
      {"x final_answer(f'{a} b')", "x", "{a} b"},
      {"x final_answer(\"open", "x final_answer(\"open", std::nullopt},
      {"So final_answer {\"answer\": \"42\"}", "So", "42"},
      {"a final_answer {\"answer\": 42} b final_answer {\"answer\": \"ok\"}", "a final_answer {\"answer\": 42} b", "ok"},
      {"a final_answer {\"answer\": \"x\"", "a final_answer {\"answer\": \"x\"", std::nullopt},
      {"I will call final_answer later.\nfinal_answer('yes')", "I will call final_answer later.", "yes"},
      {"final_answer(   '''multi\nline''')", "", "multi\nline"},
      {"no marker", "no marker", std::nullopt},
      {"final_answer( x )", "final_answer( x )", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = s::split_final_answer_marker(c.text);
    EXPECT_EQ(r.before, c.before) << c.text;
    EXPECT_EQ(r.answer, c.answer) << c.text;
  }
}

// CPU time of the calling thread: the work of the code under test, not the time the thread
// spent waiting for a core on a busy machine.
static std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(Markers, SplitStaysLinearOnRepeatedMentions) {
  std::string text;
  // Each mention is 24 bytes and opens an object that never closes, so 20000 of them make 480000
  // bytes in which a scan restarted at each mention would run to the end every time.
  for (int i = 0; i < 20000; ++i) text += "final_answer {\"answer\": ";
  auto start = thread_cpu_time();
  auto r = s::split_final_answer_marker(text);
  EXPECT_FALSE(r.answer);
  // A quadratic scan of these 480 KB takes seconds; a linear one a few milliseconds.
  EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(1) * testing_support::kTimeScale);
}

// A variable that shadows the final_answer function is renamed while the call keeps its name. Code
// without a call is left alone, and so are attributes after a dot and a call written with a space
// before the parenthesis. The last case shows that the rename works on text and also reaches
// inside string literals.
TEST(Markers, FixFinalAnswerCode) {
  EXPECT_EQ(s::fix_final_answer_code("final_answer = compute()\nfinal_answer(final_answer)"),
            "final_answer_variable = compute()\nfinal_answer(final_answer_variable)");
  EXPECT_EQ(s::fix_final_answer_code("x = final_answer"), "x = final_answer");
  EXPECT_EQ(s::fix_final_answer_code("obj.final_answer = 1\nfinal_answer (obj.final_answer)"),
            "obj.final_answer = 1\nfinal_answer (obj.final_answer)");
  EXPECT_EQ(s::fix_final_answer_code("final_answer(\"say final_answer\")"),
            "final_answer(\"say final_answer_variable\")");
}

TEST(Markers, EscapePyStringReadsBack) {
  for (std::string text : {std::string("say \"hi\"\\ now\nnext\tcol\rend"), std::string("plain 'single' سلام")}) {
    std::string literal = "\"" + s::escape_py_string(text) + "\"";
    // The lexer indexes code points, not bytes, so the UTF-8 literal is decoded first;
    // next_code_point moves i forward past each character.
    std::u32string chars;
    size_t i = 0;
    while (i < literal.size()) chars.push_back(core::text::next_code_point(literal, i));
    auto r = executor::read_string(chars, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->text, text);
  }
}

TEST(Markers, CleanNarrationAndTagPatterns) {
  EXPECT_EQ(s::clean_narration("before <tool_call>{\"a\":1}</tool_call> after"), "before  after");
  EXPECT_EQ(s::clean_narration("text <tool_call id=\"1\">open to the end"), "text ");
  EXPECT_EQ(s::clean_narration("stray </TOOL_CALL > tag"), "stray  tag");
  // An upper-case opener is not cut out with its contents, yet the upper-case closer is removed as
  // a stray tag. The opener pattern below does match upper case.
  EXPECT_EQ(s::clean_narration("<TOOL_CALL>x</TOOL_CALL>"), "<TOOL_CALL>x");
  EXPECT_TRUE(RE2::PartialMatch("<TOOL_CALL>", s::tool_call_opener_re()));
  EXPECT_TRUE(RE2::PartialMatch("<tool_call id=\"1\">", s::tool_call_opener_re()));
  EXPECT_FALSE(RE2::PartialMatch("<tool_calls>", s::tool_call_opener_re()));
  EXPECT_TRUE(RE2::PartialMatch("</tool_call >", s::tool_call_closer_re()));
}

// Both an announcement of intent and a tool name standing as a whole word are needed: "xrun_bashy"
// does not count as run_bash, and a report of what run_bash did has no intent.
TEST(Markers, ProseLooksLikeActionPlan) {
  EXPECT_TRUE(s::prose_looks_like_action_plan("I Will use run_bash to list files."));
  EXPECT_FALSE(s::prose_looks_like_action_plan("I will use xrun_bashy to list files."));
  EXPECT_FALSE(s::prose_looks_like_action_plan("run_bash listed the files."));
  EXPECT_TRUE(s::prose_looks_like_action_plan("Let me check memory first"));
  EXPECT_FALSE(s::prose_looks_like_action_plan(""));
}
