/*
 * Carries out the skill tools that an agent calls. run_skill_tool checks the tool name, finds the
 * manager of the run's company, refuses skills disabled for the session's workspace and passes the
 * call to one handler. A handler answers with text for the agent and, for load, embed and output,
 * a JSON part that is also sent over the message bus so that the chat can show it. Problems come
 * back as ordinary answer text, which the agent can read and act on. Load, call and embed go
 * through server::ensure_server, so using a skill may start its server. The utilities at the end
 * serve these handlers with configuration text, media types and workspace settings.
 */
#include "skills/skill_tool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <thread>

#include "app_state/app_state.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "net/http.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"
#include "skills/server.hpp"
#include "stores/companies.hpp"
#include "stores/json_files.hpp"

namespace skills {

namespace fs = std::filesystem;
using core::json::Json;
using Answer = std::pair<std::string, std::optional<Json>>;

namespace {

// How long a call may wait for its answer's head.
constexpr std::chrono::seconds kCallHeadTimeout{120};

// A missing key, a value that is not a string and arguments that are not an object all give an
// empty string, so the handlers treat them alike.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string quoted(const std::string& name) { return "Skill '" + name + "'"; }

// Sends the part under the session and message of the run. The handlers announce only once the
// part is complete, and return the same part with their answer.
void announce(const SkillRunContext& ctx, const Json& part) {
  if (ctx.app) ctx.app->bus().emit_message_part(ctx.session_id, ctx.message_id, part);
}

// A skill has a server for the tool when it is interactive with a server program, or has
// built-in endpoints.
bool has_server(const types::Skill& s) { return s.has_server(); }

Answer skill_status(SkillManager& m) {
  const auto list = m.list_json();
  if (list.empty()) return {"No skills installed. Add skill folders to the skills directory to get started.", {}};
  // A field that is missing or not a string shows as empty instead of failing the whole list.
  auto member = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string text = "Skills (" + std::to_string(list.size()) + "):\n";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += '\n';
    // One line per skill, with the status in brackets and the description cut to 70 characters to
    // keep the list short.
    text += "  " + member(list[i], "name") + " \u2014 [" + member(list[i], "status") + "] " +
            std::string(core::text::take_chars(member(list[i], "description"), 70));
  }
  return {text, {}};
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// expanded again and the loop ends. `from` must not be empty, as it would match at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// Turns SKILL.md into the prompt of the skill: the frontmatter is removed, the arguments are
// filled in, and the configuration values and a note about the server are appended.
Answer skill_load(const std::shared_ptr<SkillManager>& m, const SkillRunContext& ctx, const Json& args) {
  const std::string name = text_arg(args, "name");
  const std::string a = text_arg(args, "args");
  auto skill = m->get(name);
  if (!skill) return {quoted(name) + " not found. Use skill(operation='status') to list skills.", {}};
  auto md = types::read_utf8(skill->dir / "SKILL.md");
  if (!md) return {"Could not read SKILL.md for skill '" + name + "'.", {}};
  std::string body = types::strip_frontmatter(*md);
  // The longer placeholder goes first because $ARGUMENTS is its beginning; the other order would
  // leave a stray "_SUFFIX" behind. With the argument a.pdf, "Convert$ARGUMENTS_SUFFIX" becomes
  // "Convert: a.pdf", and without arguments just "Convert".
  body = replace_all(std::move(body), "$ARGUMENTS_SUFFIX", a.empty() ? "" : ": " + a);
  body = replace_all(std::move(body), "$ARGUMENTS", a);
  std::string text(core::text::trim(body));
  if (auto block = util::skill_config_block(*skill)) text += *block;
  if (has_server(*skill)) {
    // A server that fails to start does not fail the load: the instructions are still useful, so
    // the error is only added to the text.
    auto url = server::ensure_server(m, name);
    if (!url.ok())
      text += "\n\n[Server failed to start: " + url.error().message + "]";
    else if (url.value())
      text += "\n\n[Interactive] This skill's UI is available at " + *url.value() +
              ". Use skill(operation='embed', name=\"" + name +
              "\") to embed it in the chat as an iframe, or skill(operation='call') to invoke its API.";
  }
  Json part = Json::object();
  part["type"] = "skill_load";
  part["id"] = "skill-load-" + stores::new_id();
  part["skill"] = name;
  part["prompt"] = text;
  announce(ctx, part);
  return {text, part};
}

// POST with only the wait for the answer's head bounded; the body is read up to its limit.
std::string post_call(const std::string& name, const std::string& url, const std::string& path, const Json& body) {
  net::Request req;
  req.method = "POST";
  req.url = url + path;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = core::json::dump_compact(body);
  req.no_proxy = true;
  req.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCallHeadTimeout);
  // The flag is shared with the request's cancel object, and the watcher thread raises it when no
  // head has arrived within 120 seconds.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu;
  std::condition_variable cv;
  bool head_in = false;
  std::thread watch([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kCallHeadTimeout, [&] { return head_in; })) flag->store(true);
  });
  net::Cancel cancel;
  cancel.flag = flag;
  auto opened = net::open(req, cancel);
  {
    // Set under the mutex so that the watcher cannot test the condition, miss the notification and
    // then sleep for the full time.
    std::lock_guard l(mu);
    head_in = true;
  }
  cv.notify_all();
  // The watcher uses the mutex, the condition variable and head_in by reference, so it must have
  // ended before any return below destroys them.
  watch.join();
  const std::string where = quoted(name) + " " + path;
  if (!opened.ok()) {
    // A raised flag comes back as a cancelled request, which for the caller is a timeout.
    if (opened.error().cancelled || opened.error().timed_out) return where + " timed out.";
    return where + " request failed: " + opened.error().message();
  }
  auto& stream = opened.value();
  // The watcher may raise the flag just as the head arrives. From here on it no longer counts, so
  // a slow body is not cut off.
  stream->ignore_cancel();
  const std::string status = std::to_string(stream->status());
  std::string text, chunk;
  while (true) {
    chunk.clear();
    // Each read waits up to a second. A result other than the three handled here just leads to
    // another round, so a quiet server is waited for until the stream ends or fails.
    auto r = stream->read(chunk, std::chrono::seconds(1));
    if (r == net::Stream::Read::End) break;
    if (r == net::Stream::Read::Failed) return where + " returned HTTP " + status + ": " + stream->error().message();
    if (r == net::Stream::Read::Chunk) {
      text += chunk;
      // Checked after each chunk, so memory use stays within the limit plus one chunk.
      if (text.size() > kCallBodyLimit) return where + " returned HTTP " + status + ": response larger than 8 MiB";
    }
  }
  if (core::text::is_blank(text)) return where + " returned HTTP " + status + " (empty body).";
  // A body with content is returned as it is, whatever the HTTP status; the status is named only
  // for an empty, broken or oversized answer.
  return text;
}

