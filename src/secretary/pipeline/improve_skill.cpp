/*
 * Writes an improvement plan into the skill's folder and takes the folder back to a git checkpoint
 * when the result is refused. write_improved_skill sets the order: checkpoint, adapter.json and
 * script, SKILL.md, load and validate, the app's record, the closing commit, and the skill
 * manager's reload. A failed SKILL.md write or a failed validation restores the checkpoint and
 * returns before the record is touched. updated_manual works on text alone, so it can be used
 * without a folder.
 */
#include "core/unicode.hpp"
#include "agent_core/branch.hpp"
#include "agent_core/snapshot.hpp"
#include "agent_core/workspace.hpp"
#include "git_internal/git_internal.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/improve.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "skills/adapter/adapter.hpp"
#include "skills/manager.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline::improve {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// The starting text when no SKILL.md can be read. An app with id "notes" and no title gets the
// name webapp-notes and the heading "# notes (web app)".
std::string new_manual(const webapp::WebApp& app) {
  const std::string name = app.title.empty() ? app.id : app.title;
  return "---\nname: webapp-" + app.id + "\ndescription: How to operate the " + name + " web app (" + app.url +
         ") through the secretary channel.\nenv: none\n---\n\n# " + name + " (web app)\n";
}

// The plan's own manual text is used whole, with no heading added. The two texts built here begin
// with the "### name" heading that updated_manual searches for.
std::string section_body(const ImprovePlan& plan) {
  const std::string own(core::text::trim(plan.skill_md));
  if (!own.empty()) return own;
  if (!plan.input) return "### " + plan.name + "\n\n" + plan.title + "\n\nVerify: " + plan.verify;
  return "### " + plan.name + "\n\nMonitored input `" + plan.input->id + "` \u2014 " + plan.input->title + "\n\n" +
         plan.input->description;
}

// Title, args, script path and verify text come fresh from the plan. Only "api" and "server" are
// carried over from the earlier entry, because the plan has no fields for them and they would
// otherwise be lost. A null `before` means the interface is new.
Json interface_entry(const ImprovePlan& plan, const Json& before) {
  Json args = Json::array();
  for (const auto& a : plan.args)
    args.push_back(Json{{"name", a.name}, {"description", a.description}, {"required", a.required}});
  Json entry{{"title", plan.title}, {"args", args}, {"adapter", "adapters/actions/" + plan.name + ".js"},
             {"verify", plan.verify}};
  if (before.is_object())
    for (const char* keep : {"api", "server"})
      if (auto it = before.find(keep); it != before.end()) entry[keep] = *it;
  return entry;
}

}  // namespace

std::optional<std::string> checkpoint_skill_dir(const fs::path& dir, const std::string& message) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::nullopt;
  auto made = git_internal::commit_all(dir, message);
  if (!made) return std::nullopt;
  // Two layers are unwrapped: the outer one says whether the commit worked, the inner one is empty
  // when there was nothing to commit.
  if (*made) return **made;
  // Nothing to commit: the tip of the branch the commits go to (not HEAD, which may name
  // another, unborn branch).
  auto repo = git_internal::ensure_repo(dir);
  if (!repo) return std::nullopt;
  return agent_core::branch::resolve_branch_head(*repo, repo->default_branch());
}

void restore_skill_dir(const fs::path& dir, const std::optional<std::string>& checkpoint) {
  if (!checkpoint) return;
  // If the restore fails, nothing is deleted, since the files on disk may not match the
  // checkpoint.
  if (!git_internal::restore_commit(dir, *checkpoint)) return;
  // The restore rewrites the checkpoint's files; files written after it (a new script) go too,
  // so the folder is the checkpoint's tree again. Ignored files are never listed, never touched.
  auto repo = git_internal::ensure_repo(dir);
  git_oid id;
  if (!repo || git_oid_fromstr(&id, checkpoint->c_str()) != 0) return;
  auto tree = agent_core::ext::commit_tree_id(*repo, id);
  if (!tree) return;
  auto kept = agent_core::snapshot::flat_tree_paths(*repo, *tree);
  auto present = agent_core::workspace::list_worktree_files(*repo);
  // Both lists are needed before deleting: without the checkpoint's paths, files that belong to it
  // could not be told from newer ones.
  if (!kept || !present) return;
  std::error_code ec;
  // A script such as adapters/actions/send.js that is present but not in the checkpoint is
  // removed. A .gitignore is left even when the checkpoint lacks it, and a file that cannot be
  // removed does not stop the loop.
  for (const auto& rel : *present)
    if (!kept->count(rel) && rel != ".gitignore") fs::remove(dir / rel, ec);
}

