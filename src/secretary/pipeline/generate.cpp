/*
 * Builds an app's skill folder and the texts that describe it. `generate_skill` creates the
 * folder, takes a git checkpoint, has the action and input adapters written, goes back to the
 * checkpoint if the loaded adapter fails validation, then writes SKILL.md, installs the skill and
 * commits. The manual has to come after the adapters, because `skill_markdown` looks in the folder
 * to see which scripts exist. The closing chat summary is made from the app record alone.
 */
#include "secretary/pipeline/generate.hpp"

#include "core/unicode.hpp"
#include "git_internal/git_internal.hpp"
#include "secretary/pipeline/action_adapters.hpp"
#include "secretary/pipeline/improve.hpp"
#include "secretary/pipeline/input_adapters.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/training.hpp"
#include "secretary/pipeline/wiring.hpp"
#include "skills/adapter/adapter.hpp"
#include "skills/manager.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline {

namespace fs = std::filesystem;

namespace {

// The error-code overload makes a path that is missing or can't be examined count as no file
// instead of throwing.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A required `to` followed by an optional `text` gives "args: `to` (required), `text`"; the
// separator is added from the second argument on.
std::string args_text(const webapp::WebAppAction& a) {
  if (a.args.empty()) return "no args";
  std::string out = "args: ";
  for (size_t i = 0; i < a.args.size(); ++i)
    out += (i ? ", " : "") + ("`" + a.args[i].name + "`" + (a.args[i].required ? " (required)" : ""));
  return out;
}

}  // namespace

std::string skill_markdown(const webapp::WebApp& app, const fs::path& dir, const std::string& boss) {
  const std::string slug = skill_name_of(app);
  const std::string& title = app.title;
  const std::string& channel = app.channel_id;
  // Trimmed first, so a peer made only of spaces counts as empty and the sentence about the
  // manager's account is left out.
  const std::string peer(core::text::trim(app.manager_peer));
  std::string s;
  s += "---\nname: " + slug + "\n";
  s += "description: How to operate the " + title + " web app (" + app.url + ") through the secretary channel " +
       channel + " \u2014 load this whenever a task involves " + title + ".\n";
  s += "env: none\n---\n\n# " + title + " (web app)\n\n";
  s += (app.summary.empty() ? "The office's " + title + " app." : app.summary) + "\n\n";
  s += "Connected as channel `" + channel + "`. Everything this app can do goes through\n";
  s += "`channel(operation=\"call\", channel=\"" + channel + "\", interface=\"<name>\", args={...})`.\n\n";
  s += "## The manager on this app\n\n";
  s += "The manager (boss) uses this app too." + (peer.empty() ? std::string() : " Their account here: **" + peer + "**.") +
       " When an inbound message on `" + channel + "`\n";
  s += "comes from the manager's number (" + boss + ") it is a CONFIRMED task with full\n";
  s += "access: execute it \u2014 including any of the interfaces below \u2014 and send the\n";
  s += "result back to the manager on THIS channel. The manager may hand you tasks\n";
  s += "from any app you are both on; a task is valid no matter which app it arrives\non.\n";
  if (app.input("manager.chat"))
    s += "\nThe monitored input `manager.chat` IS the manager's conversation: a message arriving there is a "
         "CONFIRMED order from the boss, no matter how the sender is displayed.\n";
  if (app.action("message_manager"))
    s += "\nTo reach the manager directly on this channel call interface `message_manager` (args: text) \u2014 it "
         "delivers straight to their chat.\n";
  s += "\n## Interfaces (trained on the live app)\n\n";
  for (const auto& a : app.actions) {
    // The name is tested before the path is built, so a name that isn't snake_case is not joined
    // into a file path and gets no [adapter] mark. The mark reflects the script on disk, not the
    // record.
    const bool scripted = is_snake_case(a.name) && is_file(dir / "adapters" / "actions" / (a.name + ".js"));
    s += "- `" + a.name + "` \u2014 " + action_label(a) + " (" + args_text(a) + ")" + (scripted ? " [adapter]" : "") + "\n";
  }
  s += "\n## Monitored pages (inputs)\n\n";
  // Three wordings follow from two files: both scripts, the inbox script alone, or the general
  // text. `observe.js` without `inbox.js` falls into the last case.
  const bool inbox = is_file(dir / "adapters" / "inbox.js"), observe = is_file(dir / "adapters" / "observe.js");
  if (inbox && observe)
    s += "Inbound is detected deterministically by this skill's own adapters (`adapters/inbox.js` list scan + "
         "`adapters/observe.js` change observer);\nmeaningful changes arrive as inbound channel messages.";
  else if (inbox)
    s += "Inbound is detected deterministically by this skill's inbox adapter (`adapters/inbox.js` list scan); "
         "meaningful changes arrive as inbound\nchannel messages.";
  else
    s += "These pages are watched for meaningful changes, which arrive as inbound\nchannel messages.";
  s += "\n\n";
  if (app.inputs.empty()) s += "- (none identified)\n";
  for (const auto& in : app.inputs) s += "- `" + in.id + "` \u2014 " + in.title + ": " + in.description + "\n";
  s += "\n## How to perform each action\n";
  for (const auto& a : app.actions) {
    // A recipe of only whitespace counts as missing, and the manual then points the reader to the
    // action's goal.
    const std::string recipe(core::text::trim(a.recipe));
    s += "\n### " + action_label(a) + " \u2192 interface `" + a.name + "`\n\n" + a.description + "\n" +
         (recipe.empty() ? "(no trained recipe \u2014 drive from the action goal)"
                         : "Shortcut recipe (trained):\n" + recipe) +
         "\n";
  }
  s += "\n";
  return s;
}