Answer skill_call(const std::shared_ptr<SkillManager>& m, const SkillRunContext& ctx, const Json& args) {
  const std::string name = text_arg(args, "name");
  const std::string path_arg = text_arg(args, "path");
  Json payload = Json::object();
  if (args.is_object())
    if (auto it = args.find("payload"); it != args.end()) payload = *it;
  auto skill = m->get(name);
  if (!skill) return {quoted(name) + " not found.", {}};
  // Tested before ensure_server so that the agent hears plainly that there is nothing to call.
  if (!has_server(*skill)) return {quoted(name) + " has no server to call.", {}};
  auto url = server::ensure_server(m, name);
  if (!url.ok()) return {quoted(name) + " server failed: " + url.error().message, {}};
  if (!url.value()) return {quoted(name) + " has no server.", {}};
  // A path with a leading slash is used as given, and any other is placed under /api/: "status"
  // becomes "/api/status", while "/health" stays.
  const std::string path = !path_arg.empty() && path_arg.front() == '/' ? path_arg : "/api/" + path_arg;
  Json body = Json::object();
  body["skill"] = name;
  body["session_id"] = ctx.session_id;
  body["message_id"] = ctx.message_id;
  body["payload"] = std::move(payload);
  return {post_call(name, *url.value(), path, body), {}};
}

