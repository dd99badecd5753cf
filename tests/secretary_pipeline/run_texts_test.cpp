// The pipeline's texts in its three languages, the store-skill summary, the opening request,
// the improvement plan reader with its validation, the whole-app request test, and the
// manual section update of an improvement.
#include <gtest/gtest.h>

#include "secretary/pipeline/chat.hpp"
#include "secretary/pipeline/improve.hpp"
#include "secretary/pipeline/run.hpp"

namespace {

using namespace secretary::pipeline;
using session::Msg;

// Only the exact lower-case codes "fa" and "zh" select their language. Everything else gets
// English without an error: the empty string, "FA", a tag with a region and a language that has no
// texts. A caller holding "fa-IR" has to reduce it to "fa" first, or its user reads English.
TEST(PipelineTexts, LanguageIsChosenByTheExactCode) {
  struct Row {
    const char* lang;
    const char* cancelled;
  } rows[] = {
      {"fa", "متوقف شد — به درخواست شما لغو شد. هر وقت خواستید میتوانید دوباره شروعش کنید."},
      {"zh", "已停止 —— 应您的要求取消。您可以随时重新开始。"},
      {"en", "Stopped — cancelled at your request. You can start it again any time."},
      {"", "Stopped — cancelled at your request. You can start it again any time."},
      {"FA", "Stopped — cancelled at your request. You can start it again any time."},
      {"fa-IR", "Stopped — cancelled at your request. You can start it again any time."},
      {"zh-CN", "Stopped — cancelled at your request. You can start it again any time."},
      {"fr", "Stopped — cancelled at your request. You can start it again any time."},
  };
  for (const auto& r : rows) EXPECT_EQ(Msg::cancelled(r.lang), r.cancelled) << r.lang;
}

// Nearly all rows compare the whole string, so a changed dash, quotation mark or space fails here.
// The layout differs by language: English sets the app title in bold, while the Chinese rows leave
// it bare or put it in 「」.
TEST(PipelineTexts, CatalogueRowsPerLanguage) {
  // Both members are filled while the array is being built, so every Msg call has run before the
  // first comparison.
  struct Row {
    std::string got, want;
  } rows[] = {
      {Msg::store_miss("en", "Shop"), "No published skill for **Shop** in the store yet — I'll analyze and train it locally."},
      {Msg::store_miss("zh", "Shop"), "商店中还没有 Shop 的技能 —— 我将自行分析并训练。"},
      {Msg::store_found("fa", "webapp-shop"),
       "مهارت آمادهٔ `webapp-shop` را در فروشگاه تولوین پیدا کردم — در حال نصب؛ دیگر نیازی به آموزش از صفر نیست."},
      {Msg::store_fallback("en", "store http 500"),
       "Could not install the store skill (store http 500) — falling back to local training."},
      {Msg::distilling("zh", "shop"), "正在把学到的内容提炼为技能 `webapp-shop`…"},
      {Msg::skill_failed("fa", "x"), "ساخت مهارت شکست خورد: x"},
      // The number first in English and Persian, the app first in Chinese.
      {Msg::manager_not_found("en", "Shop", "0912"),
       "Could not find 0912 on **Shop** — you may not have an account there yet. Messages arriving with that "
       "number are still treated as your orders."},
      {Msg::manager_not_found("zh", "Shop", "0912"),
       "在「Shop」中未找到号码 0912 —— 您可能尚未在该应用注册。不过，使用该号码发来的消息仍将被视为您的指令。"},
      {Msg::manager_not_found("fa", "Shop", "0912"),
       "شمارهٔ 0912 را در «Shop» پیدا نکردم — شاید هنوز آنجا حسابی نداشته باشید. با این حال هر پیامی که با همان "
       "شماره برسد، دستور شما در نظر گرفته میشود."},
      // The title fills the first two holes.
      {Msg::manager_pairing_needed("zh", "Shop", "123456"),
       "您的号码无法在「Shop」的网络层搜索到。请从您在「Shop」的账号向秘书发送这个一次性验证码来完成绑定：**123456**"},
      {Msg::selfcheck_pending_pairing("en", "Shop", "code pending"),
       "**Shop** is wired but waiting for your confirmation — code pending. Send the one-time code posted above "
       "from your own account on Shop to the secretary; from then on, messages in that chat are your confirmed "
       "orders."},
      {Msg::improve_authored("en", "send_voice", "Send voice"),
       "Authored adapter code for **Send voice** (`send_voice`) — registering it in the app skill…"},
      {Msg::improve_done("en", "Send voice", "send_voice", false),
       "Added **Send voice** (`send_voice`) in the app's skill — it's ready to use. If it misbehaves, reply here "
       "and I'll refine it."},
      {Msg::improve_done("en", "Send voice", "send_voice", true).substr(0, 8), "Updated "},
      {Msg::improve_done("zh", "Send voice", "send_voice", false),
       "已在应用技能中新增「Send voice」（`send_voice`），现在可以使用。如有问题，请在此告诉我以便改进。"},
      {Msg::improve_done("fa", "T", "n", true), Msg::improve_done("fa", "T", "n", false)},
      {Msg::improve_failed("en", "investigation failed: boom"), "Could not improve the skill — investigation failed: boom"},
      {Msg::manager_adding("en", "Shop", "Boss {boss}", "Ali"),
       "Number search found nothing on **Shop** — saving you as contact \"Boss Ali\" so this channel can always "
       "reach you."},
  };
  for (const auto& r : rows) EXPECT_EQ(r.got, r.want);
}

// Kind and summary are trimmed before use. A blank kind becomes the language's word for unknown,
// and a blank summary takes its whole paragraph away, leaving a single empty line before the next
// step. Zero counts are still printed.
TEST(PipelineTexts, AnalyzedFillsKindSummaryAndCounts) {
  EXPECT_EQ(Msg::analyzed("en", "  ", "  ", 0, 0),
            "Analysis complete — this is a **unknown** app.\n\nNext: learning **0** action(s) and setting up "
            "monitoring for **0** page(s).");
  // The spaces around " shop " must go, because the kind stands inside bold marks. The counts 3
  // and 1 differ, so swapping actions and pages would fail.
  EXPECT_EQ(Msg::analyzed("en", " shop ", " Sells things. ", 3, 1),
            "Analysis complete — this is a **shop** app.\n\nSells things.\n\nNext: learning **3** action(s) and "
            "setting up monitoring for **1** page(s).");
  // The fallback for a blank kind is translated too, so a Chinese text never shows the English
  // "unknown".
  EXPECT_EQ(Msg::analyzed("zh", "", "", 2, 5),
            "分析完成 —— 这是一个 **未知** 应用。\n\n下一步：学习 **2** 个操作，并为 **5** 个页面设置监控。");
  EXPECT_NE(Msg::analyzed("fa", "", "", 1, 1).find("نامشخص"), std::string::npos);
}

// Both texts come from the same record, which is filled in as the test goes on. The order of the
// assignments therefore matters: each expectation describes the app as it stands at that line.
TEST(PipelineTexts, RequestTextAndStoreSummary) {
  secretary::webapp::WebApp app;
  app.id = "shop";
  // The title is still empty here, so the id "shop" stands in for it.
  EXPECT_EQ(session::request_text(app, "en"), "Analyze the shop web app and train the Zaderurud on how to use it.");
  app.title = "Shop";
  // Once a title is set it is used instead of the id.
  EXPECT_EQ(session::request_text(app, "zh"), "分析 Shop 网页应用，并训练秘书如何使用它。");
  EXPECT_EQ(session::request_text(app, "fa-IR"), "Analyze the Shop web app and train the Zaderurud on how to use it.");

  // With an empty version the summary prints no "v" part, and a match that is not official is
  // labelled community. The app's kind is also still empty, which gives "unknown" in the expected
  // text.
  addonstore::WebappSkillMatch match{"webapp-shop", "", "", false};
  EXPECT_EQ(run::store_summary(app, "en", match),
            "**Shop** is connected — the published `webapp-shop` (community) skill from the TolVane store was "
            "installed, so no local training was needed. It's a **unknown** app.\n\nIf what it can do isn't right, "
            "reply here — or use Re-analyze to train it from scratch.");
  // The version is stored bare: the summary adds the "v" itself, so "1.2" appears as "v1.2".
  // Storing "v1.2" would double the letter.
  match.version = "1.2";
  match.official = true;
  app.kind = "shop";
  secretary::webapp::WebAppAction a;
  a.name = "order";
  a.title = "Order";
  app.actions.push_back(a);
  const std::string zh = run::store_summary(app, "zh", match);
  EXPECT_NE(zh.find("`webapp-shop` v1.2（官方）"), std::string::npos) << zh;
  EXPECT_NE(zh.find("- `order` — Order\n"), std::string::npos);
  // The official label follows the language's punctuation: plain parentheses in Persian,
  // full-width ones in Chinese.
  EXPECT_NE(run::store_summary(app, "fa", match).find("(رسمی)"), std::string::npos);
}

// The name is trimmed before it is checked, so "  send_voice  " reads and the message for " Send "
// quotes 'Send'. Digits alone pass as snake_case. A plan needs a script unless it describes an
// input, as the watch_orders row does, and a null input is accepted.
TEST(ImprovePlanReader, Rows) {
  struct Row {
    const char* reply;
    // A fragment that must occur somewhere in the message, not the whole message.
    const char* error;  // "" when the plan reads
  } rows[] = {
      {R"({"name":"send_voice","adapter_js":"return {ok:true};"})", ""},
      {"```json\n{\"name\":\"send_voice\",\"adapter_js\":\"x\"}\n```", ""},
      {"```\n{\"name\":\"send_voice\",\"adapter_js\":\"x\"}\n```", ""},
      {R"({"name":"  send_voice  ","adapter_js":"x"})", ""},
      {R"({"name":"123","adapter_js":"x"})", ""},
      {R"({"name":"watch_orders","title":"Orders","input":{"title":"Orders"}})", ""},
      {R"({"name":"Send-Message","adapter_js":"x"})", "interface name 'Send-Message' must be snake_case"},
      {R"({"name":" Send ","adapter_js":"x"})", "interface name 'Send' must be snake_case"},
      {R"({"name":"ارسال","adapter_js":"x"})", "interface name 'ارسال' must be snake_case"},
      {R"({"name":"   ","adapter_js":"x"})", "adapter plan has no interface name"},
      {R"({"name":"send","adapter_js":"  "})", "adapter plan has no adapter_js body"},
      {R"({"name":"send","adapter_js":"x","input":null})", ""},
      // Cut off inside the script: repaired to the complete members, then refused.
      {R"({"name":"send","title":"Send","adapter_js":"const a = 1;)", "adapter plan has no adapter_js body"},
      {R"({"name":"send","args":[{"description":"d"}],"adapter_js":"x"})", "missing field `name`"},
  };
  for (const auto& r : rows) {
    auto plan = improve::parse_improve_plan(r.reply);
    // Tests the first character of the literal, so "" means that the plan must be accepted.
    if (!*r.error) {
      EXPECT_TRUE(plan.ok()) << r.reply << ": " << plan.error().message;
    } else {
      // This must be an ASSERT, since the next line asks for an error that a successful result
      // does not have. A failure here ends the test, and the remaining rows are not tried.
      ASSERT_FALSE(plan.ok()) << r.reply;
      EXPECT_NE(plan.error().message.find(r.error), std::string::npos) << plan.error().message;
    }
  }
  // The strict reader's message is the one reported.
  auto before = improve::parse_improve_plan("Here it is: {\"name\":\"x\",\"adapter_js\":\"y\"}");
  ASSERT_FALSE(before.ok());
  EXPECT_NE(before.error().message.find("line 1, column 1"), std::string::npos) << before.error().message;
  // Words after the object are refused as well, although the object itself is complete.
  auto after = improve::parse_improve_plan("{\"name\":\"x\",\"adapter_js\":\"y\"} done");
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().message.find("expected end of input"), std::string::npos) << after.error().message;
  // The fence tag is matched in lower case only: "```json" and a bare "```" are stripped,
  // "```JSON" is not.
  auto upper_fence = improve::parse_improve_plan("```JSON\n{\"name\":\"x\",\"adapter_js\":\"y\"}\n```");
  EXPECT_FALSE(upper_fence.ok());
  // A null `verify` is a type error, unlike a null `input`, which the rows above accept. Leaving
  // `verify` out is the way to have none.
  auto null_verify = improve::parse_improve_plan(R"({"name":"x","adapter_js":"y","verify":null})");
  ASSERT_FALSE(null_verify.ok());
  EXPECT_NE(null_verify.error().message.find("invalid type"), std::string::npos);
}

