/*
 * Turns a skill folder into a Skill record and that record into JSON. parse_skill takes the front
 * matter of SKILL.md apart line by line, by plain key matching and not as full YAML, then fills
 * gaps from the folder's name and files. The state, the setup log and the server's process id are
 * not read from the folder: a fresh record has their defaults, and to_json shows the state it
 * holds at that moment. The state has its own JSON form, driven by a field table.
 */
#include "skills/types.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "skills/embedded/registry.hpp"

namespace skills {

namespace fs = std::filesystem;
using core::json::Json;
using core::record::field;
using core::record::Required;

namespace {

// The port is a 16-bit number in the file.
struct PortCodec {
  static core::Status read(const Json& v, uint16_t& out) {
    // Read as 64 bits first, so that a number too large is refused instead of wrapping: 65536 cast
    // directly would become port 0, which means none.
    uint64_t n = 0;
    TV_CHECK(core::json::read_value(v, n));
    if (n > std::numeric_limits<uint16_t>::max())
      return core::fail("invalid value: integer `" + std::to_string(n) + "`, expected u16");
    out = static_cast<uint16_t>(n);
    return {};
  }
  static Json write(uint16_t v) { return Json(v); }
};

constexpr auto kSkillState = core::record::table<SkillState>(
    "SkillState", field<&SkillState::status>("status", Required), field<&SkillState::error>("error"),
    field<&SkillState::port, PortCodec>("port"), field<&SkillState::setup_done>("setup_done"),
    field<&SkillState::updated_at>("updated_at"));

}  // namespace

core::Result<SkillState> SkillState::from_json(const Json& v) { return kSkillState.read(v); }
Json SkillState::to_json() const { return kSkillState.write(*this); }

}  // namespace skills