Answer skill_embed(const std::shared_ptr<SkillManager>& m, const SkillRunContext& ctx, const Json& args) {
  const std::string name = text_arg(args, "name");
  std::string view = text_arg(args, "view");
  const std::string title = text_arg(args, "title");
  // The height is 400 unless a whole number of at least 0 is given, which is then held between 120
  // and 800: 50 gives 120 and 1000 gives 800, while -5 and 500.5 leave 400. The sign is tested
  // before the conversion because a negative number would wrap to a huge one and come out as 800.
  uint64_t height = 400;
  if (args.is_object())
    if (auto it = args.find("height"); it != args.end() && it->is_number_integer() &&
                                       (it->is_number_unsigned() || it->get<int64_t>() >= 0))
      height = std::clamp<uint64_t>(it->get<uint64_t>(), 120, 800);
  auto skill = m->get(name);
  if (!skill) return {quoted(name) + " not found.", {}};
  if (!has_server(*skill))
    return {quoted(name) + " is not interactive (no server). Use skill(operation='load') instead.", {}};
  auto url = server::ensure_server(m, name);
  if (!url.ok()) return {quoted(name) + " server failed: " + url.error().message, {}};
  if (!url.value()) return {quoted(name) + " has no server.", {}};
  // The same id goes into the part and into the page's address, so the embedded page can refer to
  // the part that shows it.
  const std::string id = "embed-" + stores::new_id();
  // The address below adds its own slash, so leading ones are dropped: "/chart" and "chart" open
  // the same view.
  std::string_view v = view;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  std::string address = *url.value() + "/" + std::string(v) + "?session_id=" + ctx.session_id +
                        "&message_id=" + ctx.message_id + "&part_id=" + id + "&skill=" + name;
  const std::string origin = ctx.app ? ctx.app->server_base_url.get() : std::string();
  // Left out when the program's own address is not known. It is encoded because it contains
  // characters such as ':' and '/'.
  if (!origin.empty()) address += "&api_origin=" + core::text::percent_encode(origin);
  Json part = Json::object();
  part["type"] = "embed";
  part["id"] = id;
  part["url"] = address;
  part["skill"] = name;
  part["height"] = height;
  part["title"] = title;
  part["session_id"] = ctx.session_id;
  part["message_id"] = ctx.message_id;
  announce(ctx, part);
  return {"Embedded skill '" + name + "' view in the chat at " + address, part};
}

