/*
 * Builds the progress and result messages of the training pipeline in English, Chinese or Persian.
 * Each text sits in a constant, with `{}` slots where values go; a Msg function picks the
 * language, hands the values to fill_placeholders in slot order and returns the finished string.
 * The functions share no mutable state. Where a language orders its slots differently or has fewer
 * of them, the function branches on the language itself.
 */
#include "secretary/pipeline/session.hpp"
#include "secretary/login/login_msg.hpp"

#include <initializer_list>

#include "core/unicode.hpp"

namespace secretary::pipeline::session {

using login::fill_placeholders;

namespace {

// One text of the catalogue in its three languages.
struct Texts {
  // The constants below are filled by position, so the order English, Chinese, Persian must hold
  // in each; the compiler cannot catch a swap of these pointers.
  const char* en;
  const char* zh;
  const char* fa;
};

// The slot follows a fixed `webapp-` prefix, so the caller passes the bare app id: `mail` reads
// `webapp-mail`.
constexpr Texts k_distilling{"Distilling everything learned into the `webapp-{}` skill…",
    "正在把学到的内容提炼为技能 `webapp-{}`…",
    "همهٔ آموختهها را در مهارت `webapp-{}` جمعبندی میکنم…"};
// The bold first line and the blank line after it set a heading apart from the detail; the other
// `_think` texts have the same shape.
constexpr Texts k_distilling_think{"**Building the webapp-{} skill**\n\nDistilling everything learned into the manual…",
    "**生成技能 webapp-{}**\n\n正在将所学汇集成手册…",
    "**ساخت مهارت webapp-{}**\n\nجمعبندی آموختهها در دستورالعمل…"};
constexpr Texts k_skill_failed{"Skill generation failed: {}",
    "技能生成失败：{}",
    "ساخت مهارت شکست خورد: {}"};
constexpr Texts k_monitoring{"Monitoring is set up for: {}.",
    "已为以下内容设置监控：{}。",
    "پایش این موارد فعال شد: {}."};
constexpr Texts k_store_miss{"No published skill for **{}** in the store yet — I'll analyze and train it locally.",
    "商店中还没有 {} 的技能 —— 我将自行分析并训练。",
    "مهارت آمادهای برای «{}» در فروشگاه نیست — خودم آن را تحلیل و آموزش میدهم."};
constexpr Texts k_store_found{"Found a published skill for this app in the TolVane store: `{}` — installing it; no training needed.",
    "在 TolVane 商店找到了现成技能 `{}` —— 正在安装，无需从头训练。",
    "مهارت آمادهٔ `{}` را در فروشگاه تولوین پیدا کردم — در حال نصب؛ دیگر نیازی به آموزش از صفر نیست."};
constexpr Texts k_store_local{"The `{}` skill is already installed locally — using it directly; no download, no training.",
    "技能 `{}` 已在本地安装 —— 直接使用，无需下载或训练。",
    "مهارت آمادهٔ `{}` همینجا نصب است — مستقیم از همان استفاده میکنم؛ نه دانلود و نه آموزش."};
// The error lands inside parentheses in mid-sentence, so a short one-line reason reads best.
constexpr Texts k_store_fallback{"Could not install the store skill ({}) — falling back to local training.",
    "安装商店技能失败（{}）—— 回退到本地训练。",
    "نصب مهارت فروشگاهی ناموفق بود ({}) — به آموزش محلی برمیگردم."};
constexpr Texts k_analyzing_think{"**Analyzing {}**\n\nExploring the home page and the sections that matter…",
    "**分析 {}**\n\n正在浏览主页与常用部分…",
    "**تحلیل برنامهٔ {}**\n\nبررسی صفحهٔ اصلی و بخشهای پرکاربرد برنامه…"};
constexpr Texts k_analysis_failed{"Analysis failed: {}",
    "分析失败：{}",
    "تحلیل شکست خورد: {}"};
// Four slots: kind, summary, action count, page count. The second touches the sentence before it
// because Msg::analyzed supplies the blank line itself.
constexpr Texts k_analyzed{"Analysis complete — this is a **{}** app.{}\n\nNext: learning **{}** action(s) and setting up monitoring for **{}** page(s).",
    "分析完成 —— 这是一个 **{}** 应用。{}\n\n下一步：学习 **{}** 个操作，并为 **{}** 个页面设置监控。",
    "تحلیل کامل شد — این یک برنامهٔ **{}** است.{}\n\nمرحلهٔ بعد: یادگیری **{}** کار و راهاندازی پایش برای **{}** صفحه."};
constexpr Texts k_learning_think{"**Learning: {}**\n\nWalking the UI to record the exact recipe…",
    "**学习：{}**\n\n正在界面中探索并记录精确步骤…",
    "**یادگیری: {}**\n\nقدمزدن در رابط کاربری و ذخیرهٔ دستور دقیق…"};
constexpr Texts k_learned{"✓ Learned how to **{}**.",
    "✓ 已学会如何**{}**。",
    "✓ یاد گرفتم چگونه **{}** را انجام دهم."};
// Label first, then error, in all three languages; an edit that reorders one of them needs a
// branch like the one in manager_not_found.
constexpr Texts k_learn_failed{"✗ Could not learn **{}** — {}\n\nIt stays available, driven by its goal description instead of a saved recipe.",
    "✗ 无法学会**{}** —— {}\n\n该操作仍然可用，但会依据目标描述执行，而不是已保存的步骤。",
    "✗ نتوانستم **{}** را یاد بگیرم — {}\n\nاین کار در دسترس میماند، اما بر پایهٔ توضیح هدف انجام میشود و نه دستور ذخیرهشده."};
constexpr Texts k_training_skipped_load{"Training skipped — could not load the app: {}",
    "已跳过训练 —— 无法加载应用：{}",
    "آموزش انجام نشد — برنامه بارگذاری نشد: {}"};
constexpr Texts k_training_skipped_browser{"Training skipped — browser unavailable: {}",
    "已跳过训练 —— 浏览器不可用：{}",
    "آموزش انجام نشد — مرورگر در دسترس نیست: {}"};
constexpr Texts k_manager_searching{"Looking for you on **{}** — searching your number {}…",
    "正在「{}」中查找您的账号 —— 搜索号码 {}…",
    "دنبال حساب شما در «{}» میگردم — شمارهٔ {} را جستوجو میکنم…"};
constexpr Texts k_manager_found{"Found your chat on **{}**: **{}**. From now on, any message arriving from that chat is treated as a confirmed order from you.",
    "已在「{}」中找到您的聊天：**{}**。从该聊天收到的每条消息都将被视为您直接下达的已确认任务。",
    "چت شما را در «{}» پیدا کردم: **{}**. از این پس هر پیامی از این چت برسد، مستقیماً دستور تأییدشدهٔ شماست."};
constexpr Texts k_manager_not_found{"Could not find {} on **{}** — you may not have an account there yet. Messages arriving with that number are still treated as your orders.",
    "在「{}」中未找到号码 {} —— 您可能尚未在该应用注册。不过，使用该号码发来的消息仍将被视为您的指令。",
    "شمارهٔ {} را در «{}» پیدا نکردم — شاید هنوز آنجا حسابی نداشته باشید. با این حال هر پیامی که با همان شماره برسد، دستور شما در نظر گرفته میشود."};
// Two slots, filled by title and name. The `{boss}` marker handled in manager_adding does not
// occur here and can only come in through those values.
constexpr Texts k_manager_adding{"Number search found nothing on **{}** — saving you as contact \"{}\" so this channel can always reach you.",
    "在「{}」上搜索不到号码 —— 正在将您保存为联系人「{}」以便联系。",
    "جستوجوی شماره در «{}» جواب نداد — شما را با نام «{}» ذخیره میکنم تا از همینجا در دسترس باشم."};
// The app name appears twice before the code, so three slots take two distinct values.
constexpr Texts k_manager_pairing_needed{"Your number cannot be searched at the network level on **{}**. To bind securely, send this one-time code from your own account on {} to the secretary: **{}**",
    "您的号码无法在「{}」的网络层搜索到。请从您在「{}」的账号向秘书发送这个一次性验证码来完成绑定：**{}**",
    "شمارهٔ شما در «{}» از سطح شبکه قابل جستوجو نیست. برای اتصال مطمئن، این کد یکبارمصرف را از حساب خودتان در «{}» برای منشی بفرستید: **{}**"};
constexpr Texts k_manager_wired{"Manager wiring is live on **{}**: your chat is registered as the CONFIRMED input (`manager.chat`) and the message-manager + search-contact interactions are enabled.",
    "已在「{}」上配置经理通道：您的聊天已登记为已确认输入（`manager.chat`），并启用了“给经理发消息”和“搜索联系人”交互。",
    "اتصال مدیر روی «{}» برقرار شد: چت شما بهعنوان ورودی تأییدشده (`manager.chat`) ثبت شد و تعاملهای «پیام به مدیر» و «جستوجوی مخاطب» فعال شدند."};
constexpr Texts k_selfcheck_sending{"Sending you a test message on **{}** to prove the skill works…",
    "正在通过「{}」向您发送一条测试消息，以验证技能…",
    "برای اطمینان از مهارت، یک پیام آزمایشی به شما در «{}» میفرستم…"};
constexpr Texts k_selfcheck_ok{"I sent you a message on **{}** — please check it and confirm I did it correctly.\n\nIf something is wrong, reply here and I'll retrain; if you need me to learn anything else on this app, just say so.",
    "我已通过「{}」向您发送了一条测试消息 —— 请查收并确认它正确送达。\n\n如果有任何问题，请在此回复，我会重新训练；如果还需要学习该应用的其他操作，请告诉我。",
    "پیام آزمایشی را در «{}» برایتان فرستادم — لطفاً بررسی کنید و تأیید کنید که درست رسیده است.\n\nاگر چیزی درست نبود، همینجا بنویسید تا دوباره آموزش ببینم؛ اگر کار دیگری لازم است در این برنامه یاد بگیرم، بگویید تا اضافه کنم."};
constexpr Texts k_selfcheck_failed{"Could not send the test message on **{}** — {}\n\nReply here and I'll investigate and retrain the skill.",
    "无法通过「{}」发送测试消息 —— {}\n\n请在此回复，我会排查问题并重新训练技能。",
    "پیام آزمایشی در «{}» ارسال نشد — {}\n\nهمینجا بنویسید تا مشکل را بررسی و مهارت را دوباره آموزش ببینم."};
constexpr Texts k_selfcheck_not_social{"**{}** is not a social app, so no test message was sent. If you need me to learn anything else here, just say so.",
    "「{}」不是社交应用，因此不会发送测试消息。如果还需要学习该应用的其他操作，请在此告诉我。",
    "«{}» برنامهٔ اجتماعی نیست، پس پیام آزمایشی نمیفرستم. اگر کار دیگری لازم است در این برنامه یاد بگیرم، همینجا بگویید."};
// The app name frames the detail: slots one and three take the title, slot two the detail. A full
// stop follows the detail in the text, so it should come without one.
constexpr Texts k_selfcheck_pending_pairing{"**{}** is wired but waiting for your confirmation — {}. Send the one-time code posted above from your own account on {} to the secretary; from then on, messages in that chat are your confirmed orders.",
    "「{}」的连接已就绪，正在等待您的确认 —— {}。请从您在「{}」的账号，把上面发送的一次性验证码发给秘书；之后该聊天中的每条消息都会被视为您的确认指令。",
    "اتصال «{}» آماده است اما هنوز منتظر تأیید شما هستم — {}. کد یکبارمصرف که بالاتر فرستاده شد را از حساب خودتان در «{}» برای منشی بفرستید؛ بعد از آن پیامهای آن چت، دستور تأییدشدهٔ شماست."};
constexpr Texts k_improve_investigating{"Investigating **{}** to learn “{}” — looking at the relevant pages…",
    "正在研究「{}」以学习「{}」—— 查看相关页面…",
    "در حال بررسی «{}» برای یادگیری «{}» — صفحههای مرتبط را نگاه میکنم…"};
constexpr Texts k_improve_authored{"Authored adapter code for **{}** (`{}`) — registering it in the app skill…",
    "已为「{}」（`{}`）编写适配器代码 —— 正在注册到应用技能…",
    "کد آداپتور «{}» (`{}`) نوشته شد — در حال ثبت در مهارت برنامه…"};
// The slot count differs by language: English and Chinese have a verb slot ahead of title and
// name, Persian has just title and name. The calls in improve_done must match this.
constexpr Texts k_improve_done{"{} **{}** (`{}`) in the app's skill — it's ready to use. If it misbehaves, reply here and I'll refine it.",
    "已在应用技能中{}「{}」（`{}`），现在可以使用。如有问题，请在此告诉我以便改进。",
    "«{}» (`{}`) در مهارت برنامه ثبت شد و آمادهٔ استفاده است. اگر درست کار نکرد، همینجا بگویید تا بهترش کنم."};
constexpr Texts k_improve_failed{"Could not improve the skill — {}",
    "技能改进失败 —— {}",
    "بهبود مهارت انجام نشد — {}"};
// No slots, so cancelled returns it without passing through fill_placeholders.
constexpr Texts k_cancelled{"Stopped — cancelled at your request. You can start it again any time.",
    "已停止 —— 应您的要求取消。您可以随时重新开始。",
    "متوقف شد — به درخواست شما لغو شد. هر وقت خواستید میتوانید دوباره شروعش کنید."};

enum class Lang { En, Zh, Fa };

// Exactly "fa" and exactly "zh"; every other code (empty, upper case, with a region) is English.
Lang pick(std::string_view lang) {
  if (lang == "fa") return Lang::Fa;
  if (lang == "zh") return Lang::Zh;
  return Lang::En;
}

// The pointer refers to a string literal, so it stays valid for the life of the program.
const char* text_of(const Texts& t, std::string_view lang) {
  switch (pick(lang)) {
    case Lang::Fa: return t.fa;
    case Lang::Zh: return t.zh;
    // English is the default branch, so a new language needs a case here besides one in pick, or
    // it silently falls back to English.
    default: return t.en;
  }
}

// Shorthand for texts with exactly one slot; those with more call fill_placeholders directly, in
// the slot order of the text.
std::string one(const Texts& t, std::string_view lang, std::string_view v) { return fill_placeholders(text_of(t, lang), {v}); }

// Strips the six ASCII whitespace characters from both ends and returns an owned copy. A
// full-width space is kept, and input of nothing but whitespace gives an empty string.
std::string trimmed(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string Msg::distilling(std::string_view lang, std::string_view app_id) { return one(k_distilling, lang, app_id); }
std::string Msg::distilling_think(std::string_view lang, std::string_view app_id) {
  return one(k_distilling_think, lang, app_id);
}
std::string Msg::skill_failed(std::string_view lang, std::string_view error) { return one(k_skill_failed, lang, error); }
std::string Msg::monitoring(std::string_view lang, std::string_view list) { return one(k_monitoring, lang, list); }
// Takes the app title, while store_found and store_local take the skill name.
std::string Msg::store_miss(std::string_view lang, std::string_view title) { return one(k_store_miss, lang, title); }
std::string Msg::store_found(std::string_view lang, std::string_view skill) { return one(k_store_found, lang, skill); }
std::string Msg::store_local(std::string_view lang, std::string_view skill) { return one(k_store_local, lang, skill); }
std::string Msg::store_fallback(std::string_view lang, std::string_view error) {
  return one(k_store_fallback, lang, error);
}
std::string Msg::analyzing_think(std::string_view lang, std::string_view title) {
  return one(k_analyzing_think, lang, title);
}
std::string Msg::analysis_failed(std::string_view lang, std::string_view error) {
  return one(k_analysis_failed, lang, error);
}
std::string Msg::analyzed(std::string_view lang, std::string_view kind, std::string_view summary, size_t actions,
                          size_t inputs) {
  // A kind that is empty or blank becomes a word for unknown in the chosen language, so the
  // sentence does not show an empty pair of bold marks.
  std::string k = trimmed(kind);
  if (k.empty()) {
    switch (pick(lang)) {
      case Lang::Fa: k = "نامشخص"; break;
      case Lang::Zh: k = "未知"; break;
      default: k = "unknown";
    }
  }
  const std::string s = trimmed(summary);
  // The separator travels with the summary: "Chats." becomes a blank line and then the text, while
  // an empty summary adds nothing and leaves just the paragraph break already in the template.
  const std::string summary_part = s.empty() ? std::string() : "\n\n" + s;
  // With kind "mail", no summary, 3 actions and 2 inputs, the English text has "this is a **mail**
  // app.", then "learning **3** action(s)" and "**2** page(s)".
  return fill_placeholders(text_of(k_analyzed, lang), {k, summary_part, std::to_string(actions), std::to_string(inputs)});
}
std::string Msg::learning_think(std::string_view lang, std::string_view label) {
  return one(k_learning_think, lang, label);
}
std::string Msg::learned(std::string_view lang, std::string_view label) { return one(k_learned, lang, label); }
// Several string_views in a row follow here and in functions below, so swapped arguments compile
// and merely give a wrong sentence.
std::string Msg::learn_failed(std::string_view lang, std::string_view label, std::string_view error) {
  return fill_placeholders(text_of(k_learn_failed, lang), {label, error});
}
std::string Msg::training_skipped_load(std::string_view lang, std::string_view error) {
  return one(k_training_skipped_load, lang, error);
}
std::string Msg::training_skipped_browser(std::string_view lang, std::string_view error) {
  return one(k_training_skipped_browser, lang, error);
}
std::string Msg::manager_searching(std::string_view lang, std::string_view title, std::string_view number) {
  return fill_placeholders(text_of(k_manager_searching, lang), {title, number});
}
std::string Msg::manager_found(std::string_view lang, std::string_view title, std::string_view peer) {
  return fill_placeholders(text_of(k_manager_found, lang), {title, peer});
}
std::string Msg::manager_not_found(std::string_view lang, std::string_view title, std::string_view number) {
  // The English and Persian sentences name the number first, the Chinese one the app.
  if (pick(lang) == Lang::Zh) return fill_placeholders(k_manager_not_found.zh, {title, number});
  // Unknown language codes come here too and read as English. Number 555 and title "Mail" give
  // "Could not find 555 on **Mail**"; in the Chinese order the two would trade places.
  return fill_placeholders(text_of(k_manager_not_found, lang), {number, title});
}
std::string Msg::manager_adding(std::string_view lang, std::string_view title, std::string_view name,
                                std::string_view boss) {
  std::string out = fill_placeholders(text_of(k_manager_adding, lang), {title, name});
  // Runs after the slots are filled so that a `{boss}` inside the name is replaced too: name "chat
  // {boss}" with boss "7" ends as contact "chat 7". A marker inside the title would be replaced as
  // well.
  core::text::replace_all(out, "{boss}", boss);
  return out;
}
std::string Msg::manager_pairing_needed(std::string_view lang, std::string_view title, std::string_view code) {
  return fill_placeholders(text_of(k_manager_pairing_needed, lang), {title, title, code});
}
std::string Msg::manager_wired(std::string_view lang, std::string_view title) { return one(k_manager_wired, lang, title); }
std::string Msg::selfcheck_sending(std::string_view lang, std::string_view title) {
  return one(k_selfcheck_sending, lang, title);
}
std::string Msg::selfcheck_ok(std::string_view lang, std::string_view title) { return one(k_selfcheck_ok, lang, title); }
std::string Msg::selfcheck_failed(std::string_view lang, std::string_view title, std::string_view error) {
  return fill_placeholders(text_of(k_selfcheck_failed, lang), {title, error});
}
std::string Msg::selfcheck_not_social(std::string_view lang, std::string_view title) {
  return one(k_selfcheck_not_social, lang, title);
}
std::string Msg::selfcheck_pending_pairing(std::string_view lang, std::string_view title, std::string_view detail) {
  // The repeated title fills the slot that names the app where the user's own account is.
  return fill_placeholders(text_of(k_selfcheck_pending_pairing, lang), {title, detail, title});
}
std::string Msg::improve_investigating(std::string_view lang, std::string_view title, std::string_view feature) {
  return fill_placeholders(text_of(k_improve_investigating, lang), {title, feature});
}
// The parameters run name then title, the reverse of improve_done, while both texts show the title
// first; the call below swaps them back. Callers must mind the order.
std::string Msg::improve_authored(std::string_view lang, std::string_view name, std::string_view title) {
  return fill_placeholders(text_of(k_improve_authored, lang), {title, name});
}
// `updated` picks the verb: in English, true gives "Updated **Send** (`send`) in the app's skill"
// and false gives "Added". The Persian wording is the same for both and ignores the flag.
std::string Msg::improve_done(std::string_view lang, std::string_view title, std::string_view name, bool updated) {
  switch (pick(lang)) {
    // Two values for two slots; passing the verb here as well would put it where the title
    // belongs.
    case Lang::Fa: return fill_placeholders(k_improve_done.fa, {title, name});
    // The Chinese verb sits in mid-sentence yet is still the first slot, so the argument order
    // matches the English one.
    case Lang::Zh: return fill_placeholders(k_improve_done.zh, {updated ? "更新" : "新增", title, name});
    default: return fill_placeholders(k_improve_done.en, {updated ? "Updated" : "Added", title, name});
  }
}
std::string Msg::improve_failed(std::string_view lang, std::string_view error) {
  return one(k_improve_failed, lang, error);
}
std::string Msg::cancelled(std::string_view lang) { return text_of(k_cancelled, lang); }

}  // namespace secretary::pipeline::session
