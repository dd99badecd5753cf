#include "secretary/send/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "secretary/adapter/runner.hpp"
#include "secretary/adapter/session.hpp"
#include "secretary/drive/actions.hpp"
#include "secretary/drive/loop.hpp"
#include "secretary/drive/verify.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/send/checks.hpp"
#include "skills/adapter/adapter.hpp"
#include "skills/embedded/registry.hpp"
#include "skills/manager.hpp"

namespace secretary::send {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

constexpr const char* kSendFileScript = "adapters/actions/send_file.js";
constexpr const char* kResolvePeerScript = "adapters/actions/resolve_peer.js";

// An absolute path naming an existing regular file (symbolic links followed).
bool existing_file(const std::string& file_path) {
  const fs::path p(file_path);
  std::error_code ec;
  return p.is_absolute() && fs::is_regular_file(p, ec);
}

std::string file_name_of(const std::string& file_path) { return fs::path(file_path).filename().string(); }

double number_or_zero(const Json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

int64_t peer_type_of(const Json& answer) {
  if (!answer.is_object()) return 1;
  auto it = answer.find("type");
  if (it == answer.end()) return 1;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 1 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 1;
}

core::Status upload_file_by_selector(cdp::CdpBackend& browser, const std::string& selector,
                                     const std::string& file_path) {
  auto session = browser.session();
  auto client = session ? session->cdp_client() : nullptr;
  if (!client) return core::fail("browser is not running");
  auto sid = session->get_or_create_cdp_session(std::nullopt);
  if (!sid) return core::fail("no page session: " + sid.error().message);
  if (auto r = client->send_session("DOM.enable", Json::object(), *sid, 5.0); !r)
    return core::fail("DOM.enable failed: " + r.error().message);
  auto doc = client->send_session("DOM.getDocument", Json{{"depth", -1}}, *sid, 10.0);
  if (!doc) return core::fail("DOM.getDocument failed: " + doc.error().message);
  std::optional<int64_t> root;
  if (doc->result && doc->result->is_object()) {
    auto r = doc->result->find("root");
    if (r != doc->result->end() && r->is_object()) {
      auto id = r->find("nodeId");
      if (id != r->end() && id->is_number_integer()) root = id->get<int64_t>();
    }
  }
  if (!root) return core::fail("DOM.getDocument returned no root");
  auto found = client->send_session("DOM.querySelector", Json{{"nodeId", *root}, {"selector", selector}}, *sid, 10.0);
  if (!found) return core::fail("DOM.querySelector failed: " + found.error().message);
  int64_t node = 0;
  if (found->result && found->result->is_object()) {
    auto id = found->result->find("nodeId");
    if (id != found->result->end() && id->is_number_integer()) node = id->get<int64_t>();
  }
  if (node == 0) return core::fail("file input not found for selector '" + selector + "'");
  if (auto r = client->send_session("DOM.setFileInputFiles",
                                    Json{{"files", Json::array({file_path})}, {"nodeId", node}}, *sid, 10.0);
      !r)
    return core::fail("DOM.setFileInputFiles failed: " + r.error().message);
  return {};
}

core::Result<std::string> send_file_via_network(app_state::AppState& state,
                                                const std::shared_ptr<cdp::CdpBackend>& browser,
                                                const webapp::WebApp& app, const skills::types::Skill& skill,
                                                const std::string& to, const std::string& file_path,
                                                const std::string& caption) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file_path, ec);
  if (!ec && size > kMaxNetworkFileBytes)
    return core::fail("file too large: " + std::to_string(size) + " bytes");
  adapter::ensure_on_home(state, *browser, app);
  auto peer = adapter::run_script(browser, skill, kResolvePeerScript, Json{{"to", to}});
  if (!peer) return core::fail(peer.error().message);
  std::string uid;
  if (auto s = core::json::get_string(*peer, "uid")) uid = std::string(core::text::trim(*s));
  if (uid.empty()) return core::fail("resolve_peer returned no uid");

