/*
 * Turns free-form reply text into typed results. Both parse functions first pull out one JSON
 * object with the same scanner, then read it leniently: an element of the wrong shape is skipped
 * and does not fail the reply. Where they differ is in a reply without JSON, which is an error for
 * memories but a list of absent decisions for merges.
 */
#include "memory_extract/parse.hpp"

#include "core/unicode.hpp"

namespace memory_extract {

core::Result<Json> extract_json_object(std::string_view text) {
  // Each opening brace is a candidate start. In `use {x} or {"a":1}` the span `{x}` balances but
  // does not parse, so the search moves on and returns the second span. A brace that never closes
  // is passed over in the same way.
  for (size_t start = text.find('{'); start != std::string_view::npos; start = text.find('{', start + 1)) {
    int depth = 1;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = start + 1; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        // The character after a backslash is consumed here, so an escaped quote does not end the
        // string and expose the braces behind it to counting.
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{') ++depth;
      else if (c == '}' && --depth == 0) {
        auto parsed = core::json::parse(text.substr(start, i - start + 1));
        if (parsed.ok()) return std::move(parsed).value();
        // Leaves only the inner scan; the outer loop resumes at the next brace after `start`,
        // which may lie inside the span that just failed.
        break;
      }
    }
  }
  return core::fail("no JSON in extractor response");
}

namespace {

bool known_kind(const std::string& k) {
  return k == "fact" || k == "task" || k == "decision" || k == "reference" || k == "preference";
}

}  // namespace

void flatten_leaf_facts(const Json& object, const std::string& prefix, std::vector<ExtractedMemory>& out) {
  if (!object.is_object()) return;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // Nested keys are joined with dots: `{"editor":{"theme":"dark"}}` yields the fact
    // "editor.theme: dark".
    std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    const Json& v = it.value();
    auto leaf = [&](const Json& s) {
      if (!s.is_string()) return;
      auto t = core::text::trim(s.get_ref<const std::string&>());
      if (!t.empty()) out.push_back({"fact", path + ": " + std::string(t)});
    };
    // Strings in an array share the array's path, one fact each. Objects and arrays inside an
    // array are ignored, as are numbers, booleans and nulls anywhere.
    if (v.is_string()) leaf(v);
    else if (v.is_array())
      for (const auto& e : v) leaf(e);
    else if (v.is_object())
      flatten_leaf_facts(v, path, out);
  }
}

core::Result<std::vector<ExtractedMemory>> parse_memories(std::string_view reply) {
  auto obj = extract_json_object(reply);
  if (!obj.ok()) return std::move(obj).error();
  const Json& o = obj.value();
  std::vector<ExtractedMemory> out;
  if (o.is_object() && o.contains("memories") && o["memories"].is_array()) {
    for (const auto& e : o["memories"]) {
      if (!e.is_object()) continue;
      // An absent or non-string kind falls back to "fact", whereas a string outside the known
      // kinds drops the entry below.
      std::string kind = e.contains("kind") && e["kind"].is_string() ? e["kind"].get<std::string>() : "fact";
      std::string body;
      if (e.contains("body") && e["body"].is_string()) body = std::string(core::text::trim(e["body"].get_ref<const std::string&>()));
      if (body.empty() || !known_kind(kind)) continue;
      out.push_back({std::move(kind), std::move(body)});
    }
    // An empty `memories` array also returns here, so a reply that proposes nothing is not mined
    // for leaf texts.
    return out;
  }
  flatten_leaf_facts(o, "", out);
  return out;
}

std::vector<std::optional<Decision>> parse_merge_batch(std::string_view reply, size_t n) {
  std::vector<std::optional<Decision>> out(n);
  auto obj = extract_json_object(reply);
  if (!obj.ok()) return out;
  const Json& o = obj.value();
  if (!o.is_object() || !o.contains("decisions") || !o["decisions"].is_array()) return out;
  for (const auto& e : o["decisions"]) {
    if (!e.is_object() || !e.contains("i")) continue;
    const Json& i = e["i"];
    // Whole numbers only: 1.0 is a float to the reader and does not count.
    if (!i.is_number_integer()) continue;
    uint64_t pos;
    // Unsigned values are read as such first, because one above the signed maximum would not fit
    // int64_t. Negative ones are rejected before the cast, which would turn -1 into a huge
    // position.
    if (i.is_number_unsigned()) pos = i.get<uint64_t>();
    else {
      int64_t s = i.get<int64_t>();
      if (s < 0) continue;
      pos = static_cast<uint64_t>(s);
    }
    if (pos >= n) continue;
    // An element with a valid position but a missing or unknown action counts as Store, which
    // differs from the absent value left for a position that is not named.
    Decision d = Decision::Store;
    if (e.contains("action") && e["action"].is_string()) {
      const auto& a = e["action"].get_ref<const std::string&>();
      if (a == "skip") d = Decision::Skip;
      else if (a == "merge" || a == "update") d = Decision::Merge;
    }
    // When two elements name the same position, the later one wins. With n = 2, a skip for 0 and a
    // merge for 5 give Skip and an absent value.
    out[pos] = d;
  }
  return out;
}

}  // namespace memory_extract
