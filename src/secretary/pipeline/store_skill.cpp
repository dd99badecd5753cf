/*
 * Finds a published skill that fits a web application, downloads its archive and unpacks it into
 * the company's skills folder. The lookup turns a failed request or a malformed reply into "no
 * match", while download and installation return an error text. An installation goes through
 * download, checkpoint, unpack, parse, setup and commit, in that order. A failed unpack or parse
 * rolls the folder back; a setup that does not start leaves the unpacked files in place.
 */
#include "secretary/pipeline/store_skill.hpp"

#include <chrono>
#include <filesystem>

#include "addonstore/client.hpp"
#include "addonstore/install.hpp"
#include "api/chat/chat.hpp"
#include "core/unicode.hpp"
#include "git_internal/git_internal.hpp"
#include "packs/archive.hpp"
#include "secretary/pipeline/improve.hpp"
#include "skills/manager.hpp"
#include "skills/types.hpp"
#include "skills/util.hpp"

namespace addonstore {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Puts the folder back to the checkpoint, or removes it when there was none.
void roll_back(const fs::path& dir, const std::optional<std::string>& checkpoint) {
  if (checkpoint) {
    secretary::pipeline::improve::restore_skill_dir(dir, checkpoint);
    return;
  }
  // Without a checkpoint the whole tree is removed. A removal error is dropped, so the caller
  // reports the failure that led here.
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

std::optional<WebappSkillMatch> find_webapp_skill(const secretary::webapp::WebApp& app) {
  const auto slugs = webapp_skill_slugs(app.id, app.title, app.url);
  // An app that yields no slugs can match nothing, so no request is sent.
  if (slugs.empty()) return std::nullopt;
  auto base = store_base();
  if (!base) return std::nullopt;
  net::Request get;
  get.url = *base + "/skills/";
  auto sent = StoreClient(8s).send(std::move(get));
  auto* reply = std::get_if<StoreReply>(&sent);
  if (!reply || reply->status < 200 || reply->status > 299 || reply->too_large || reply->read_error) return std::nullopt;
  auto doc = core::json::parse_strict(reply->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* list = nullptr;
  // "addons" is read only when "skills" is absent or not an array; an empty "skills" array still
  // wins and gives no match.
  if (auto it = doc->find("skills"); it != doc->end() && it->is_array())
    list = &*it;
  else if (auto it2 = doc->find("addons"); it2 != doc->end() && it2->is_array())
    list = &*it2;
  if (!list) return std::nullopt;
  std::optional<WebappSkillMatch> best;
  int64_t best_score = 0;
  for (const auto& element : *list) {
    auto item = StoreSkillItem::from_json(element);
    // An entry without a type counts as a skill.
    if (!item || !(item->type.empty() || item->type == "skill")) continue;
    const int64_t score = webapp_match_score(*item, slugs);
    // For scores 0, 3, 5, 5 the 0 is skipped, 3 is taken, the first 5 replaces it and the second
    // 5, not being greater, is passed over.
    if (score <= 0 || (best && score <= best_score)) continue;
    best = WebappSkillMatch{item->name, item->description, item->version, item->is_official};
    best_score = score;
  }
  return best;
}

core::Result<std::string> download_store_archive(const std::string& name) {
  auto base = store_base();
  if (!base) return core::Error("store unreachable: " + base.error().message);
  net::Request get;
  // Encoding keeps a space or "?" in the name from changing the shape of the URL.
  get.url = *base + "/" + core::text::percent_encode(name) + "/download";
  auto sent = http_client().send(std::move(get), kMaxArchiveBytes, false);
  if (auto* why = std::get_if<std::string>(&sent)) return core::Error("store unreachable: " + *why);
  auto& reply = std::get<StoreReply>(sent);
  // The status is tested before the body's problems, so a 404 with a broken body is reported as
  // "store http 404".
  if (reply.status < 200 || reply.status > 299) return core::Error("store http " + std::to_string(reply.status));
  if (reply.too_large) return core::Error("download failed: archive larger than 128 MiB");
  if (reply.read_error) return core::Error("download failed: " + *reply.read_error);
  return std::move(reply.body);
}

core::Status install_webapp_skill(app_state::AppState& state, const std::string& company_id, const std::string& name) {
  // The name comes from the store and becomes a folder name: one plain path component only.
  if (!packs::is_plain_name(name)) return core::Error("invalid skill name '" + name + "'");
  auto skills = skills::skills_for_company(state, company_id);
  if (!skills) return core::Error("no skills folder for the company");
  // The download comes before the checkpoint, so a failed one leaves the skill folder untouched.
  auto bytes = download_store_archive(name);
  if (!bytes) return bytes.error();
  const fs::path dir = skills->dir() / name;
  // A folder with nothing new to commit has its tip as the checkpoint: a failed install puts
  // it back rather than removing it.
  const auto checkpoint =
      secretary::pipeline::improve::checkpoint_skill_dir(dir, "checkpoint: before installing " + name);
  if (auto unpacked = extract_zip_bytes(*bytes, dir); !unpacked) {
    roll_back(dir, checkpoint);
    return unpacked.error();
  }
  auto skill = skills::types::parse_skill(dir);
  if (!skill) {
    roll_back(dir, checkpoint);
    return core::Error("archive has no valid SKILL.md at root");
  }
  // The value is trimmed but its case counts: " none " means no setup, "None" goes to the setup
  // branch.
  const std::string env(core::text::trim(skill->env));
  if (env.empty() || env == "none") {
    skills->reload();
    skills->mark_installed(name);
  } else {
    // The setup file is written before the reload, so the folder is complete when the manager
    // reads it again.
    skills::util::generate_setup_md(dir);
    skills->reload();
    auto cfg = api::resolve_llm_config(state, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // This return skips the commit and the event as well as the rollback: the extracted skill
    // stays on disk, uncommitted.
    if (auto installed = skills->install(state.shared(), name, cfg); !installed)
      return core::Error("extracted but setup failed to start: " + installed.error().message);
  }
  (void)git_internal::commit_all(dir, "install store skill " + name);
  state.bus().emit_global("skill.installed", Json{{"skill", name}, {"status", "installed"}});
  return {};
}

}  // namespace addonstore