// Gaps in the input are filled from the plan around it: a blank input title takes the plan's
// title, and a missing input id takes the plan's name, already trimmed.
TEST(ImprovePlanReader, NormalisesTheInput) {
  auto plan = improve::parse_improve_plan(
      R"({"name":" orders ","title":"Orders","input":{"id":"  order_list ","title":"  ","description":"d"}})");
  ASSERT_TRUE(plan.ok()) << plan.error().message;
  EXPECT_EQ(plan->name, "orders");
  ASSERT_TRUE(plan->input);
  EXPECT_EQ(plan->input->id, "order_list");
  EXPECT_EQ(plan->input->title, "Orders");
  // The input has no id of its own, so it becomes "orders", the name of the plan.
  auto only_title = improve::parse_improve_plan(R"({"name":"orders","input":{"title":"List"}})");
  ASSERT_TRUE(only_title.ok());
  EXPECT_EQ(only_title->input->id, "orders");
  // An argument needs only its name. Without `required` it counts as optional, and a missing
  // description is empty.
  auto arg = improve::parse_improve_plan(R"({"name":"s","adapter_js":"x","args":[{"name":"to"}]})");
  ASSERT_TRUE(arg.ok());
  ASSERT_EQ(arg->args.size(), 1u);
  EXPECT_FALSE(arg->args[0].required);
  EXPECT_EQ(arg->args[0].description, "");
}

