/*
 * Serves the agent endpoints straight from the persona folder: a save becomes one Markdown file, a
 * delete removes one, and both answer with the list as read again afterwards. Saving sends the
 * requested name through agent_slug_normalize, then agent_slug_valid, and only then builds the
 * text with persona_file_text and writes it. The slug serves both as the file's stem and as its
 * "name:" value. No state is kept between requests, and failures are answered as an HTTP status
 * with "ok" false and an error text.
 */
#include "api/agents/agents.hpp"

#include <array>
#include <filesystem>

#include "agents/agents.hpp"
#include "api/http/json_body.hpp"
#include "app_state/surface.hpp"
#include "core/unicode.hpp"
#include "skills/authoring.hpp"
#include "stores/json_files.hpp"

namespace api::agents {

namespace fs = std::filesystem;
namespace ag = ::agents;

namespace {

constexpr const char* kInvalidName =
    "invalid persona name — use letters (any language), numbers, '-' or '_' (built-in names are reserved)";

Response refusal(int status, const std::string& message) {
  Json body = Json::object();
  body["ok"] = false;
  body["error"] = message;
  return Response::json(status, body);
}

Json agents_json(const ApiState& st) {
  Json list = Json::array();
  for (const auto& a : ag::list(st.app->data_dir())) list.push_back(a.to_json());
  return list;
}

// A null `name` leaves that key out. Saving passes the slug, because it can differ from the name
// the client sent; deleting has nothing to report back.
Response ok_with_agents(const ApiState& st, const std::string* name) {
  Json body = Json::object();
  body["ok"] = true;
  if (name) body["name"] = *name;
  body["agents"] = agents_json(st);
  return Response::json(200, body);
}

// Words split at runs of Unicode white space, joined by `sep`.
std::string join_words(std::string_view text, std::string_view sep) {
  std::string out, word;
  // An empty word adds nothing, so leading, trailing and repeated white space never leaves a stray
  // separator: "  my  bot " joined by "-" gives "my-bot".
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += sep;
    out += word;
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    // The call moves `i` past the character, which is why the loop has no increment; `start` to
    // `i` then covers its original bytes.
    char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_white_space(cp))
      flush();
    else
      word.append(text.substr(start, i - start));
  }
  flush();
  return out;
}

}  // namespace

std::string agent_slug_normalize(std::string_view name) {
  std::string visible;
  for (size_t i = 0; i < name.size();) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(name, i);
    // These four code points have no visible width, so names that look alike would otherwise get
    // different files. They go before the words are joined and do not split one: "my", U+200B,
    // "bot" becomes "mybot".
    if (cp == 0x200B || cp == 0x200C || cp == 0x200D || cp == 0xFEFF) continue;
    visible.append(name.substr(start, i - start));
  }
  return join_words(visible, "-");
}

bool agent_slug_valid(std::string_view slug) {
  // The limit counts characters, not bytes, so 64 non-ASCII letters still pass.
  if (slug.empty() || core::text::char_count(slug) > 64) return false;
  static constexpr std::array<std::string_view, 5> kReserved = {"plan", "main", "auto", "build", "debug"};
  for (auto r : kReserved)
    if (slug == r) return false;
  if (!core::text::is_valid_utf8(slug)) return false;
  // Two separate conditions: "--" has only allowed characters but no letter or digit, while "a.b"
  // has letters but a forbidden dot. As "/" and "." are both refused, an accepted slug stays a
  // plain file stem.
  bool any_alnum = false, all_allowed = true;
  for (size_t i = 0; i < slug.size();) {
    char32_t cp = core::text::next_code_point(slug, i);
    bool alnum = core::text::is_alphanumeric(cp);
    any_alnum = any_alnum || alnum;
    all_allowed = all_allowed && (alnum || cp == '-' || cp == '_');
  }
  return any_alnum && all_allowed;
}

std::string persona_file_text(std::string_view slug, std::string_view title, std::string_view description,
                              std::string_view mode, std::string_view body) {
  std::string out = "---\n";
  out += "name: " + std::string(slug) + "\n";
  // Joining by single spaces folds line breaks, so a title or description stays on its one "key:
  // value" line and cannot start another key or close the block early.
  out += "title: " + join_words(title, " ") + "\n";
  out += "description: " + join_words(description, " ") + "\n";
  out += "mode: " + std::string(core::text::trim(mode)) + "\n";
  out += "---\n";
  std::string_view text = core::text::trim(body);
  // With a blank body the file ends at the closing "---".
  if (!text.empty()) out += "\n" + std::string(text) + "\n";
  return out;
}

Response list_agents(const ApiState& st, Request&) {
  Json body = Json::object();
  body["agents"] = agents_json(st);
  return Response::json(200, body);
}

Response save_agent(const ApiState& st, Request& req) {
  Json raw;
  if (auto refused = read_json_body(req, raw)) return *refused;
  auto read = app_state::AgentWriteRequest::from_json(raw);
  if (!read.ok()) return unfit_body(read.error().message);
  const auto& w = read.value();
  const std::string slug = agent_slug_normalize(w.name);
  if (!agent_slug_valid(slug)) return refusal(400, kInvalidName);
  if (w.mode != "build" && w.mode != "plan" && w.mode != "debug")
    return refusal(400, "mode must be build, plan or debug");
  const fs::path dir = ag::personas_dir(st.app->data_dir());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return refusal(500, "cannot create personas dir: " + ec.message());
  // Nothing looks for an existing file first, so saving again under the same slug targets the same
  // path.
  auto written =
      stores::write_text_atomically(dir / (slug + ".md"), persona_file_text(slug, w.title, w.description, w.mode, w.body));
  if (!written.ok()) return refusal(500, "cannot write persona: " + written.error().message);
  return ok_with_agents(st, &slug);
}

Response delete_agent(const ApiState& st, Request& req) {
  const std::string name = req.param("name");
  if (name == "build" || name == "plan" || name == "debug" || name == "main")
    return refusal(400, "built-in agents cannot be deleted");
  // Only a plain file name directly inside the personas folder can be a persona.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." ||
      name == "..")
    return refusal(404, "persona not found");
  const fs::path file = ag::personas_dir(st.app->data_dir()) / (name + ".md");
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link still counts as
  // present and can be deleted.
  auto status = fs::symlink_status(file, ec);
  if (ec || !fs::exists(status)) return refusal(404, "persona not found");
  // Checked beforehand because fs::remove would also delete an empty directory.
  if (fs::is_directory(status)) return refusal(500, "cannot delete persona: " + std::make_error_code(std::errc::is_a_directory).message());
  if (!fs::remove(file, ec) || ec) {
    // No removal and no error means the file vanished after the check above, so the answer is the
    // same 404.
    if (!ec) return refusal(404, "persona not found");
    return refusal(500, "cannot delete persona: " + ec.message());
  }
  return ok_with_agents(st, nullptr);
}

Response open_agents_folder(const ApiState& st, Request&) {
  auto opened = ::skills::util::open_folder(ag::personas_dir(st.app->data_dir()));
  if (!opened.ok()) return refusal(500, opened.error().message);
  Json body = Json::object();
  body["ok"] = true;
  return Response::json(200, body);
}

}  // namespace api::agents