std::string updated_manual(std::string manual, const ImprovePlan& plan) {
  const std::string heading = "### " + plan.name;
  const std::string body = section_body(plan);
  const size_t at = manual.find(heading);
  if (at == std::string::npos) return manual + "\n" + body + "\n";
  // The section runs up to the newline before the next "### " heading, or to the end of the
  // manual. In "# A\n### x\nold\n### y" the section for x covers offsets 4 to 12, and the newline
  // at 13 is kept, so a blank line separates the new body from y.
  const size_t next = manual.find("\n### ", at + heading.size());
  const size_t end = next == std::string::npos ? manual.size() : next;
  manual.replace(at, end - at, body + "\n");
  return manual;
}

core::Result<std::string> write_improved_skill(app_state::AppState& state, const webapp::WebApp& app,
                                               const ImprovePlan& plan) {
  // The name becomes a file name below; validation makes it snake_case, checked again here.
  if (!is_snake_case(plan.name)) return core::Error("interface name '" + plan.name + "' must be snake_case");
  const std::string skill = skill_name_of(app);
  const fs::path dir = skill_dir(state, app.company_id, app.id);
  if (dir.empty()) return core::Error("cannot create skill dir: no skills folder for the company");
  std::error_code ec;
  fs::create_directories(dir / "adapters" / "actions", ec);
  if (ec) return core::Error("cannot create skill dir: " + ec.message());
  // Taken before the first file is written, so a restore brings back the folder as it was before
  // the plan.
  const auto checkpoint = checkpoint_skill_dir(dir, "checkpoint: before improving " + skill);

  const std::string script(core::text::trim(plan.adapter_js));
  if (!script.empty()) {
    // Stays null when the file is unreadable, does not parse or is not an object; each of these
    // cases then starts from the skeleton.
    Json doc = Json();
    if (auto text = read_text_file(dir / "adapter.json"))
      if (auto parsed = core::json::parse(*text); parsed && parsed->is_object()) doc = *parsed;
    if (!doc.is_object()) doc = adapter_skeleton(app);
    if (!doc.contains("interfaces") || !doc["interfaces"].is_object()) doc["interfaces"] = Json::object();
    // A copy, because the next line replaces the entry it was taken from.
    const Json before = doc["interfaces"].contains(plan.name) ? doc["interfaces"][plan.name] : Json();
    doc["interfaces"][plan.name] = interface_entry(plan, before);
    write_document(dir / "adapter.json", doc);
    stores::atomic_write_text(dir / "adapters" / "actions" / (plan.name + ".js"), script);
  }

  const auto manual = read_text_file(dir / "SKILL.md");
  const std::string text = updated_manual(manual ? *manual : new_manual(app), plan);
  if (auto written = stores::write_text_atomically(dir / "SKILL.md", text); !written) {
    restore_skill_dir(dir, checkpoint);
    return written.error();
  }

  // A plan without a script has not touched adapter.json, so there is nothing to check again.
  if (!script.empty()) {
    auto loaded = skills::adapter::WebAdapter::load(dir);
    if (!loaded) {
      restore_skill_dir(dir, checkpoint);
      return core::Error("adapter.json failed to parse after the update");
    }
    if (auto valid = loaded->validate(dir, skill); !valid) {
      restore_skill_dir(dir, checkpoint);
      return valid.error();
    }
  }
  // The input joins the record only once the folder holds the plan.
  if (plan.input) {
    if (auto m = manager_of(state)) {
      auto saved = m->update_webapp(app.company_id.empty() ? "default" : app.company_id, app.id, [&](webapp::WebApp& a) {
        // An input whose id is already on the record is left as it is, so repeating an improvement
        // adds no duplicate and does not move updated_at.
        if (a.input(plan.input->id)) return;
        webapp::WebAppInput in;
        in.id = plan.input->id;
        in.title = plan.input->title;
        in.description = plan.input->description;
        in.source = "adapter";
        a.inputs.push_back(std::move(in));
        a.updated_at = stores::now_iso();
      });
      if (saved) channels_api::refresh_channel_capabilities(state, *saved);
    }
  }

  fs::create_directories(dir, ec);
  (void)git_internal::commit_all(dir, "improve " + skill + ": update " + plan.name);
  // The reload comes first, so the manager reads the new files before the skill is marked as
  // installed.
  if (auto mgr = skills_of(state, app)) {
    mgr->reload();
    mgr->mark_installed(skill);
  }
  return skill;
}

}  // namespace secretary::pipeline::improve
