/*
 * Turns the bridge's JSON capture into the indented text the model reads. render writes the
 * header, lets walk append the tree depth first into the same string, then adds the notices for a
 * short or cut capture. Fields that are missing or of the wrong type fall back to defaults, so an
 * odd capture gives poorer text and not an error.
 */
#include "browser_agent/adapter/snapshot_text.hpp"

#include "browser_agent/adapter/backend.hpp"

namespace browser_agent::adapter::snapshot_to_string {

using core::json::Json;

namespace {

std::string text_field(const Json& obj, const char* key, const char* fallback = "") {
  if (obj.is_object()) {
    auto it = obj.find(key);
    if (it != obj.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// The first `n` Unicode scalar values of UTF-8 `s`.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14, so 3;
    // 0xF0 >> 3 is 30, so 4. A stray byte counts as 1, which keeps the loop moving.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence broken off at the end can carry i past the size.
  return s.substr(0, std::min(i, s.size()));
}

}  // namespace

// Depth follows the capture's nesting, not the printed lines: a child of a node that prints
// nothing is still indented one tab further. Recursion goes as deep as the tree does.
void walk(const Json& node, size_t depth, std::string& out) {
  std::string indent(depth, '\t');
  std::string tag = text_field(node, "tag", "div");
  std::string text = trim(text_field(node, "text"));
  bool interactive = false;
  std::optional<uint64_t> index;
  if (node.is_object()) {
    if (auto it = node.find("isInteractive"); it != node.end() && it->is_boolean()) interactive = it->get<bool>();
    // A negative or fractional index counts as absent.
    if (auto it = node.find("index"); it != node.end() && it->is_number_unsigned()) index = it->get<uint64_t>();
  }
  if (interactive) {
    // An interactive node without an index prints nothing, not even its text, though its children
    // are still visited. With index 7 a line reads [7]<button role="button"> "Save".
    if (index) {
      out += indent + "[" + std::to_string(*index) + "]<" + tag + " role=" + js_quoted(text_field(node, "role")) +
             "> \"" + first_chars(text, 80) + "\"\n";
    }
  } else if (!text.empty()) {
    out += indent + tag + ": " + first_chars(text, 120) + "\n";
  }
  if (node.is_object()) {
    if (auto it = node.find("children"); it != node.end() && it->is_array()) {
      for (const auto& child : *it) walk(child, depth + 1, out);
    }
  }
}

std::string render(const Json& capture) {
  std::string out = "URL: " + text_field(capture, "url") + "\nTitle: " + text_field(capture, "title") + "\n";
  if (capture.is_object()) {
    if (auto it = capture.find("tree"); it != capture.end() && !it->is_null()) walk(*it, 0, out);
  }
  // Measures bytes of the whole text, header included: an address of 40 bytes with an empty title
  // already makes 52, so no notice appears even when no element was listed.
  if (trim(out).size() < 50) out += "(empty — page may still be loading; try snapshot again)";
  auto cut = capture.is_object() ? capture.find("truncated") : capture.end();
  if (capture.is_object() && cut != capture.end() && cut->is_boolean() && cut->get<bool>()) {
    // The model must know the list is partial, and how to reach the rest.
    uint64_t omitted = 0, limit = 0;
    // A missing or mistyped count is printed as 0.
    if (auto it = capture.find("omitted"); it != capture.end() && it->is_number_unsigned()) omitted = it->get<uint64_t>();
    if (auto it = capture.find("limit"); it != capture.end() && it->is_number_unsigned()) limit = it->get<uint64_t>();
    // The empty-page notice ends without a line break, so one is added to keep the cut notice on
    // its own line.
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[… snapshot cut at " + std::to_string(limit) + " elements; about " + std::to_string(omitted) +
           " more elements of the page are not listed — scroll (browser scroll) and snapshot again, or search with "
           "find_text / find_elements to reach them]\n";
  }
  return out;
}

}  // namespace browser_agent::adapter::snapshot_to_string
