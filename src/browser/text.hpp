// Text helpers for fetched pages and search hits: HTML reduced to one line of words, tag
// stripping, the ten entity forms we decode, white-space collapsing and cutting to a number of
// characters. All pure functions over UTF-8 text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace browser {

// Drops script/style/head-like blocks and comments, breaks lines at block ends, replaces every
// other tag by a space, decodes entities and collapses white space: one line of words.
std::string html_to_text(std::string_view html);

// Every tag replaced by one space, then entities decoded; nothing collapsed or trimmed.
std::string strip_tags(std::string_view text);

// Decodes, in order: &amp; &lt; &gt; &quot; &#39; &#x27; &nbsp; &ndash; &mdash; &#47;
std::string unescape(std::string_view text);

// Words (split at runs of Unicode white space) joined by single spaces.
std::string collapse(std::string_view text);

// The text when it has at most `max_chars` characters, else its first `max_chars` characters
// followed by "…".
std::string truncate(std::string_view text, size_t max_chars);

}  // namespace browser