// The file of an output inside the canonical skill folder; the error text otherwise. A link
// inside the folder that points out of it is refused like a ".." path.
core::Result<std::string> read_output(const fs::path& dir, const std::string& rel) {
  std::error_code ec;
  // The root is resolved first, so that it can be compared with resolved file paths even when the
  // skill folder is itself reached through a link.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return core::fail(ec.message());
  const fs::path joined = dir / rel;
  const fs::path lexical = (root / rel).lexically_normal();
  // Compares whole path components, not characters: /skills/pdf-old is not inside /skills/pdf
  // although its text begins the same way.
  auto inside = [&](const fs::path& p) {
    auto r = root.begin(), pi = p.begin();
    for (; r != root.end(); ++r, ++pi)
      if (pi == p.end() || *pi != *r) return false;
    return true;
  };
  // This first test works on the text of the path alone, so a ".." that leads out is refused
  // before the file is looked up.
  if (!inside(lexical)) return core::fail("path leads outside the skill folder");
  const fs::path file = fs::canonical(joined, ec);
  if (ec) return core::fail(ec.message());
  // The second test sees the path with its links resolved, which the first cannot. An empty `rel`
  // passes both, as it names the root itself, and is refused below as a directory.
  if (!inside(file)) return core::fail("path leads outside the skill folder");
  if (fs::is_directory(file, ec)) return core::fail("Is a directory");
  auto size = fs::file_size(file, ec);
  if (ec) return core::fail(ec.message());
  // The size is checked before reading, so a huge file is never loaded; a file of exactly the
  // limit is accepted.
  if (size > kOutputFileLimit) return core::fail("file larger than 20 MiB");
  std::ifstream in(file, std::ios::binary);
  if (!in) return core::fail(std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return core::fail("read error");
  return bytes;
}

// Shows a picture or file in the chat. A web address is put into the part without being fetched,
// while a file of the skill is read and embedded whole as a data URL.
Answer skill_output(const std::shared_ptr<SkillManager>& m, const SkillRunContext& ctx, const Json& args) {
  const std::string name = text_arg(args, "name");
  const std::string path = text_arg(args, "path");
  const std::string caption = text_arg(args, "caption");
  auto skill = m->get(name);
  if (!skill) return {quoted(name) + " not found.", {}};
  Json part = Json::object();
  part["type"] = "skill_output";
  part["id"] = "skill-output-" + stores::new_id();
  part["skill"] = name;
  part["caption"] = caption;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    part["url"] = path;
    part["kind"] = "image";
  } else {
    std::string_view rel = path;
    while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
    auto bytes = read_output(skill->dir, std::string(rel));
    if (!bytes.ok()) return {"Could not read '" + path + "' for skill '" + name + "': " + bytes.error().message, {}};
    // The media type follows from the extension of the requested name, not from the content.
    part["dataUrl"] = "data:" + util::mime_from_ext(skill->dir / rel) + ";base64," + core::base64_encode(bytes.value());
    part["kind"] = "image";
  }
  announce(ctx, part);
  return {"Rendered output from skill '" + name + "' in the chat.", part};
}

Answer skill_publish(const std::shared_ptr<SkillManager>& m, const SkillRunContext& ctx, const Json& args) {
  const std::string name = text_arg(args, "name");
  if (name.empty()) return {"skill_publish requires a name argument.", {}};
  // The skill's folder may have been written moments ago, so the records are rebuilt before the
  // lookup.
  m->reload();
  auto skill = m->get(name);
  if (!skill)
    return {quoted(name) + " not found in the skills folder (" + m->dir().string() + "). Write ~/.tolvane/ai/skills/" +
                name + "/SKILL.md first, then call skill(operation='publish') again.",
            {}};
  auto md = types::read_utf8(skill->dir / "SKILL.md");
  // Publishing needs a readable manifest with a name in its frontmatter; otherwise the skill's
  // status stays untouched and the answer says what to mend.
  if (!md || types::parse_frontmatter(*md).name.empty())
    return {"SKILL.md for '" + name +
                "' is missing or its frontmatter is invalid (needs a `name` field). Fix the manifest, then call "
                "skill(operation='publish') again.",
            {}};
  m->mark_installed(name);
  // The earlier copy still holds the old status, so the record is fetched again. Should the skill
  // have gone in the meantime, the answer falls back to "installed".
  auto after = m->get(name);
  const std::string status = after ? after->state.status : "installed";
  const std::string description = after ? after->description : "";
  if (ctx.app) ctx.app->bus().emit_global("skill.installed", Json{{"skill", name}, {"status", status}});
  return {quoted(name) + " is now installed and enabled (" + status +
              "). It will be suggested to the agent on matching requests. Description: " + description,
          {}};
}

}  // namespace

