/*
 * Loads tool-server configurations from a folder of TOML files and turns names, settings and
 * results into the text that callers work with. A configuration goes through a strict parse that
 * refuses wrongly typed keys, and its ${...} references stay as written until expand_server_config
 * makes an expanded copy. Tool names are reduced to letters, numbers and underscores before they
 * are joined under a common prefix. The functions share no state of their own, but expansion reads
 * the process environment at the moment of the call.
 */
#include "mcp/mod.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>
#include <utf8proc.h>

#include "core/unicode.hpp"

namespace mcp {

namespace fs = std::filesystem;
using types::McpServerConfig;

// Failed leaves the switch and reaches the last return, the one form that shows the reason. One
// tool gives "connected (1 tool)"; 0 or 2 take the plural "s".
std::string types::McpServerStatus::display() const {
  switch (state) {
    case State::Connected:
      return "connected (" + std::to_string(tools) + " tool" + (tools == 1 ? "" : "s") + ")";
    case State::Disconnected:
      return "disconnected";
    case State::Failed:
      break;
  }
  return "disconnected (" + reason + ")";
}

namespace {

// A TOML string, or an error naming the key when the value has another type.
std::optional<std::string> read_string(const toml::table& t, const char* key, std::string& err) {
  const toml::node* n = t.get(key);
  if (!n) return std::nullopt;
  // Only a real TOML string passes. A missing key has already returned without touching err, so
  // callers tell "absent" from "wrong type" by looking at err, not at the result.
  if (auto s = n->value<std::string>(); s && n->is_string()) return *s;
  err = std::string("invalid type for key `") + key + "`: expected a string";
  return std::nullopt;
}

// err must come in empty: it is tested after the string reads, and text in it ends the parse.
// Unknown keys are ignored, and a file with neither command nor url still parses.
std::optional<McpServerConfig> parse_config(const std::string& text, std::string& err) {
  toml::table t;
  try {
    t = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << e.description() << " at line " << e.source().begin.line << ", column " << e.source().begin.column;
    err = os.str();
    return std::nullopt;
  }
  McpServerConfig c;
  if (auto v = read_string(t, "name", err)) c.name = *v;
  if (!err.empty()) return std::nullopt;
  c.command = read_string(t, "command", err);
  if (!err.empty()) return std::nullopt;
  c.url = read_string(t, "url", err);
  if (!err.empty()) return std::nullopt;
  if (auto v = read_string(t, "type", err)) c.type = *v;
  if (!err.empty()) return std::nullopt;
  if (const toml::node* n = t.get("args")) {
    const toml::array* a = n->as_array();
    // The comma expression fills err first and then yields nullopt as the return value.
    if (!a) return err = "invalid type for key `args`: expected an array of strings", std::nullopt;
    for (const auto& el : *a) {
      if (!el.is_string()) return err = "invalid type in `args`: expected a string", std::nullopt;
      c.args.push_back(*el.value<std::string>());
    }
  }
  if (const toml::node* n = t.get("env")) {
    const toml::table* e = n->as_table();
    if (!e) return err = "invalid type for key `env`: expected a table of strings", std::nullopt;
    for (const auto& [k, v] : *e) {
      if (!v.is_string()) return err = "invalid type for `env." + std::string(k.str()) + "`: expected a string", std::nullopt;
      c.env[std::string(k.str())] = *v.value<std::string>();
    }
  }
  return c;
}

}  // namespace

// A folder that cannot be opened gives an empty list without a message. Two files that declare the
// same name both end up in the list, since nothing here removes duplicates.
std::vector<McpServerConfig> load_server_configs(const fs::path& dir) {
  std::vector<McpServerConfig> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string file = path.filename().string();
    if (file.ends_with(".disabled")) continue;
    if (path.extension() != ".toml") continue;
    std::string text;
    {
      std::error_code dec;
      // Tested before opening because a directory can be opened for reading on Linux; its empty
      // text would then parse as a valid, empty configuration.
      if (fs::is_directory(path, dec)) {
        std::fprintf(stderr, "mcp: failed to read server config %s: Is a directory (os error 21)\n", path.c_str());
        continue;
      }
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "mcp: failed to read server config %s: cannot open the file\n", path.c_str());
        continue;
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    if (!core::text::is_valid_utf8(text)) {
      std::fprintf(stderr, "mcp: failed to read server config %s: stream did not contain valid UTF-8\n", path.c_str());
      continue;
    }
    std::string err;
    auto cfg = parse_config(text, err);
    if (!cfg) {
      std::fprintf(stderr, "mcp: failed to parse server config %s: %s\n", path.c_str(), err.c_str());
      continue;
    }
    // A missing and an empty name are treated alike: "files.toml" without a name becomes the
    // server "files".
    if (cfg->name.empty()) cfg->name = core::text::repair_utf8(path.stem().string());
    if (cfg->name.empty()) continue;
    out.push_back(std::move(*cfg));
  }
  return out;
}

