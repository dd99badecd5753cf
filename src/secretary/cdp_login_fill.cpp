#include "secretary/cdp_login_fill.hpp"

#include "core/json.hpp"
#include "secretary/cdp_login.hpp"

namespace secretary::cdp_login {

using core::json::Json;

namespace {

// Helpers shared by the fill scripts after kVisibleJs: the native value setter and field labels.
constexpr const char* kCommon = R"JS(const low = (v) => (v || '').toLowerCase();
const attr = (el, names) => names.map((n) => n === 'id' ? (el.id || '') : n === 'class' ?
  (typeof el.className === 'string' ? el.className : (el.getAttribute('class') || '')) :
  (el.getAttribute(n) || '')).join(' ').toLowerCase();
const nonText = ['password', 'checkbox', 'radio', 'file', 'submit', 'hidden', 'button'];
const textInputs = () => all('input').filter((el) => !nonText.includes(low(el.type)));
const label = (el, n) => el ? [el.getAttribute('placeholder') || '', el.getAttribute('name') || '', el.id || '']
  .join(' ').replace(/\s+/g, ' ').trim().slice(0, n) : '';
const setValue = (el, value) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
};
)JS";

std::string with_common(const char* body) { return std::string(kVisibleJs) + kCommon + body; }

std::string literal(std::string_view value) {
  try {
    return Json(std::string(value)).dump();
  } catch (const std::exception&) {
    return "\"\"";
  }
}

// The page's answer as JSON text, or the failure with its prefix.
std::string answer_text(core::Result<Json> v, std::string_view failure) {
  if (!v) return std::string(failure) + v.error().message;
  try {
    return v->dump();
  } catch (const std::exception& e) {
    return std::string(failure) + e.what();
  }
}

}  // namespace

std::string call_js(std::string_view body, std::string_view value) {
  return "(function(v){ " + std::string(body) + " })(" + literal(value) + ")";
}

std::string call_js2(std::string_view body, std::string_view first, std::string_view second) {
  return "(function(u,p){ " + std::string(body) + " })(" + literal(first) + "," + literal(second) + ")";
}

const std::string& phone_fill_script() {
  static const std::string script = with_common(R"JS(
const wide = (el) => attr(el, ['name', 'placeholder', 'id', 'autocomplete', 'class']);
const narrow = (el) => attr(el, ['name', 'placeholder', 'id']);
const phoneWords = /phone|mobile|cellphone|telephone|شماره|موبایل|تلفن/i;
const subRe = /phone-?number|mobile-?number|msisdn|subscriber/;
const texts = textInputs();
const country = texts.find((el) => /country|dial-?code|dialcode|phone-?code|country-?code|prefix/.test(wide(el)) &&
  !subRe.test(narrow(el))) || null;
const cands = texts.filter((el) => el !== country);
const number = typeof v === 'string' ? v : '';
const digits = number.replace(/[^0-9]/g, '');
const stripped = digits.replace(/^0+/, '');
const menuEls = Array.from(document.querySelectorAll('.country-code'));
let best = '';
for (const el of menuEls) {
  const code = (el.textContent || '').replace(/[^0-9]/g, '');
  if (code.length < 1 || code.length > 4 || code.length <= best.length) continue;
  if ((digits.startsWith(code) && digits.length > code.length) ||
      (stripped.startsWith(code) && stripped.length > code.length)) best = code;
}
let dial = '', rest = '', countryClicked = false;
if (best && country) {
  dial = best;
  rest = stripped.startsWith(best) && stripped.length > best.length ? stripped.slice(best.length) : digits.slice(best.length);
  const item = Array.from(document.querySelectorAll('[role="menuitem"],.MenuItem')).find((el) => {
    const cc = el.querySelector('.country-code');
    return cc && (cc.textContent || '').replace(/[^0-9]/g, '') === dial;
  });
  if (item && vis(item)) { item.click(); countryClicked = true; }
}
let target = cands.find((el) => subRe.test(narrow(el))) || null;
let how = target ? 'subscriber-field' : 'none';
if (!target) {
  target = cands.find((el) => low(el.getAttribute('inputmode')) === 'tel') ||
    cands.find((el) => low(el.type) === 'tel' || phoneWords.test(wide(el))) || null;
  if (target) how = 'phone-field';
}
const codeBox = (el) => !phoneWords.test(wide(el)) && (/code|otp|passcode|verif|کد/.test(wide(el)) ||
  low(el.getAttribute('autocomplete')).includes('one-time-code') || el.maxLength === 1);
if (!target && cands.length === 1 && !cands.some(codeBox)) { target = cands[0]; how = 'only-input'; }
const report = {phone: !!target, filled: false, already: false, verified: false,
  current: target ? (target.value || '').slice(0, 32) : '', empty: target ? !target.value : true, how,
  field: label(target, 60), country: !!country, countryCurrent: country ? (country.value || '').slice(0, 32) : '',
  countryMatched: dial, countryMenu: menuEls.length > 0, countryClicked};
if (!target || !number) return JSON.stringify(report);
const wanted = dial ? rest : number;
if (target.value === wanted) {
  report.already = true; report.verified = true; report.empty = false;
  return JSON.stringify(report);
}
const before = target.value;
target.focus();
setValue(target, wanted);
report.filled = true;
report.verified = target.value === wanted;
report.current = (target.value || '').slice(0, 32);
report.empty = !before;
return JSON.stringify(report);
)JS");
  return script;
}