Answer run_skill_tool(const std::string& tool, const Json& args, const SkillRunContext& ctx) {
  static const char* kTools[] = {"skill_status", "skill_load",   "skill_call",
                                 "skill_embed",  "skill_output", "skill_publish"};
  // Unknown names are refused here, before any manager is looked up, which is why the last return
  // can assume skill_publish.
  if (std::find_if(std::begin(kTools), std::end(kTools), [&](const char* t) { return tool == t; }) == std::end(kTools))
    return {"Unknown skill tool: " + tool, {}};
  std::shared_ptr<SkillManager> m =
      ctx.app ? skills_for_company(*ctx.app, companies::normalize_company_id(ctx.company_id)) : nullptr;
  if (!m) return {"Skills are not available in this process.", {}};
  // Status takes no skill name, and publishing is open to disabled skills as well; the other four
  // tools respect the workspace's setting.
  if (tool != "skill_status" && tool != "skill_publish") {
    const std::string name = text_arg(args, "name");
    if (util::skill_disabled_for(ctx, name))
      return {quoted(name) + " is disabled for this workspace. Use skill(operation='status') to list available skills.",
              {}};
  }
  if (tool == "skill_status") return skill_status(*m);
  if (tool == "skill_load") return skill_load(m, ctx, args);
  if (tool == "skill_call") return skill_call(m, ctx, args);
  if (tool == "skill_embed") return skill_embed(m, ctx, args);
  if (tool == "skill_output") return skill_output(m, ctx, args);
  return skill_publish(m, ctx, args);
}

}  // namespace skills

namespace skills::util {

// Lists the skill's configuration values for the prompt, one "  key: value" line each, or gives
// nothing when there are none. Values are written as JSON, so text appears in quotes.
std::optional<std::string> skill_config_block(const types::Skill& skill) {
  const Json values = skill.config_values();
  if (!values.is_object() || values.empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [k, _] : values.items()) keys.push_back(k);
  // The form only decides the order. If config.json is missing, invalid or without a "fields"
  // array, the keys keep the order of the values object.
  if (auto text = types::read_utf8(skill.dir / "config.json")) {
    auto form = core::json::parse(*text);
    if (form.ok() && form->is_object()) {
      auto fields = form->find("fields");
      if (fields != form->end() && fields->is_array()) {
        // The rank of a key is the position of its field in the form. Keys without a field get the
        // largest rank and go last, where the stable sort keeps their order: with fields zoom and
        // api, the keys api, mode, zoom become zoom (0), api (1), mode.
        auto rank = [&](const std::string& key) {
          size_t i = 0;
          for (const auto& f : *fields) {
            if (f.is_object()) {
              auto k = f.find("key");
              if (k != f.end() && k->is_string() && k->get<std::string>() == key) return i;
            }
            ++i;
          }
          return SIZE_MAX;
        };
        std::stable_sort(keys.begin(), keys.end(),
                         [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
      }
    }
  }
  std::string block = "\n\nSkill configuration (use these values as parameters):\n";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i) block += '\n';
    std::string value;
    try {
      value = core::json::dump_compact(values[keys[i]]);
    } catch (...) {
      // A value that cannot be written as JSON leaves its line empty after the colon, so that one
      // bad value does not cost the whole block.
      value.clear();
    }
    block += "  " + keys[i] + ": " + value;
  }
  return block;
}

std::string mime_from_ext(const fs::path& path) {
  // The extension is taken without its dot and compared exactly, including case. The has_extension
  // test is needed because substr(1) throws on an empty string.
  const std::string ext = path.has_extension() ? path.extension().native().substr(1) : "";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "pdf") return "application/pdf";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

// Empty when there is no application state or the session is not found.
std::string workspace_id_for_session(const SkillRunContext& ctx) {
  if (!ctx.app) return "";
  auto s = ctx.app->sessions.with([&](const auto& store) { return store.get_session(ctx.session_id); });
  return s ? s->workspace_id : std::string();
}

bool skill_disabled_for(const SkillRunContext& ctx, const std::string& name) {
  const std::string ws = workspace_id_for_session(ctx);
  // A session without a workspace has nothing disabled. This return also covers a missing
  // application state, so the next line can use ctx.app without testing it.
  if (ws.empty()) return false;
  auto settings = ctx.app->workspace_settings.with([&](const auto& store) { return store.get(ws); });
  return std::find(settings.disabled_skills.begin(), settings.disabled_skills.end(), name) !=
         settings.disabled_skills.end();
}

}  // namespace skills::util