  std::ifstream in(file_path, std::ios::binary);
  if (!in) return core::fail("read file: " + std::string(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return core::fail("read file: " + std::string(std::strerror(errno)));

  Json args = Json::object();
  args["to"] = to;
  args["uid"] = uid;
  args["type"] = peer_type_of(*peer);
  args["file_b64"] = core::base64_encode(bytes);
  args["file_name"] = file_name_of(file_path);
  args["file_size"] = static_cast<uint64_t>(bytes.size());
  args["mime"] = guess_mime(file_path);
  args["caption"] = caption;
  bytes.clear();
  bytes.shrink_to_fit();
  const Json session = adapter::read_session_material(browser, skill);
  return adapter::run_server_action_mgr(skill.name, "send_file", skills::skills_for_company(state, app.company_id),
                                        args, session);
}

core::Result<std::string> send_file_via_skill(app_state::AppState& state,
                                              const std::shared_ptr<cdp::CdpBackend>& browser,
                                              const webapp::WebApp& app, const skills::types::Skill& skill,
                                              const std::string& to, const std::string& file_path,
                                              const std::string& caption) {
  auto href = browser->eval_raw("location.href");
  if (!href || !href->is_string() || !browser_pool::page_url_loaded(href->get<std::string>()))
    if (auto m = manager_of(state)) (void)browser_pool::navigate_retry(*m, *browser, app.url);
  auto prepared = adapter::run_script(browser, skill, kSendFileScript, Json{{"to", to}, {"phase", "prepare"}});
  if (!prepared) return core::fail(prepared.error().message);
  const Json& p = *prepared;
  core::Status attached;
  if (p.is_object() && p.contains("chooser_click")) {
    const Json& at = p["chooser_click"];
    attached = browser->upload_file_via_chooser(file_path, number_or_zero(at, "x"), number_or_zero(at, "y"));
  } else {
    std::string selector = "input[type=file]";
    if (auto s = core::json::get_string(p, "file_input_selector")) selector = *s;
    attached = upload_file_by_selector(*browser, selector, file_path);
  }
  if (!attached) return core::fail(attached.error().message);
  auto confirmed = adapter::run_script(
      browser, skill, kSendFileScript,
      Json{{"phase", "confirm"}, {"caption", caption}, {"file_name", file_name_of(file_path)}});
  if (!confirmed) return core::fail(confirmed.error().message);
  if (auto note = core::json::get_string(*confirmed, "note")) return *note;
  return std::string("file sent via skill");
}

core::Result<std::string> webapp_send_file(app_state::AppState& state, const connectors::Channel& channel,
                                           const std::string& to, const std::string& file_path,
                                           const std::string& caption) {
  if (auto st = ensure_enabled(state, channel); !st) return core::fail(st.error().message);
  auto app = channel_app(state, channel);
  if (!app) return core::fail(app.error().message);
  if (auto st = require_connected(*app); !st) return core::fail(st.error().message);
  if (!existing_file(file_path)) return core::fail("file_path is not an existing file: " + file_path);
  const webapp::WebAppSpec spec = webapp::WebAppSpec::from(*app);

  if (auto skill = adapter::find_adapter_skill(state, *app)) {
    const auto endpoints = skills::embedded::endpoint_names(*skill);
    const bool network = std::find(endpoints.begin(), endpoints.end(), "send_file") != endpoints.end();
    const bool page = skills::adapter::read_script(skill->dir, kSendFileScript).has_value();
    if (network || page) {
      auto browser = browser_pool::acquire_browser(state, app->company_id, app->id, spec, false);
      if (!browser) {
        std::fprintf(stderr, "[secretary] adapter send_file skipped: %s\n", browser.error().message.c_str());
      } else {
        if (network) {
          auto r = send_file_via_network(state, *browser, *app, *skill, to, file_path, caption);
          if (r) return r;
          std::fprintf(stderr, "[secretary] %s network send_file failed (%s) \u2014 falling back to DOM\n",
                       skill->name.c_str(), r.error().message.c_str());
        }
        if (page) {
          auto r = send_file_via_skill(state, *browser, *app, *skill, to, file_path, caption);
          if (r) return r;
          std::fprintf(stderr, "[secretary] %s send_file skill DOM path failed (%s) \u2014 falling back\n",
                       skill->name.c_str(), r.error().message.c_str());
        }
      }
    }
  }
  if (const auto* action = analyzed_action(*app, "send_file"))
    return drive::drive_action(state, *app, *action,
                               Json{{"to", to}, {"file_path", file_path}, {"caption", caption}});
  return drive::drive_send_file(state, *app, spec, to, file_path, caption);
}

}  // namespace secretary::send

namespace secretary::drive {

std::string send_file_goal(const std::string& to, const std::string& file_path, const std::string& caption) {
  std::string caption_part;
  if (!core::text::trim(caption).empty())
    caption_part = "Once the file is attached, type this caption into the composer: " + caption + " ";
  const std::string name_part = " (" + std::filesystem::path(file_path).filename().string() + ")";
  return "Find the chat of \"" + to +
         "\" \u2014 search ONLY for this exact recipient, never a different name. Use the FULL name exactly as given "
         "(never truncate it to a family name alone; a family-name-only query is ambiguous). Search the full name or "
         "number and READ every result row. If 2+ rows match, prefer an EXACT full-name match; if still ambiguous, "
         "report all candidates and ask which to use before opening. Once the correct chat is open, attach and SEND "
         "this file: " +
         file_path + ". Use kind \"upload\" with target = the file input's index and value = \"" + file_path +
         "\"; when the snapshot only shows an attach/paperclip button, click it first and use the file input "
         "revealed by the next snapshot. " +
         caption_part +
         "After the file appears as attached, press Enter or click the send button. The task is complete ONLY after "
         "the sent file" +
         name_part + " is visible in the CORRECT chat.";
}

core::Result<std::string> drive_send_file(app_state::AppState& state, const webapp::WebApp& app,
                                          const webapp::WebAppSpec& spec, const std::string& to,
                                          const std::string& file_path, const std::string& caption) {
  auto browser = browser_pool::acquire_browser(state, app.company_id, app.id, spec, false);
  if (!browser) return core::fail(browser.error().message);
  auto m = manager_of(state);
  if (!m) return core::fail("the Zaderurud is not available");
  if (auto nav = browser_pool::navigate_retry(*m, **browser, app.url); !nav) return core::fail(nav.error().message);
  return drive_goal(send_file_goal(to, file_path, caption), state, *browser, app.company_id, app.id, spec, kSendSteps,
                    file_verifier(*browser, verified_file_name(file_path)));
}

}  // namespace secretary::drive