const std::string& credentials_fill_script() {
  static const std::string script = with_common(R"JS(
const inputs = all('input');
const pass = inputs.find((el) => low(el.type) === 'password') || null;
const others = inputs.filter((el) => el !== pass && !nonText.includes(low(el.type)));
const userRe = /user|email|phone|mobile|login|account|نام کاربری|موبایل|شماره/;
const user = others.find((el) => userRe.test(attr(el, ['name', 'placeholder', 'id', 'autocomplete']))) ||
  others.find((el) => ['text', 'email', 'tel', ''].includes(low(el.getAttribute('type') || ''))) || null;
const report = {user: !!user, pass: !!pass, userFilled: false, passFilled: false, userAlready: false,
  passAlready: false, userVerified: true, passVerified: true, userCurrent: '', passHasValue: false, userField: ''};
const name = typeof u === 'string' ? u : '';
const secret = typeof p === 'string' ? p : '';
if (user && name) {
  if (user.value === name) report.userAlready = true;
  else { user.focus(); setValue(user, name); report.userFilled = true; report.userVerified = user.value === name; }
}
if (pass && secret) {
  if (pass.value) report.passAlready = true;
  else { pass.focus(); setValue(pass, secret); report.passFilled = true; report.passVerified = !!pass.value; }
}
report.userCurrent = user ? (user.value || '').slice(0, 32) : '';
report.passHasValue = !!(pass && pass.value);
report.userField = label(user, 60);
return JSON.stringify(report);
)JS");
  return script;
}

const std::string& code_fill_script() {
  static const std::string script = with_common(R"JS(
const cands = textInputs();
const enabled = cands.filter((el) => !el.disabled);
const code = (typeof v === 'string' ? v : '').replace(/[^0-9]/g, '');
const named = (el) => /code|otp|verify|passcode|کد/i.test([el.getAttribute('name') || '', el.getAttribute('placeholder') || '',
  el.id || ''].join(' ')) || el.getAttribute('inputmode') === 'numeric';
let single = enabled.find(named) ||
  enabled.find((el) => el.maxLength !== -1 && el.maxLength >= code.length && el.maxLength <= 8) ||
  (enabled.length === 1 ? enabled[0] : null);
if (single) {
  single.focus();
  setValue(single, code);
  return single.value === code ? 'filled-single' : 'fill-rejected:' + label(single, 40);
}
const boxes = enabled.filter((el) => el.maxLength === 1);
if (boxes.length > 0 && boxes.length >= code.length) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  for (let i = 0; i < code.length; i++) {
    setter.call(boxes[i], code[i]);
    boxes[i].dispatchEvent(new Event('input', {bubbles: true}));
  }
  if (boxes.length > code.length) boxes[code.length].focus();
  return 'filled-boxes:' + boxes.length;
}
if (cands.length > 0 && enabled.length === 0) return 'disabled-waiting:' + label(cands[0], 40);
return 'no-code-input';
)JS");
  return script;
}