// With HOST unset and PORT=80, "${HOST:-localhost}:${PORT}" becomes "localhost:80".
std::string expand_env_vars(const std::string& input) {
  std::string s = input;
  size_t pos = 0;
  while (true) {
    size_t start = s.find("${", pos);
    if (start == std::string::npos) break;
    // The first "}" closes the reference, so a default cannot contain one. Without a closing brace
    // the rest of the text stays as it is.
    size_t close = s.find('}', start + 2);
    if (close == std::string::npos) break;
    std::string body = s.substr(start + 2, close - start - 2);
    std::string name = body;
    std::optional<std::string> fallback;
    // The first ":-" splits the body, so "${A:-b:-c}" has the name A and the default "b:-c".
    if (size_t d = body.find(":-"); d != std::string::npos) {
      name = body.substr(0, d);
      fallback = body.substr(d + 2);
    }
    std::optional<std::string> value;
    // A variable whose value is not valid UTF-8 counts as unset. An empty name, as in "${:-x}",
    // goes straight to the default.
    if (const char* v = std::getenv(name.c_str()); v && !name.empty() && core::text::is_valid_utf8(v)) value = v;
    if (!value) value = fallback;
    if (!value) {
      pos = close + 1;
      continue;
    }
    s.replace(start, close - start + 1, *value);
    // Resuming behind the inserted value guarantees an end: a variable whose value refers to
    // itself would otherwise be replaced forever.
    pos = start + value->size();
  }
  return s;
}

// The caller's config keeps its references, so a later call picks up the environment as it is
// then.
McpServerConfig expand_server_config(const McpServerConfig& config) {
  McpServerConfig c = config;
  if (c.command) c.command = expand_env_vars(*c.command);
  for (auto& a : c.args) a = expand_env_vars(a);
  for (auto& [k, v] : c.env) v = expand_env_vars(v);
  if (c.url) c.url = expand_env_vars(*c.url);
  return c;
}

std::string sanitize_name(std::string_view name) {
  if (name.empty()) return "_";
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t before = i;
    // next_code_point advances i, so the bytes from before to i are the character's original
    // encoding, and they are copied unchanged when it is kept.
    char32_t cp = core::text::next_code_point(name, i);
    bool keep = false;
    if (cp == U'_') {
      keep = true;
    } else if (!(cp == 0xFFFD && i - before == 1 && static_cast<unsigned char>(name[before]) >= 0x80)) {
      // A one-byte U+FFFD stands for a malformed byte and skips this lookup, as the real character
      // takes three bytes in UTF-8. Here the letter and number categories are kept, so "é"
      // survives while "-" does not.
      switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
          keep = true;
          break;
        default:
          break;
      }
    }
    if (keep) out.append(name.substr(before, i - before));
    else out.push_back('_');
  }
  return out;
}

// "my-srv" and "list files" give "mcp_my_srv_list_files". The two names cannot be recovered by
// splitting at "_", because either may contain one.
std::string prefixed_tool_name(std::string_view server, std::string_view tool) {
  return "mcp_" + sanitize_name(server) + "_" + sanitize_name(tool);
}

std::string mcp_result_to_string(const types::CallToolResult& result) {
  std::string out;
  bool first = true;
  for (const auto& item : result.content) {
    if (!first) out += "\n";
    first = false;
    if (auto* t = std::get_if<types::TextContent>(&item)) {
      out += t->text;
    } else if (auto* im = std::get_if<types::ImageContent>(&item)) {
      // The preview takes at most 32 bytes of the base64 text, and the ellipsis appears only when
      // the data is longer than that.
      std::string_view preview = core::text::cut_bytes(im->data, 32);
      out += "[Image: " + im->mime_type + " | base64 preview: " + std::string(preview) +
             (im->data.size() > 32 ? "…" : "") + "]";
    } else if (auto* r = std::get_if<types::ResourceContent>(&item)) {
      out += "[Resource: " + r->uri + "]";
      if (r->text) out += "\n" + *r->text;
      else if (r->blob) out += "\n[Binary resource: " + r->mime_type.value_or("application/octet-stream") + "]";
    }
  }
  return out;
}

// Lower-casing ASCII lets the "400 Bad Request" of http_status_text match "bad request", which
// counts only if the text also names mcp-protocol-version.
bool is_unsupported_protocol_error(std::string_view text) {
  std::string t(text);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](const char* s) { return t.find(s) != std::string::npos; };
  return has("unsupported protocol version") || has("unsupported mcp-protocol-version") ||
         (has("protocol version") && has("unsupported")) || (has("mcp-protocol-version") && has("bad request"));
}

// An unlisted status such as 418 leaves the phrase empty and gives just "418".
std::string http_status_text(int status) {
  const char* phrase = "";
  switch (status) {
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    default: break;
  }
  return *phrase ? std::to_string(status) + " " + phrase : std::to_string(status);
}

}  // namespace mcp
