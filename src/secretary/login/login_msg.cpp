/*
 * Produces the texts a user reads during a login, in one of three languages. The constructor
 * reduces a language code to "en", "zh" or "fa" once; from then on the text methods hand their
 * three wordings to pick, which selects one by that value and has fill_placeholders insert the
 * arguments. The methods are const and return new strings, so they need no order of calls.
 */
#include "secretary/login/login_msg.hpp"

#include <cctype>

namespace secretary::login {

namespace {

std::string choose_lang(std::string_view code) {
  const size_t cut = code.find_first_of("_-");
  // Without a separator cut is npos, and substr then takes the whole code. "zh_Hant" gives "zh";
  // "ZHO" passes whole, becomes "zho" and is matched among the three-letter codes. An empty code
  // matches neither length and ends as English.
  std::string prefix(code.substr(0, cut));
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold when the code contains non-ASCII bytes.
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (prefix.size() == 2) {
    if (prefix == "fa") return "fa";
    if (prefix == "zh") return "zh";
  } else if (prefix.size() == 3) {
    if (prefix == "per" || prefix == "fas" || prefix == "prs") return "fa";
    if (prefix == "chi" || prefix == "zho") return "zh";
  }
  return "en";
}

}  // namespace

// Walks the template once and copies into out, so "{}" inside an argument stays as text: "Doing:
// {}…" with "click {}" gives "Doing: click {}…". Arguments left over when the template ends are
// dropped.
std::string fill_placeholders(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto next = args.begin();
  size_t i = 0;
  while (i < tmpl.size()) {
    // Only the exact pair "{}" is a placeholder. The length test keeps a "{" at the very end from
    // reading past the view; it is copied like any other character.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      if (next != args.end()) out += *next++;
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

LoginMsg::LoginMsg(std::string_view code) : lang_(choose_lang(code)) {}

// Arguments are matched by position, so a translation must use its placeholders in the same order
// as the English text. The three wordings share one type, and swapping zh and fa in a call would
// still compile.
std::string LoginMsg::pick(std::string_view en, std::string_view zh, std::string_view fa,
                           std::initializer_list<std::string_view> args) const {
  if (lang_ == "fa") return fill_placeholders(fa, args);
  if (lang_ == "zh") return fill_placeholders(zh, args);
  // English is the fallback, which covers the remaining value of lang_.
  return fill_placeholders(en, args);
}

std::string LoginMsg::mode_name(std::string_view mode) const {
  if (lang_ == "fa") return mode == "password" ? "گذرواژه" : "شماره\u200cتلفن";
  if (lang_ == "zh") return mode == "password" ? "密码" : "手机号码";
  return std::string(mode);
}

std::string LoginMsg::request(std::string_view a0) const {
  return pick("Log in to {}.", "登录 {}。", "وارد «{}» شو.", a0);
}

std::string LoginMsg::opening(std::string_view a0) const {
  return pick("Opening {} in the background browser…", "正在后台浏览器中打开{}……", "در حال باز کردن «{}» در مرورگر پس\u200cزمینه…", a0);
}

std::string LoginMsg::page_opened() const {
  return pick("the entry page was opened", "已打开入口页面", "صفحهٔ ورودی باز شد");
}

std::string LoginMsg::page_qr_first() const {
  return pick("the page opens on a QR-code login", "页面以二维码登录方式打开", "صفحه با ورود کد QR باز می\u200cشود");
}

std::string LoginMsg::page_no_phone() const {
  return pick("no phone field is visible yet — the driver must reach the phone-number step first", "尚未看到电话号码输入框 —— 驱动需先进入手机号登录步骤", "هنوز فیلد تلفنی دیده نمی\u200cشود — راننده اول باید به مرحلهٔ شماره\u200cتلفن برسد");
}

std::string LoginMsg::page_no_switch(std::string_view a0) const {
  // mode_name returns a temporary string that pick sees only as a view. The temporary lives until
  // the end of this return expression, by which time the result has its own copy. The same holds
  // in page_switched_clicked.
  return pick("no {}-login switch was recognized — the driver must look for one (a link/button like «ورود با شماره موبایل» / 'Log in with phone number')", "未找到{}登录入口 —— 驱动需要自行查找", "گزینهٔ ورود با {} شناخته نشد — راننده باید دنبال آن بگردد", mode_name(a0));
}

std::string LoginMsg::page_switched_clicked(std::string_view a0, std::string_view a1) const {
  // With "password" and "Sign in" the English result is: switched to password login (clicked "Sign
  // in"). Only the mode is translated; the clicked label appears as it stands on the page.
  return pick("switched to {} login (clicked \"{}\")", "已切换到{}登录（点击了“{}”）", "به ورود با {} تغییر کرد («{}» کلیک شد)", mode_name(a0), a1);
}

std::string LoginMsg::page_phone_filled() const {
  return pick("the phone field was found and the Zaderurud's number is filled in (not submitted yet)", "已找到电话号码输入框并填入秘书的号码（尚未提交）", "فیلد تلفن پیدا شد و شمارهٔ منشی وارد شد (هنوز ثبت نشده است)");
}

std::string LoginMsg::page_no_credentials() const {
  return pick("no username/password form is visible yet — the driver must reach the sign-in form first", "尚未看到登录表单 —— 驱动需先进入登录表单", "هنوز فرم ورود دیده نمی\u200cشود — راننده اول باید به فرم ورود برسد");
}

std::string LoginMsg::page_credentials_filled() const {
  return pick("the username/password fields were found and filled (not submitted yet)", "已找到用户名/密码框并填写（尚未提交）", "فیلدهای نام\u200cکاربری/گذرواژه پیدا و پر شدند (هنوز ثبت نشده\u200cاند)");
}

std::string LoginMsg::page_maybe_signed_in() const {
  return pick("the page shows app content and no login form — the session may already be signed in (the driver will verify before acting)", "页面显示应用内容，没有登录表单 —— 可能之前的会话仍处于登录状态（驱动会在操作前验证）。", "صفحه محتوای برنامه را نشان می\u200cدهد و فرم ورودی نیست — شاید نشست قبلی هنوز وارد است (راننده پیش از هر کاری بررسی میکند)");
}

std::string LoginMsg::signing_in(std::string_view a0) const {
  // The wording puts a full stop straight after a0, so the argument should be a phrase without one
  // of its own.
  return pick("Signing in — {}. If a verification code is needed, you'll be asked for it here.", "正在登录 —— {}。如果需要验证码，会在这里向您索取。", "در حال ورود — {}. اگر کد تأیید لازم باشد، همین\u200cجا از شما پرسیده می\u200cشود.", a0);
}

std::string LoginMsg::browser_timeout(std::string_view a0) const {
  // The 75 seconds are part of the wording, in Persian digits in the Persian text, and not an
  // argument. A changed limit means editing all three strings here and in login_window_timeout.
  return pick("opening the {} browser timed out (75s)", "打开{}浏览器超时（75秒）", "باز شدن مرورگر «{}» طول کشید (مهلت ۷۵ ثانیه)", a0);
}

std::string LoginMsg::cannot_start(std::string_view a0, std::string_view a1) const {
  // a0 is the app and a1 the reason; the reason is inserted untranslated in every language.
  return pick("cannot start the {} browser: {}", "无法启动{}浏览器：{}", "مرورگر «{}» شروع نشد: {}", a0, a1);
}

std::string LoginMsg::reading_page() const {
  return pick("Reading the page…", "正在读取页面……", "در حال خواندن صفحه…");
}

std::string LoginMsg::doing(std::string_view a0) const {
  return pick("Doing: {}…", "正在执行：{}……", "در حال انجام: {}…", a0);
}

std::string LoginMsg::what_is_code() const {
  return pick("What is the verification code?", "验证码是什么？", "کد تأیید چیست؟");
}

std::string LoginMsg::waiting_for_code() const {
  return pick("Waiting for your verification code…", "正在等待您的验证码……", "منتظر کد تأیید شما…");
}

std::string LoginMsg::enter_code(std::string_view a0) const {
  return pick("Enter the verification code {} sent to your phone.", "请输入{}发送到您手机上的验证码。", "کد تأییدی که «{}» به گوشی شما فرستاده است را وارد کنید.", a0);
}

std::string LoginMsg::finalizing() const {
  return pick("Finalizing the login…", "正在完成登录……", "در حال نهایی\u200cسازی ورود…");
}

std::string LoginMsg::success() const {
  // The text also says that the analysis has started, so it fits only where that is true as well.
  return pick("✅ Logged in successfully. The Zaderurud is now connected and the analysis started in the background.", "✅ 登录成功。秘书已连接，分析已在后台开始。", "✅ ورود با موفقیت انجام شد. منشی اکنون متصل است و تحلیل در پس\u200cزمینه آغاز شد.");
}

std::string LoginMsg::failed(std::string_view a0) const {
  // The reason is not translated: kOutOfLoginSteps, for example, would follow the Chinese or
  // Persian prefix in English.
  return pick("❌ Login failed: {}", "❌ 登录失败：{}", "❌ ورود ناموفق بود: {}", a0);
}

std::string LoginMsg::cancelled() const {
  return pick("the login was cancelled.", "登录已取消。", "ورود لغو شد.");
}

std::string LoginMsg::login_window_timeout(std::string_view a0) const {
  return pick("opening the {} login window timed out (75s). The manager may have no graphical display, or a previous browser is stuck — try Start over, then log in again.", "打开{}登录窗口超时（75秒）。可能没有图形界面，或之前的浏览器卡住了——请重新开始并登录。", "باز شدن پنجرهٔ ورود «{}» طول کشید (مهلت ۷۵ ثانیه). شاید نمایشگر گرافیکی در دسترس نیست یا مرورگر قبلی گیر کرده است — «شروع دوباره» را بزنید و دوباره وارد شوید.", a0);
}

}  // namespace secretary::login