namespace skills::types {

namespace fs = std::filesystem;
using core::json::Json;

bool is_regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> read_utf8(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad() || !core::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// The block between the opening "---" and the first "\n---" after it; none without one.
std::optional<std::string_view> frontmatter_block(std::string_view text) {
  if (!text.starts_with("---")) return std::nullopt;
  // The search starts at 3 so that the break ending the opening line can itself begin the closing
  // mark. For "---\nname: a\n---\nBody" it finds 11, and the block is the 8 characters "\nname:
  // a".
  size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(3, close - 3);
}

// The block's lines, "\r" before each "\n" dropped, each trimmed of white space.
std::vector<std::string_view> block_lines(std::string_view block) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = block.find('\n', start);
    std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(core::text::trim(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// All leading and trailing double quotes, then all single quotes.
std::string unquote(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  // The order shows in nested quotes: "'a'" ends as a, while '"a"' loses its single quotes and
  // keeps the double ones.
  return std::string(v);
}

std::string path_text(const fs::path& p) { return core::text::repair_utf8(p.native()); }

}  // namespace

std::optional<std::string> strip_key(std::string_view line, std::string_view key) {
  // The colon must follow the key at once, so "names: x" and "name : x" do not match "name". The
  // value starts after that colon and may hold others: "description: a: b" gives "a: b".
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return std::nullopt;
  return std::string(core::text::trim(line.substr(key.size() + 1)));
}

SkillFrontmatter parse_frontmatter(std::string_view text) {
  SkillFrontmatter fm;
  auto block = frontmatter_block(text);
  if (!block) return fm;
  bool block_mode = false;
  for (std::string_view line : block_lines(*block)) {
    if (auto v = strip_key(line, "name")) {
      fm.name = unquote(*v);
    } else if (auto v = strip_key(line, "description")) {
      // A block marker or an empty value is no description: the text is expected on a later line.
      // The first non-empty line after it that has no colon is taken, cut to 300 characters, and
      // the rest of the block is dropped.
      std::string d = unquote(*v);
      if (d.empty() || d == "|" || d == ">" || d == "|-" || d == ">-")
        block_mode = true;
      else
        fm.description = std::move(d);
    } else if (auto v = strip_key(line, "env")) {
      fm.env = core::text::to_lower(unquote(*v));
    } else if (auto v = strip_key(line, "setup")) {
      fm.setup = unquote(*v);
    } else if (auto v = strip_key(line, "server")) {
      fm.server = unquote(*v);
    } else if (auto v = strip_key(line, "interactive")) {
      fm.interactive = *v == "true";
    } else if (block_mode && fm.description.empty() && !line.empty() && line.find(':') == std::string_view::npos) {
      fm.description = std::string(core::text::take_chars(line, 300));
      block_mode = false;
    }
  }
  return fm;
}

std::string frontmatter_version(std::string_view text) {
  auto block = frontmatter_block(text);
  if (!block) return "";
  for (std::string_view line : block_lines(*block))
    if (auto v = strip_key(line, "version")) return unquote(*v);
  return "";
}

std::string strip_frontmatter(std::string_view text) {
  if (text.starts_with("---")) {
    size_t close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      // Four characters skip "\n---"; the line breaks after it go too, so empty lines at the top
      // of the body are lost. A text that opens with "---" but never closes it comes back whole.
      std::string_view rest = text.substr(close + 4);
      while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
      return std::string(rest);
    }
  }
  return std::string(text);
}

std::optional<Skill> parse_skill(const fs::path& dir) {
  auto text = read_utf8(dir / "SKILL.md");
  if (!text) return std::nullopt;
  SkillFrontmatter fm = parse_frontmatter(*text);
  Skill s;
  if (!fm.name.empty()) {
    s.name = fm.name;
  } else {
    std::string last = dir.filename().native();
    if (last.empty()) last = dir.parent_path().filename().native();  // "a/b/" names b
    s.name = !last.empty() && core::text::is_valid_utf8(last) ? last : "skill";
  }
  s.description = fm.description.empty() ? "Custom skill" : fm.description;
  s.env = fm.env.empty() ? util::detect_env(dir) : fm.env;
  if (fm.setup && is_regular_file_at(dir / *fm.setup)) s.setup_md = dir / *fm.setup;
  if (fm.server && is_regular_file_at(dir / *fm.server)) s.server_entry = dir / *fm.server;
  // An existing server file makes the skill interactive whatever the front matter says. A named
  // file that is not there leaves server_entry empty, and the flag then stands as written.
  s.interactive = s.server_entry ? true : fm.interactive;
  // The name must be settled before this, since validate takes it. A rejected adapter costs the
  // skill only its adapter: the reason goes to stderr and the record is still returned.
  if (auto a = adapter::WebAdapter::load(dir)) {
    if (auto ok = a->validate(dir, s.name); ok.ok())
      s.adapter = std::move(*a);
    else
      std::fprintf(stderr, "[skills] %s: adapter.json rejected: %s\n", s.name.c_str(), ok.error().message.c_str());
  }
  s.dir = dir;
  s.version = frontmatter_version(*text);
  return s;
}

fs::path Skill::venv_python() const { return dir / "env" / ".venv" / "bin" / "python"; }

Json Skill::config_values() const {
  auto text = read_utf8(dir / "config.values.json");
  if (!text) return Json::object();
  auto v = core::json::parse(*text);
  return v.ok() ? std::move(v.value()) : Json::object();
}

bool Skill::has_server() const {
  return (interactive && server_entry) || !embedded::endpoint_names(*this).empty();
}

Json Skill::to_json() const {
  // Fetched once for two fields. The "has_server" value below repeats the condition of
  // has_server(), so the two must change together.
  const auto endpoints = embedded::endpoint_names(*this);
  Json j = Json::object();
  j["name"] = name;
  j["description"] = description;
  j["env"] = env;
  j["version"] = version;
  j["interactive"] = interactive;
  j["has_server"] = (interactive && server_entry) || !endpoints.empty();
  j["server_entry"] = server_entry ? Json(path_text(*server_entry)) : Json(nullptr);
  j["status"] = state.status;
  j["error"] = state.error ? Json(*state.error) : Json(nullptr);
  // Port 0 is written as 0, with a null server_url. The address follows from the recorded port
  // alone; whether a server runs is told separately by server_running.
  j["port"] = state.port;
  j["server_url"] = state.port ? Json("http://127.0.0.1:" + std::to_string(state.port)) : Json(nullptr);
  j["server_running"] = server_pid.has_value() || embedded::running_url(name).has_value();
  j["builtin_endpoints"] = endpoints;
  j["setup_done"] = state.setup_done;
  j["has_config"] = is_regular_file_at(dir / "config.json");
  j["has_adapter"] = adapter.has_value();
  Json ifaces = Json::array();
  if (adapter)
    for (const auto& [k, _] : adapter->interfaces) ifaces.push_back(k);
  j["adapter_interfaces"] = std::move(ifaces);
  j["updated_at"] = state.updated_at;
  j["dir"] = path_text(dir);
  return j;
}

}  // namespace skills::types

namespace skills::util {

std::string detect_env(const std::filesystem::path& dir) {
  for (const char* f : {"requirements.txt", "setup.py", "pyproject.toml"})
    if (types::is_regular_file_at(dir / f)) return "python";
  // Python wins over Node: a folder with package.json is still "python" if its SKILL.md holds that
  // word anywhere in lower case.
  if (auto text = types::read_utf8(dir / "SKILL.md"))
    if (text->find("pip install") != std::string::npos || text->find("python") != std::string::npos) return "python";
  if (types::is_regular_file_at(dir / "package.json")) return "node";
  return "none";
}

}  // namespace skills::util
