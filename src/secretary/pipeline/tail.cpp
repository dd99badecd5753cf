/*
 * Takes a learning run from its findings to an application marked "ready" or "failed".
 * run_store_tail serves an app whose published skill was installed, and run_pipeline_tail
 * generates the skill first. Both merge adapter actions into the record, save it, post a summary,
 * have the result verified with the manager and then hand over to the background session. The
 * to-do list is addressed by index throughout, so items are only appended, never removed or
 * reordered. Without a chat the saves and stage changes still happen.
 */
#include "core/unicode.hpp"
#include "secretary/ops/state.hpp"
#include "secretary/pipeline/analysis.hpp"
#include "secretary/pipeline/generate.hpp"
#include "secretary/pipeline/merge.hpp"
#include "secretary/pipeline/run.hpp"
#include "secretary/pipeline/skill_files.hpp"
#include "secretary/pipeline/training.hpp"
#include "secretary/pipeline/wiring.hpp"
#include "skills/manager.hpp"

namespace secretary::pipeline::run {

using core::json::Json;
using session::Live;
using session::Msg;
using session::todo;

namespace {

using session::post_to;
using session::publish_to;


// Sets the item and publishes; a list without the item (shorter than the tail's two) is left alone.
void mark(app_state::AppState& state, const Chat& chat, session::Todos& todos, std::optional<size_t> item,
          const char* status) {
  if (!item || *item >= todos.size()) return;
  todos[*item].status = status;
  publish_to(state, chat, todos);
}

// The end of either tail: the watcher's headless session, for an app that is still stored
// (not one removed meanwhile), and the session idle.
void close_tail(app_state::AppState& state, const std::string& company, const std::string& app_id, const Chat& chat) {
  if (auto m = manager_of(state); m && m->webapp_for(company, app_id))
    browser_pool::ensure_background_session(state, company, app_id);
  if (chat) session::session_idle(state, chat->id);
}

}  // namespace

std::string analyze_todo(const webapp::WebApp& app) {
  return "Analyze " + app.title + " \u2014 discover pages & actions";
}

// The result is the index of the first of two adjacent items, and wire_and_take counts on the
// second being at the next index. A list of 2 gives 2, with the new items at 2 and 3. No result
// means there is no manager to wire.
std::optional<size_t> add_manager_todos(session::Todos& todos, const webapp::WebApp& app, const std::string& mobile) {
  if (!is_social(app) || mobile.empty()) return std::nullopt;
  const size_t item = todos.size();
  todos.push_back(todo("Find the manager on " + app.title + " \u2014 search " + mobile, "pending", "high"));
  todos.push_back(todo("Set up the manager's confirmed chat & interfaces on " + app.title, "pending", "medium"));
  return item;
}

// Wires the manager and then brings `app` level with the stored record. save_learnt copies the
// pairing fields and the peer from `app`, so without this step the caller's next save would put
// old values over those stored during wiring.
void wire_and_take(app_state::AppState& state, const std::string& company, const std::string& app_id,
                   webapp::WebApp& app, const Chat& chat, session::Todos& todos, size_t item,
                   const std::string& mobile, const std::string& lang) {
  set_pipeline(state, company, app_id, "wiring", std::nullopt);
  wire_manager(state, app, chat, WiringTodos{&todos, item, item + 1}, mobile, lang);
  auto m = manager_of(state);
  auto again = m ? m->webapp_for(company, app_id) : std::nullopt;
  // The app was removed during wiring, so there is nothing to take over.
  if (!again) return;
  app.pairing_code = again->pairing_code;
  app.pairing_expires = again->pairing_expires;
  // A peer already in `app` wins; the stored one only fills a blank.
  if (core::text::trim(app.manager_peer).empty()) app.manager_peer = again->manager_peer;
}

std::string store_summary(const webapp::WebApp& app, std::string_view lang, const addonstore::WebappSkillMatch& match) {
  const bool fa = lang == "fa", zh = lang == "zh";
  const std::string kind = !app.kind.empty() ? app.kind : fa ? "نامشخص" : zh ? "未知" : "unknown";
  // The leading space belongs to the version: "1.2" becomes " v1.2", and an empty version leaves
  // no gap in the sentence.
  const std::string version = match.version.empty() ? std::string() : " v" + match.version;
  const std::string origin = match.official ? (fa ? "رسمی" : zh ? "官方" : "official")
                                            : (fa ? "تأییدشدهٔ جامعه" : zh ? "社区" : "community");
  const auto [actions, inputs] = capability_lists(app);
  if (fa)
    return "«" + app.title + "» متصل شد — مهارت آمادهٔ `" + match.name + "`" + version + " (" + origin +
           ") از فروشگاه تولوین نصب شد و آموزش محلی لازم نشد. این یک برنامهٔ **" + kind + "** است.\n\n" + actions +
           inputs + "اگر کاری که میتواند درست نیست، همینجا بنویسید یا با «تحلیل دوباره» از نو آموزشش بدهم.";
  if (zh)
    return "**" + app.title + "** 已连接 —— 已从 TolVane 商店安装现成技能 `" + match.name + "`" + version + "（" + origin +
           "），无需本地训练。这是一个 **" + kind + "** 应用。\n\n" + actions + inputs +
           "如果它的能力不对，请在此回复，或使用“重新分析”让我重新训练。";
  // The fallback for each language code other than "fa" and "zh".
  return "**" + app.title + "** is connected \u2014 the published `" + match.name + "`" + version + " (" + origin +
         ") skill from the TolVane store was installed, so no local training was needed. It's a **" + kind +
         "** app.\n\n" + actions + inputs +
         "If what it can do isn't right, reply here \u2014 or use Re-analyze to train it from scratch.";
}

void run_store_tail(const api::ApiState& st, const std::string& app_id, webapp::WebApp app, const Chat& chat,
                    const std::string& lang, const addonstore::WebappSkillMatch& match, const session::AbortFlag& abort) {
  app_state::AppState& state = *st.app;
  const std::string company = company_of(state, app);
  // The flag is read here and once more before the verification; work in between runs to its end
  // even when an abort arrives.
  if (abort->load()) return session::abort_pipeline(state, company, app_id, lang, "failed", chat, std::nullopt);

  // Both items start as completed, since this tail begins after the installation.
  session::Todos todos{todo(analyze_todo(app), "completed", "high"),
                       todo("Install store skill `" + match.name + "` \u2014 no training needed", "completed", "high")};
  const auto store = manager_of(state);
  const auto cfg = store ? store->load_for(company) : config::SecretaryConfig{};
  const std::optional<size_t> manager_item = add_manager_todos(todos, app, cfg.user_mobile);
  // The report item must be pushed last, because its index is later taken from the list's size: 2
  // + 2 + 1 items put it at 4, and without manager items it sits at 2.
  todos.push_back(todo("Report skills to the manager \u2014 verify " + app.title, "pending", "medium"));
  publish_to(state, chat, todos);

  const bool seeded = seed_recipes_from_skill(state, app, match.name) > 0;
  // Both results are stored before they are combined. Calling the two functions inside the
  // condition would skip the merge whenever seeding had succeeded.
  const bool merged = merge_adapter_actions(state, app).has_value();
  if (seeded || merged) (void)save_learnt(state, company, app);

  if (manager_item) {
    wire_and_take(state, company, app_id, app, chat, todos, *manager_item, cfg.user_mobile, lang);
    (void)save_learnt(state, company, app);
  }
  // The stage is set before the verification, so a failed or aborted verification cancels only the
  // report item and the app stays "ready".
  set_pipeline(state, company, app_id, "ready", std::nullopt);

  const size_t report = todos.size() - 1;
  if (chat) {
    todos[report].status = "in_progress";
    publish_to(state, chat, todos);
    session::post_message(state, *chat, store_summary(app, lang, match));
  }
  if (!abort->load()) {
    const auto failed = verify_with_manager(state, chat, app, lang);
    mark(state, chat, todos, report, failed ? "cancelled" : "completed");
  } else {
    mark(state, chat, todos, report, "cancelled");
  }
  close_tail(state, company, app_id, chat);
}

void run_pipeline_tail(const api::ApiState& st, const std::string& app_id, webapp::WebApp app, const Chat& chat,
                       const std::string& lang, session::Todos todos, const session::AbortFlag& abort) {
  app_state::AppState& state = *st.app;
  const std::string company = company_of(state, app);
  if (abort->load()) {
    // Open items are cancelled and published before the abort, so the chat does not keep showing
    // them as pending.
    session::cancel_open_todos(todos);
    publish_to(state, chat, todos);
    return session::abort_pipeline(state, company, app_id, lang, "failed", chat, std::nullopt);
  }
  // The last two items are the tail's; a shorter list gets no to-do updates.
  std::optional<size_t> skill_item, report_item;
  // A list of 6 gives items 4 and 5. With fewer than two, both indexes stay unset and mark()
  // returns at once.
  if (todos.size() >= 2) {
    skill_item = todos.size() - 2;
    report_item = todos.size() - 1;
  }
  mark(state, chat, todos, skill_item, "in_progress");

  const std::string skill = skill_name_of(app);
  std::string skill_file;
  if (auto mgr = skills::skills_for_company(state, company))
    skill_file = core::text::repair_utf8((mgr->dir() / skill / "SKILL.md").string());
  const Json input{{"path", skill_file}};
  // There may be no live message; then `part` is unused and the outcome is posted as an ordinary
  // message. When there is one, the tool part opened here is closed on both outcomes, by tool_done
  // or tool_error, before the message is finished.
  auto live = Live::open(state, chat);
  size_t part = 0;
  if (live) {
    Live::reasoning(*live, Msg::distilling_think(lang, app.id));
    part = Live::tool_running(*live, "write_file", input);
  }
  auto generated = generate_skill(state, app);
  if (generated) {
    const std::string text = Msg::distilling(lang, app.id);
    if (live) {
      Live::tool_done(*live, part, "write_file", input);
      Live::finish(*live, text);
    } else if (chat) {
      session::post_message(state, *chat, text);
    }
    // The merge comes before the summary, which is built from `app` and so can include the merged
    // actions.
    if (merge_adapter_actions(state, app)) (void)save_learnt(state, company, app);
    // Testing `skill_item` covers `report_item` too, because the two are set together. Both
    // changes go out in one publish.
    if (chat && skill_item) {
      todos[*skill_item].status = "completed";
      todos[*report_item].status = "in_progress";
      publish_to(state, chat, todos);
    }
    if (chat) session::post_message(state, *chat, pipeline_summary(app, lang));
    set_pipeline(state, company, app_id, "ready", std::nullopt);
    if (abort->load()) {
      mark(state, chat, todos, report_item, "cancelled");
    } else {
      const auto failed = verify_with_manager(state, chat, app, lang);
      mark(state, chat, todos, report_item, failed ? "cancelled" : "completed");
    }
  } else {
    const std::string error = generated.error().message;
    const std::string text = Msg::skill_failed(lang, error);
    if (live) {
      Live::tool_error(*live, part, "write_file", input, error);
      Live::finish(*live, text);
    } else if (chat) {
      session::post_message(state, *chat, text);
    }
    if (chat && skill_item) {
      todos[*skill_item].status = "cancelled";
      todos[*report_item].status = "cancelled";
      publish_to(state, chat, todos);
    }
    // The error is passed along because "failed" without one would leave the record's previous
    // error text standing.
    set_pipeline(state, company, app_id, "failed", "skill generation failed: " + error);
  }
  // Success and failure both end here; only the early abort returns before it.
  close_tail(state, company, app_id, chat);
}

}  // namespace secretary::pipeline::run