const std::string& code_screen_script() {
  static const std::string script = with_common(R"JS(
const inputs = all('input');
const a3 = (el) => attr(el, ['name', 'placeholder', 'id']);
const cls = (el) => (typeof el.className === 'string' ? el.className : (el.getAttribute('class') || ''));
const isPhone = (el) => low(el.type) === 'tel' || /phone|mobile|telephone|شماره|موبایل/.test(a3(el));
const named = inputs.some((el) => !isPhone(el) && (/code|otp|verify|verification|passcode|کد|رمز یکبار/.test(a3(el)) ||
  low(el.getAttribute('autocomplete')).includes('one-time-code')));
const boxes = inputs.filter((el) => el.maxLength === 1).length >= 4;
const numeric = !inputs.some(isPhone) && inputs.some((el) => !isPhone(el) && el.getAttribute('inputmode') === 'numeric');
const codeTab = inputs.length > 0 && all('[class*="authcode" i],[class*="auth-code" i],[class*="otpcode" i],' +
  '[class*="otp-code" i],[class*="verify-code" i],[class*="verification-code" i]')
  .some((el) => /active|show|open|current/i.test(cls(el)));
const echo = inputs.length > 0 && !inputs.some((el) => isPhone(el) && !el.disabled) &&
  all('[class*="phone-wrapper" i],[class*="phone-display" i],[class*="sent-to" i],[class*="phone-number" i]').length > 0;
const showsCode = named || boxes || numeric || codeTab || echo;
const codeWaiting = showsCode && inputs.some((el) => el.disabled &&
  ['tel', 'text', 'number', ''].includes(low(el.getAttribute('type') || '')));
return JSON.stringify({showsCode, codeWaiting});
)JS");
  return script;
}

const std::string& submit_click_script() {
  static const std::string script = with_common(R"JS(
const buttons = all('button');
const b = buttons.find((el) => /continue|next|ادامه|ورود|تایید|verify|send|ثبت/i.test(
    (el.textContent || '') + ' ' + (el.getAttribute('aria-label') || ''))) ||
  buttons.find((el) => low(el.type) === 'submit') || buttons[0];
if (!b) return 'no-submit';
b.click();
return 'submitted';
)JS");
  return script;
}

const std::string& login_switch_script() {
  static const std::string script = with_common(R"JS(
const wanted = v === 'password' ? /password|رمز|گذرواژه|username|کاربری|with email|با ایمیل|ایمیل/i
  : /phone|mobile|شماره|موبایل|تلفن|sms|پیامک/i;
const refused = /download|install|نصب|دانلود|store|android|ios|windows|mac|desktop|نسخه|scan|اسکن|qr|کیو|باز کردن|open app/i;
const cands = all('a,button,[role="button"],[role="tab"],[role="link"],summary');
for (const el of cands) {
  const label = [el.textContent || '', el.getAttribute('aria-label') || '', el.getAttribute('title') || '']
    .join(' ').replace(/\s+/g, ' ').trim();
  if (!label || label.length > 80 || refused.test(label)) continue;
  if (wanted.test(label)) { el.click(); return label.slice(0, 60); }
}
return null;
)JS");
  return script;
}

std::string login_fill_phone(cdp::CdpBackend& backend, std::string_view phone) {
  return answer_text(backend.eval_raw(call_js(phone_fill_script(), phone)), "phone fill failed: ");
}

std::string login_fill_credentials(cdp::CdpBackend& backend, std::string_view user, std::string_view password) {
  return answer_text(backend.eval_raw(call_js2(credentials_fill_script(), user, password)), "credentials fill failed: ");
}

std::string code_fill_once(cdp::CdpBackend& backend, std::string_view code) {
  return answer_text(backend.eval_raw(call_js(code_fill_script(), code)), "code fill failed: ");
}

std::optional<CodeScreen> code_screen(cdp::CdpBackend& backend) {
  auto v = eval_json(backend, "(function(){ " + code_screen_script() + " })()");
  if (!v || !v->is_object()) return std::nullopt;
  auto flag = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_boolean() && it->get<bool>();
  };
  return CodeScreen{flag("showsCode"), flag("codeWaiting")};
}

bool login_page_shows_code(cdp::CdpBackend& backend) {
  auto s = code_screen(backend);
  return s && s->shows_code;
}

std::string login_fill_and_submit_code(cdp::CdpBackend& backend, std::string_view code,
                                       const std::shared_ptr<core::Clock>& clock, std::stop_token stop) {
  auto submit = [&] { (void)backend.eval_raw("(function(){ " + submit_click_script() + " })()"); };
  const std::string first = code_fill_once(backend, code);
  if (first.find("disabled-waiting") == std::string::npos) {
    submit();
    return first;
  }
  for (int i = 0; i < kCodeWaitPasses; ++i) {
    if (!clock->sleep_for(kCodeWaitPause, stop)) return first;  // the flow was stopped
    std::string again = code_fill_once(backend, code);
    if (again.find("disabled-waiting") == std::string::npos) {
      submit();
      return again;
    }
  }
  return first + " (still disabled after ~90s \u2014 the voice-call/timer wait did not finish)";
}

}  // namespace secretary::cdp_login
