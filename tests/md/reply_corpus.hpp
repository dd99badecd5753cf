// Model-like replies whose streamed rendering must show what the whole reply shows: rules
// next to tables and sentences with "---", front matter, fences inside list items, nested
// lists, quotes with code, tables, long and wide lines, CJK and emoji. Shared by the in-process
// stream tests and the terminal replay of the live region.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace md_corpus {

// Supplies named sample replies as plain data. Each text is a whole reply, and the samples collect
// places where a line changes meaning because of what comes later or before, which is hard to get
// right while text is still arriving. A consumer goes through the list, feeds a text to the
// renderer in pieces and compares the result with rendering it at once. The name serves to tell
// which sample differed.
struct Reply {
  const char* name;
  // The whole reply with its final newline; line breaks are written out, as adjacent literals join
  // without one.
  std::string text;
};

inline const std::vector<Reply>& replies() {
  // Built on the first call and kept until the program ends, so the returned reference and the
  // names stay valid. Because the function is inline, all source files that include it share one
  // list.
  static const std::vector<Reply> r = {
      {"rule_before_table",
       "Here is the summary.\n\n---\n| Name | Value |\n|------|------:|\n| alpha | 1 |\n| beta | 22 |\n\n"
       "That is all.\n"},
      {"dashes_in_sentences",
       "First point --- with an aside.\n\nThe range 1---3 holds; also a---b and c --- d.\n\n---\n\n"
       "After the rule --- the end.\n"},
      {"front_matter_at_start",
       "---\ntitle: Notes\ntags: [a, b]\n---\n# Notes\n\nBody text --- with dashes.\n\n---\n\nTail.\n"},
      {"rule_first_without_front_matter", "---\nA reply that opens with a rule.\n\nAnd goes on.\n"},
      {"fences_in_list_items",
       "Steps:\n\n1. Install the tools:\n   ```bash\n   sudo apt install make\n\n   make build\n   ```\n"
       "2. Run the tests:\n   ```\n   ctest\n   ```\n3. Done.\n\nAfter the list.\n"},
      {"bullet_item_with_fence_and_text",
       "- first\n  ```python\n  def f():\n      return 1\n  ```\n  and some words after the code\n"
       "- second\n\n  a second paragraph of the second item\n- third\n"},
      {"nested_lists",
       "- top one\n  - nested a\n    - deeper x\n    - deeper y\n  - nested b\n\n  more of top one\n"
       "- top two\n  1. ordered inside\n  2. and another\n\nText.\n"},
      {"quote_with_code",
       "> Note the call:\n> ```js\n> let x = 1;\n>\n> x++;\n> ```\n> and then return.\n\nafter the quote\n"},
      {"quote_with_lazy_fence", "> quoted start\n```\nlazy line\n```\n\nnext paragraph\n"},
      {"alert", "> [!WARNING]\n> Mind the gap.\n> Really.\n\nDone.\n"},
      {"table_then_text", "| a | b |\n|---|---|\n| 1 | 2 |\ntext right after the table\n\nEnd.\n"},
      {"wide_table",
       "| Command | What it does |\n|:--|:--|\n| `make build JOBS=8` | builds everything with eight jobs |\n"
       "| `ctest -j12 --timeout 300` | runs the whole suite |\n\nok\n"},
      {"long_lines",
       "This paragraph is long enough to wrap across several rows of a narrow terminal, so the live "
       "region repaints more than one row while it grows.\n\n"
       "```\nan-unbroken-code-line-that-is-much-wider-than-forty-columns-of-terminal\n```\n\n"
       "Averyveryverylongwordwithoutanyspacethatcannotbreakanywhereatalltoday ok.\n"},
      {"table_wider_than_the_terminal",
       "Counts:\n\n| a | b | c | d | e | f | g | h | i | j | k | l | m | n |\n"
       "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
       "| 1 | 2 | 3 | 4 | 5 | 6 | 7 | 8 | 9 | 10 | 11 | 12 | 13 | 14 |\n| x | y | z | 😀 | 中 | f | g | h | i | j | k | l | m | n |\n\nok\n"},
      {"list_deeper_than_the_terminal",
       "- - - - - - - - - - - - - - - - - - - - - - deep list item with words\n  more for the top item\n\nend\n"},
      {"cjk_and_emoji",
       "中文字符测试，这是一段很长的中文句子，用来测试宽字符在窄终端里的换行情况。😀 表情 😀\n\n"
       "| 名前 | 値 |\n|---|---|\n| 東京 | 🍣 寿司 |\n| 大阪 | 🐙 |\n\n- 項目一 😀\n- 項目二 🎉\n\nCafé naïve e\u0301 done.\n"},
      {"indented_code_with_blank", "Para:\n\n    code one\n\n    code two\nafter the code\n"},
      {"display_math_with_blank", "$$\na = b\n\nc = d\n$$\nnext\n"},
      {"setext_and_paragraph", "Title\n=====\nbody line\nSub\n---\n\nend\n"},
      {"definitions_and_footnote",
       "[d]: https://example.org \"Docs\"\n[^n]: The note,\n  over two lines.\n\nSee [the docs][d] and a note[^n].\n\n"
       "- item\n[e]: https://example.net\n- item two with [e]\n\nEnd.\n"},
      {"list_ends_at_less_indented_line", "- a\nb\n1. one\n- two\n\n2) x\n3) y\n"},
      {"details_element",
       "<details>\n<summary>More</summary>\n\nHidden *text*.\n\n</details>\n\nafter\n"},
      {"crlf_reply", "Line one\r\n\r\n- item\r\n- item two\r\n\r\n| a |\r\n|---|\r\n| 1 |\r\n"},
      {"heading_and_rule_runs", "# One\n## Two\n***\n- - -\ntext\n___\n"},
  };
  return r;
}

}  // namespace md_corpus
