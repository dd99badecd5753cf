// The small pure pieces of the chat endpoint: request defaults, the reasoning-effort
// normaliser, attachment parts and file context, and the session title rules.
#include <filesystem>

#include "api/chat/chat.hpp"
#include "core/unicode.hpp"

namespace api {

// Supplies the chat endpoint's fallback values and turns loosely shaped attachment JSON into
// stored parts, prompt text and image URLs. The attachment functions read their members through
// str_member, so a missing key and a value of the wrong type count alike as absent. No state is
// kept between calls, so their order does not matter.
std::string default_agent() { return "build"; }
std::string default_build() { return default_agent(); }
std::string default_guard() { return "allow"; }

// For example " High " becomes "high", while "none" gives nullopt, which send_message handles as
// if no effort had been requested.
std::optional<std::string> normalize_reasoning_effort(const std::optional<std::string>& effort) {
  if (!effort) return std::nullopt;
  std::string e = core::text::to_lower(core::text::trim(*effort));
  if (e == "off" || e == "low" || e == "medium" || e == "high" || e == "xhigh") return e;
  return std::nullopt;
}

std::string current_dir_text() {
  std::error_code ec;
  // The error_code overload reports a failure through ec instead of throwing.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return "";
  return core::text::repair_utf8(cwd.native());
}

bool is_default_title(std::string_view title) {
  return title.empty() || title == "New Session" || title == "New session" || title == "新建会话" ||
         title == "گفتگوی جدید" || title.starts_with("Session - ");
}

std::string truncate_title(std::string_view text, size_t limit) {
  // Collapse every run of white space (line breaks included) into one space.
  std::string joined;
  bool pending_space = false;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    // next_code_point moves i past the character, so the bytes from start to i are copied whole
    // and no UTF-8 sequence is split.
    char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_white_space(cp)) {
      // White space is only remembered here and written before the next visible character, so
      // leading and trailing runs leave nothing: "  a \n b " becomes "a b".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined.push_back(' ');
    pending_space = false;
    joined.append(text.substr(start, i - start));
  }
  if (core::text::char_count(joined) <= limit) return joined;
  // The dots count towards the limit: with 80, a text of 81 characters keeps 77 and gains three
  // dots.
  std::string out(core::text::take_chars(joined, limit >= 3 ? limit - 3 : 0));
  out += "...";
  return out;
}

namespace sessions {

namespace {

std::optional<std::string> str_member(const Json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The image URL of an attachment: "dataUrl" when that key exists at all, else "data_url".
std::optional<std::string> data_url_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  // A "dataUrl" that is present but not a string gives nothing, even if "data_url" holds a string.
  if (v.contains("dataUrl")) return str_member(v, "dataUrl");
  return str_member(v, "data_url");
}

}  // namespace

std::vector<Json> build_attachment_parts(const std::vector<Json>& attachments) {
  std::vector<Json> parts;
  parts.reserve(attachments.size());
  for (const Json& a : attachments) {
    std::string mime = str_member(a, "mime").value_or("");
    std::string kind;
    // A given kind wins over the MIME type, and any kind other than "image" ends as a file part.
    if (auto k = str_member(a, "kind")) {
      kind = *k;
    } else {
      kind = mime.size() >= 6 && mime.starts_with("image/") ? "image" : "file";
    }
    Json part = Json::object();
    if (kind == "image") {
      part["type"] = "image";
      part["name"] = str_member(a, "name").value_or("image");
      part["mime"] = mime;
      part["dataUrl"] = data_url_of(a).value_or("");
    } else {
      part["type"] = "file";
      part["name"] = str_member(a, "name").value_or("file");
      part["mime"] = mime;
      part["content"] = str_member(a, "content").value_or("");
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

std::string file_context(const std::vector<Json>& attachments) {
  std::string out;
  for (const Json& a : attachments) {
    auto content = str_member(a, "content");
    // Skipped entries add no header, and the separator depends on out, so the text never starts
    // with blank lines.
    if (!content || content->empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += "=== ATTACHED FILE: " + str_member(a, "name").value_or("attached_file") + " ===\n" + *content;
  }
  return out;
}

std::vector<std::string> attachment_images(const std::vector<Json>& attachments) {
  std::vector<std::string> urls;
  for (const Json& a : attachments) {
    if (str_member(a, "kind") != std::optional<std::string>("image")) continue;
    // Images without a URL are left out, so positions here need not match those in attachments.
    if (auto url = data_url_of(a)) urls.push_back(*url);
  }
  return urls;
}

}  // namespace sessions
}  // namespace api
