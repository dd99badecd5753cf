/*
 * Turns the raw answers of several search services into lists of hits, and builds one JSON request
 * body. The page readers cut a page into blocks with RE2, pull fields out of each block as views
 * into the page, and copy them into strings only while cleaning them. The JSON readers look
 * members up through pointers into the parsed document, with absent members and wrong types
 * leading to a skipped element or an empty field. For the library answers, a library is picked by
 * words shared with the query, and a separate reader splits a documentation answer into sections.
 */
#include "browser/search_parsers.hpp"

#include <re2/re2.h>

#include <array>
#include <functional>
#include <set>

#include "browser/text.hpp"
#include "core/unicode.hpp"

namespace browser {

namespace {

using Json = core::json::Json;
using Piece = re2::StringPiece;

// Calls `fn` with the groups (0 = whole match) of every non-overlapping match in `text`, left
// to right. `groups` counts the capture groups wanted besides the whole match.
void for_each_match(const RE2& re, std::string_view text, int groups,
                    const std::function<void(const std::vector<Piece>&)>& fn) {
  // The same vector is refilled for each match, so a callback must use or copy the pieces before
  // it returns. The bytes they point to belong to `text`.
  std::vector<Piece> m(static_cast<size_t>(groups) + 1);
  // The whole text is passed with a moving start, not a shortened view, so that ^ and \b still see
  // the character before `pos`.
  const Piece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() &&
         re.Match(whole, pos, text.size(), RE2::UNANCHORED, m.data(), static_cast<int>(m.size()))) {
    fn(m);
    size_t end = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // After an empty match the search moves one byte on, since it would otherwise find the same
    // empty match for ever. An empty match at the end of a 5-byte text sets `pos` to 6, which ends
    // the loop.
    pos = m[0].empty() ? end + 1 : end;
  }
}

// Group `g` of the first match in `text`, or nothing.
std::optional<std::string_view> first_group(const RE2& re, std::string_view text, int g) {
  std::vector<Piece> m(static_cast<size_t>(g) + 1);
  if (!re.Match(Piece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m.data(), g + 1)) return std::nullopt;
  // A group that took no part in the match comes back as an empty view; nothing is returned only
  // when the whole expression fails to match.
  return std::string_view(m[static_cast<size_t>(g)].data(), m[static_cast<size_t>(g)].size());
}

std::string_view view(const Piece& p) { return {p.data(), p.size()}; }

// Tags removed, entities decoded (twice: once inside strip_tags), white space collapsed.
std::string clean(std::string_view s) { return collapse(unescape(strip_tags(s))); }

// The substr is cut at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The comparison is case-sensitive and looks at the scheme only; what follows it is not checked.
bool is_http_address(std::string_view s) { return starts_with(s, "http://") || starts_with(s, "https://"); }

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

// URL-safe Base64 with padding; the padding must be right and the unused trailing bits zero.
std::optional<std::string> decode_base64_url(std::string_view s) {
  // Empty input passes this test, skips the loop and decodes to an empty string.
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    size_t pad = 0;
    // Padding is accepted only in the last group of four. An "=" elsewhere reaches value(), which
    // answers -1, and the whole input is refused.
    if (last) pad = s[i + 3] == '=' ? (s[i + 2] == '=' ? 2 : 1) : 0;
    uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = 0;
      if (k >= 4 - pad) {
        if (s[i + k] != '=') return std::nullopt;
      } else {
        v = value(s[i + k]);
        if (v < 0) return std::nullopt;
      }
      acc = (acc << 6) | static_cast<uint32_t>(v);
    }
    // With two pad characters just the top 8 of the 24 bits carry data. "YQ==" gives 0x610000 and
    // decodes to "a", while "YR==" gives 0x611000 and is refused.
    if (pad == 2 && (acc & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (acc & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((acc >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((acc >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(acc & 0xFF);
  }
  return out;
}

// The target of a Bing click-tracking link ("…u=a1<base64>&…"), when it is an http(s) address.
std::optional<std::string> redirect_target(std::string_view link) {
  auto at = link.find("u=a1");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = link.substr(at + 4);
  // Stopping at "&" works for a raw link and for one still written with "&amp;", as both begin
  // with that character. Without an "&" the rest of the link is taken.
  std::string encoded(rest.substr(0, rest.find('&')));
  if (encoded.empty()) return std::nullopt;
  while (encoded.size() % 4 != 0) encoded += '=';
  // The loop above restores padding that the link leaves out. A length of 4n+1 gets three "=" and
  // is refused here, because no byte sequence encodes to that length.
  auto bytes = decode_base64_url(encoded);
  if (!bytes || !core::text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string address = trimmed(*bytes);
  if (!is_http_address(address)) return std::nullopt;
  return address;
}

// The address from a result's cite line: breadcrumb separators become spaces, the first word
// is kept, and a bare host gets "https://".
std::optional<std::string> cite_address(std::string_view cite) {
  // Decoding comes first so that tags written as entities are stripped too.
  std::string text = collapse(strip_tags(unescape(cite)));
  std::string spaced;
  for (size_t at = 0;;) {
    size_t hit = text.find("\u203A", at);
    spaced.append(text, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    spaced += ' ';
    at = hit + 3;
  }
  // A separator at the very start has become a space, which must go or the first word would be
  // empty.
  std::string_view rest = core::text::trim(spaced);
  std::string word;
  for (size_t i = 0; i < rest.size();) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(rest, i);
    if (core::text::is_white_space(cp)) break;
    word.append(rest.substr(start, i - start));
  }
  if (word.empty()) return std::nullopt;
  return starts_with(word, "http") ? word : "https://" + word;
}

// A member by name; with repeated names the last one, as a plain JSON reader keeps it.
const Json* member(const Json& obj, std::string_view key) {
  // Answering null for a non-object lets callers look up members of array elements without
  // checking their type first. The pointer found refers into `obj`, which must outlive it.
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (it.key() == key) found = &it.value();
  return found;
}

std::string string_or_empty(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The views point into `s`. There is at least one line even for empty input, and a text ending in
// a newline yields a final empty line.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t nl = s.find('\n', at);
    out.push_back(s.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) return out;
    at = nl + 1;
  }
}

}  // namespace

std::optional<std::vector<SearchResult>> parse_bing_rss(std::string_view page) {
  // The lazy ".*?" ends an item at its first closing tag, and the "s" flag lets it run across line
  // breaks. Being static, the expressions are compiled once, on first use.
  static const RE2 item("(?is)<item\\b.*?</item>");
  static const RE2 title("(?is)<title\\b[^>]*>(.*?)</title>");
  static const RE2 link("(?is)<link\\b[^>]*>(.*?)</link>");
  static const RE2 description("(?is)<description\\b[^>]*>(.*?)</description>");
  std::vector<SearchResult> hits;
  for_each_match(item, page, 0, [&](const std::vector<Piece>& m) {
    std::string_view text = view(m[0]);
    auto l = first_group(link, text, 1);
    if (!l) return;
    // The address is cleaned before it is tested, because entities in it are still encoded and
    // white space may surround it.
    std::string url = clean(*l);
    if (!is_http_address(url)) return;
    auto t = first_group(title, text, 1);
    auto d = first_group(description, text, 1);
    // A missing title or description leaves that field empty; only the address is required.
    hits.push_back({t ? clean(*t) : std::string(), std::move(url), d ? clean(*d) : std::string()});
  });
  if (hits.empty()) return std::nullopt;
  return hits;
}

std::optional<std::vector<SearchResult>> parse_bing_html(std::string_view page) {
  static const RE2 block("(?is)<li class=\"b_algo\".*?</li>");
  static const RE2 heading("(?is)<h2\\b[^>]*>.*?<a\\b[^>]*href=\"([^\"]+)\"[^>]*>(.*?)</a>");
  static const RE2 paragraph("(?is)<p\\b[^>]*>(.*?)</p>");
  static const RE2 cite("(?is)<cite\\b[^>]*>(.*?)</cite>");
  std::vector<SearchResult> hits;
  for_each_match(block, page, 0, [&](const std::vector<Piece>& m) {
    std::string_view text = view(m[0]);
    std::array<Piece, 3> h;
    // Matched directly instead of through first_group because the address and the title must come
    // from the same link.
    if (!heading.Match(Piece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, h.data(), 3)) return;
    std::optional<std::string> url = redirect_target(view(h[1]));
    if (!url) {
      auto c = first_group(cite, text, 1);
      if (!c) return;
      url = cite_address(*c);
      if (!url) return;
    }
    // Both sources can yield a bare scheme with no host, which is no usable address.
    if (url->empty() || *url == "https://") return;
    std::string title_text = clean(view(h[2]));
    auto p = first_group(paragraph, text, 1);
    std::string snippet = p ? clean(*p) : std::string();
    // Either a title or a snippet is enough to keep the hit.
    if (title_text.empty() && snippet.empty()) return;
    hits.push_back({std::move(title_text), std::move(*url), std::move(snippet)});
  });
  if (hits.empty()) return std::nullopt;
  return hits;
}

std::optional<std::vector<SearchResult>> parse_ddg_lite(std::string_view page, std::string_view own_domain) {
  // These markers are looked for first, so a page containing either one gives nothing even if it
  // also holds links.
  if (page.find("anomaly-modal") != std::string_view::npos || page.find("challenge-form") != std::string_view::npos)
    return std::nullopt;
  static const RE2 link("(?is)<a\\b[^>]*rel=\"nofollow\"[^>]*href=\"(https?://[^\"]+)\"[^>]*>(.*?)</a>");
  static const RE2 snippet("(?is)result-snippet[^>]*>(.*?)</td>");
  std::vector<SearchResult> hits;
  for_each_match(link, page, 2, [&](const std::vector<Piece>& m) {
    std::string url = trimmed(view(m[1]));
    // The test for an empty domain is needed because find("") succeeds at position 0 and would
    // drop each link.
    if (!own_domain.empty() && url.find(own_domain) != std::string::npos) return;
    std::string title = clean(view(m[2]));
    if (title.empty()) return;
    hits.push_back({std::move(title), std::move(url), {}});
  });
  if (hits.empty()) return std::nullopt;
  size_t n = 0;
  for_each_match(snippet, page, 1, [&](const std::vector<Piece>& m) {
    // Pairing counts kept hits: the first snippet goes to hits[0], the second to hits[1]. With
    // three hits and two snippets the third stays empty, and surplus snippets are ignored.
    if (n < hits.size()) hits[n].snippet = clean(view(m[1]));
    ++n;
  });
  return hits;
}

std::optional<std::vector<SearchResult>> parse_tavily(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc.ok()) return std::nullopt;
  const Json* results = member(*doc, "results");
  if (!results || !results->is_array()) return std::nullopt;
  std::vector<SearchResult> hits;
  for (const Json& e : *results) {
    // An element that is not an object, or whose address is not a string, ends up with an empty
    // address here and is skipped without failing the whole answer.
    std::string url = string_or_empty(member(e, "url"));
    if (url.empty()) continue;
    hits.push_back({string_or_empty(member(e, "title")), std::move(url), string_or_empty(member(e, "content"))});
  }
  if (hits.empty()) return std::nullopt;
  return hits;
}

std::optional<ParallelResult> read_parallel_result(const Json& v) {
  ParallelResult r;
  auto read_text = [](const Json& x, std::string& out) {
    if (!x.is_string()) return false;
    out = x.get<std::string>();
    return true;
  };
  // Texts are appended as they are read, so a failure can leave a partly filled list; callers
  // below then discard the whole result.
  auto read_texts = [](const Json& x, std::vector<std::string>& out) {
    if (!x.is_array()) return false;
    for (const Json& e : x) {
      if (!e.is_string()) return false;
      out.push_back(e.get<std::string>());
    }
    return true;
  };
  if (v.is_array()) {
    // Shorter arrays are accepted and leave the remaining fields empty. An empty array is
    // therefore readable, but parse_parallel drops it for its empty address.
    if (v.size() > 3) return std::nullopt;
    if (v.size() > 0 && !read_text(v[0], r.title)) return std::nullopt;
    if (v.size() > 1 && !read_text(v[1], r.url)) return std::nullopt;
    if (v.size() > 2 && !read_texts(v[2], r.excerpts)) return std::nullopt;
    return r;
  }
  if (!v.is_object()) return std::nullopt;
  std::set<std::string> seen;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    bool known = key == "title" || key == "url" || key == "excerpts";
    if (!known) continue;
    // This can only trigger if the parser kept repeated names, so the value should come from
    // parse_strict.
    if (!seen.insert(key).second) return std::nullopt;
    bool ok = key == "title" ? read_text(it.value(), r.title)
              : key == "url" ? read_text(it.value(), r.url)
                             : read_texts(it.value(), r.excerpts);
    if (!ok) return std::nullopt;
  }
  return r;
}

Json parallel_payload(std::string_view query) {
  Json arguments = Json::object();
  arguments["objective"] = std::string(query);
  // The query is sent twice, as the objective and as the single entry of the query list.
  arguments["search_queries"] = Json::array({std::string(query)});
  Json params = Json::object();
  params["name"] = "web_search";
  params["arguments"] = std::move(arguments);
  Json body = Json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = 1;
  body["method"] = "tools/call";
  body["params"] = std::move(params);
  return body;
}

std::optional<std::vector<SearchResult>> parse_parallel(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc.ok()) return std::nullopt;
  const Json* result = member(*doc, "result");
  const Json* content = result ? member(*result, "content") : nullptr;
  if (!content || !content->is_array()) return std::nullopt;
  // Points into `doc`. The first string found is final: if it does not parse, later items are not
  // tried.
  const Json* text = nullptr;
  for (const Json& item : *content) {
    const Json* t = member(item, "text");
    if (t && t->is_string()) {
      text = t;
      break;
    }
  }
  if (!text) return std::nullopt;
  // Read keeping repeated member names, so that an element that names a field twice is refused.
  auto inner = core::json::parse_strict(text->get_ref<const std::string&>());
  if (!inner.ok()) return std::nullopt;
  const Json* results = member(*inner, "results");
  if (!results || !results->is_array()) return std::nullopt;
  std::vector<SearchResult> hits;
  for (const Json& e : *results) {
    auto r = read_parallel_result(e);
    if (!r || r->url.empty()) continue;
    std::string snippet;
    // Excerpts are joined by single spaces, so "a" and "b" give "a b"; no excerpts give an empty
    // snippet.
    for (size_t i = 0; i < r->excerpts.size(); ++i) snippet += (i ? " " : "") + r->excerpts[i];
    hits.push_back({std::move(r->title), std::move(r->url), std::move(snippet)});
  }
  if (hits.empty()) return std::nullopt;
  return hits;
}

std::unordered_set<std::string> significant_tokens(std::string_view text) {
  const std::string lower = core::text::to_lower(text);
  std::unordered_set<std::string> tokens;
  std::string run;
  auto flush = [&] {
    // The length counts bytes, not characters: "Next.js docs" gives "next" and "docs" but loses
    // "js", while two Chinese characters of three bytes each are kept.
    if (run.size() >= 4) tokens.insert(run);
    run.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(lower, i);
    if (core::text::is_alphanumeric(cp))
      run.append(lower, start, i - start);
    else
      flush();
  }
  // A run that reaches the end of the text has no separator after it, so it is stored here.
  flush();
  return tokens;
}

std::optional<Context7Library> parse_context7_libraries(std::string_view answer, std::string_view query) {
  const auto q = significant_tokens(query);
  // Without tokens no library could match, so the answer need not be read.
  if (q.empty()) return std::nullopt;
  static const RE2 title_line("(?im)^-\\s*Title:\\s*(.+?)\\s*$");
  static const RE2 id_line("(?im)^-\\s*Context7-compatible library ID:\\s*(.+?)\\s*$");
  static const RE2 count_line("(?im)^-\\s*Code Snippets:\\s*(\\d+)");
  std::vector<size_t> starts;
  for_each_match(title_line, answer, 0,
                 [&](const std::vector<Piece>& m) { starts.push_back(static_cast<size_t>(m[0].data() - answer.data())); });
  for (size_t b = 0; b < starts.size(); ++b) {
    // A block runs from one title line to the next, so an ID or count missing from one library is
    // not borrowed from its neighbour.
    size_t end = b + 1 < starts.size() ? starts[b + 1] : answer.size();
    std::string_view block = answer.substr(starts[b], end - starts[b]);
    std::string title = trimmed(first_group(title_line, block, 1).value_or(""));
    std::string id = trimmed(first_group(id_line, block, 1).value_or(""));
    auto count_text = first_group(count_line, block, 1);
    if (!count_text) continue;
    uint64_t count = 0;
    bool fits = true;
    for (char c : *count_text) {
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying: 18446744073709551615 still fits, while a last digit
      // of 6 lowers the limit to 1844674407370955160 and is refused. Only that library is then
      // skipped.
      if (count > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      count = count * 10 + digit;
    }
    if (!fits || id.empty() || count == 0) continue;
    // The space keeps the last word of the title from running into the first word of the ID.
    const auto b_tokens = significant_tokens(title + " " + id);
    // Walking the smaller set and probing the larger one gives the same answer with fewer lookups.
    const auto& small = q.size() <= b_tokens.size() ? q : b_tokens;
    const auto& large = q.size() <= b_tokens.size() ? b_tokens : q;
    for (const auto& t : small)
      if (large.count(t)) return Context7Library{std::move(title), std::move(id), count};
  }
  return std::nullopt;
}

std::optional<std::vector<SearchResult>> parse_context7_docs(std::string_view answer, std::string_view library_id,
                                                             std::string_view library_title) {
  static const RE2 no_match("(?is)no documentation.*matched this query");
  static const RE2 separator("(?m)^-{3,}\\s*$");
  static const RE2 heading("(?ms)^###\\s*(.+?)\\s*$");
  static const RE2 source("(?im)^Source:\\s*(https?://\\S+)");
  if (RE2::PartialMatch(Piece(answer.data(), answer.size()), no_match)) return std::nullopt;
  std::vector<std::string_view> pieces;
  size_t at = 0;
  for_each_match(separator, answer, 0, [&](const std::vector<Piece>& m) {
    size_t start = static_cast<size_t>(m[0].data() - answer.data());
    pieces.push_back(answer.substr(at, start - at));
    at = start + m[0].size();
  });
  // The text after the last separator is a section too; with no separator the whole answer is one
  // section.
  pieces.push_back(answer.substr(at));
  std::vector<SearchResult> hits;
  for (std::string_view raw : pieces) {
    std::string_view piece = core::text::trim(raw);
    if (piece.empty()) continue;
    auto src = first_group(source, piece, 1);
    std::string url = src ? trimmed(*src) : std::string(kContext7Site) + std::string(library_id);
    auto head = first_group(heading, piece, 1);
    std::string heading_text = head ? collapse(core::text::trim(*head)) : std::string();
    std::string body;
    for (std::string_view line : split_lines(piece)) {
      line = core::text::trim(line);
      // Heading and source lines are left out of the body, their contents being read separately
      // above.
      if (line.empty() || starts_with(line, "###") || starts_with(core::text::to_lower(line), "source:")) continue;
      if (!body.empty()) body += ' ';
      body.append(line);
    }
    // White space is collapsed before the cut so that runs of it do not use up the 400 characters.
    body = std::string(core::text::take_chars(collapse(body), 400));
    std::string title;
    if (!heading_text.empty())
      title = heading_text + " \u2014 " + std::string(library_title);
    else if (body.empty())
      continue;
    else
      title = std::string(library_title);
    // A section with only a heading is kept with an empty snippet; one with neither heading nor
    // body was skipped above.
    hits.push_back({std::move(title), std::move(url), std::move(body)});
    if (hits.size() == 6) break;
  }
  if (hits.empty()) return std::nullopt;
  return hits;
}

}  // namespace browser