// A request counts as app-wide when one of the known phrases occurs inside it, with Latin letters
// compared regardless of case. A request for one named action must stay false.
TEST(ImprovePlanReader, AppWideRequests) {
  EXPECT_TRUE(improve::is_app_wide_request("Please learn ALL THE FEATURES of this app"));
  EXPECT_TRUE(improve::is_app_wide_request("analyse and train it again"));
  EXPECT_TRUE(improve::is_app_wide_request("تمام قابلیتها را یاد بگیر"));
  EXPECT_TRUE(improve::is_app_wide_request("学习所有功能"));
  // The zero-width non-joiner is written as an escape because it cannot be seen in the source.
  // This spelling has to match with the character in place.
  EXPECT_TRUE(improve::is_app_wide_request("ورودی\u200cها و تعامل\u200cها"));
  EXPECT_FALSE(improve::is_app_wide_request("add a send voice note action"));
  // A non-joiner and a plain ye where the hamza belongs match none of the phrases.
  EXPECT_FALSE(improve::is_app_wide_request("\u0647\u0645\u0647\u200c\u06cc \u0642\u0627\u0628\u0644\u06cc\u062a"));
}

// A section runs from its "### name" heading to the next "### " heading or the end of the manual.
// It is replaced where it stands, and appended when the heading is absent.
TEST(ImproveManual, SectionReplacedOrAppended) {
  improve::ImprovePlan plan;
  plan.name = "send";
  plan.skill_md = "### send\n\nnew body";
  const std::string manual = "# App\n\n### send\n\nold body\n### other\n\nkeep\n";
  // The old body touched "### other" directly. The replacement puts an empty line between them and
  // leaves the following section as it was.
  EXPECT_EQ(improve::updated_manual(manual, plan), "# App\n\n### send\n\nnew body\n\n### other\n\nkeep\n");
  // With no later heading the section reaches the end of the text, and the result gains the final
  // newline that the old one lacked.
  EXPECT_EQ(improve::updated_manual("# App\n\n### send\n\nold", plan), "# App\n\n### send\n\nnew body\n");
  EXPECT_EQ(improve::updated_manual("# App\n", plan), "# App\n\n### send\n\nnew body\n");
  // Without a written section one is composed from the plan: the name as heading, the title as
  // body and a "Verify:" line.
  plan.skill_md = "";
  plan.title = "Send";
  plan.verify = "sent";
  // The separating newline is added even to an empty manual, so the result starts with a blank
  // line.
  EXPECT_EQ(improve::updated_manual("", plan), "\n### send\n\nSend\n\nVerify: sent\n");
}

}  // namespace