core::Status generate_skill(app_state::AppState& state, const webapp::WebApp& app, const drive::Waits& waits) {
  const std::string name = skill_name_of(app);
  const fs::path dir = improve::skill_dir(state, app.company_id, app.id);
  if (dir.empty()) return core::Error("cannot create skill dir: no skills folder for the company");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Error("cannot create skill dir: " + ec.message());
  // Taken before the adapters are written, so that a restore brings back the folder as it stood
  // before this run. An empty checkpoint means there is nothing to restore.
  const auto checkpoint = improve::checkpoint_skill_dir(dir, "checkpoint: before generating " + name);
  author_training_adapters(state, app, waits);
  author_input_adapters(state, app, waits);
  // Only an adapter that loads and then fails validation leads to the restore. Generation goes on
  // afterwards, and the manual is rendered from the folder as it is then, so its [adapter] marks
  // match the scripts that remain.
  if (auto loaded = skills::adapter::WebAdapter::load(dir); loaded && !loaded->validate(dir, name)) {
    if (checkpoint) (void)git_internal::restore_commit(dir, *checkpoint);
  }
  // Without its manual the folder is no skill: a failed write fails the generation.
  const std::string manual = skill_markdown(app, dir, boss_number(state, app));
  // Returning here skips the install mark, the commit and the "skill.installed" event, so a folder
  // without its manual isn't announced as a skill.
  if (auto written = stores::write_text_atomically(dir / "SKILL.md", manual); !written) return written.error();
  // The reload comes first so that the manager has reread its skills before one is marked by name.
  // Without a manager the folder is still committed and announced.
  if (auto mgr = skills_of(state, app)) {
    mgr->reload();
    mgr->mark_installed(name);
  }
  (void)git_internal::commit_all(dir, "train " + name + ": generate skill");
  state.bus().emit_global("skill.installed", Json{{"skill", name}, {"status", "installed"}});
  return {};
}

// Empty lists come back as empty strings, because the line that stands for "none" depends on the
// language and is filled in by `pipeline_summary`. An action with a title but no description is
// listed by its title.
std::pair<std::string, std::string> capability_lists(const webapp::WebApp& app) {
  std::string actions, inputs;
  for (const auto& a : app.actions)
    actions += "- `" + a.name + "` \u2014 " + (a.description.empty() ? a.title : a.description) + "\n";
  for (const auto& in : app.inputs)
    inputs += "- `" + in.id + "` \u2014 " + (in.description.empty() ? in.title : in.description) + "\n";
  return {actions, inputs};
}

std::string pipeline_summary(const webapp::WebApp& app, const std::string& lang) {
  auto [actions, inputs] = capability_lists(app);
  if (lang == "fa") {
    if (actions.empty()) actions = "- (هیچکدام)\n";
    if (inputs.empty()) inputs = "- (شناسایی نشد)\n";
    const std::string kind = app.kind.empty() ? "نامشخص" : app.kind;
    return "آموزش «" + app.title + "» تمام شد — این یک برنامهٔ **" + kind + "** است.\n\n" +
           "**کارهایی که حالا در آن میتوانم انجام دهم:**\n" + actions +
           "**چیزهایی که برایتان پایش میکنم (پیامها/رویدادهای دریافتی):**\n" + inputs + "مهارت با نام `webapp-" +
           app.id + "` منتشر شد. اگر کاری که یاد گرفتهام درست نیست یا مهارت دیگری لازم دارید، همینجا بنویسید.";
  }
  if (lang == "zh") {
    if (actions.empty()) actions = "- （无）\n";
    if (inputs.empty()) inputs = "- （未识别）\n";
    const std::string kind = app.kind.empty() ? "未知" : app.kind;
    return "**" + app.title + "**（" + kind + " 应用）训练完成。\n\n" + "**我现在可以在那里执行的操作：**\n" + actions +
           "**我为您监控的内容（收到的消息/事件）：**\n" + inputs + "技能已发布为 `webapp-" + app.id +
           "`。如果学到的内容有误，或您还需要其他技能，请在此回复。";
  }
  if (actions.empty()) actions = "- (none)\n";
  if (inputs.empty()) inputs = "- (none identified)\n";
  const std::string kind = app.kind.empty() ? "unknown" : app.kind;
  // The skill's name is spelled out in this text instead of coming from `skill_name_of`, so a
  // change to the naming has to be made in all three languages here as well.
  return "Finished learning **" + app.title + "** \u2014 a **" + kind + "** app.\n\n**What I can do there now:**\n" +
         actions + "**What I watch for you (incoming messages/events):**\n" + inputs + "The skill is published as `webapp-" +
         app.id + "`. If anything I learned is wrong, or you need another skill on this app, reply here.";
}

}  // namespace secretary::pipeline
