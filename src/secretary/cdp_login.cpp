#include "secretary/cdp_login.hpp"

namespace secretary::cdp_login {

using core::json::Json;

core::Result<Json> eval_json(cdp::CdpBackend& backend, const std::string& script) {
  auto v = backend.eval_raw(script);
  if (!v) return std::move(v).error();
  if (!v->is_string()) return std::move(*v);
  auto parsed = core::json::parse(v->get<std::string>());
  if (!parsed) return core::fail("page returned invalid JSON: " + parsed.error().message);
  return std::move(*parsed);
}

const std::string& home_check_script() {
  static const std::string script = std::string(kVisibleJs) + R"JS(const cls = (el) => (typeof el.className === 'string' ? el.className : (el.getAttribute('class') || ''));
const containerRe = /modal|overlay|popup|popover|backdrop|mask|-wrap\b|wrapper|container/i;
const rows = all('[class*="chat" i],[class*="conversation" i],[class*="dialogs" i],[class*="dialog-item" i],[aria-label="dialog-item"],[class*="message-list" i]')
  .filter((el) => !containerRe.test(cls(el)));
const chatRows = rows.length;
const chatLike = chatRows >= 2;
const composer = all('div[contenteditable="true"],textarea').length > 0;
const loginUrl = /login|signin|sign-in|auth|otp|verify/i.test(location.pathname + ' ' + location.hash);
const inputs = all('input');
const low = (v) => (v || '').toLowerCase();
const attrText = (el) => [el.getAttribute('type'), el.getAttribute('autocomplete'), el.getAttribute('name'),
  el.getAttribute('placeholder'), el.id, el.getAttribute('inputmode'), el.getAttribute('aria-label')]
  .map((v) => v || '').join(' ').toLowerCase();
const phoneRe = /phone|mobile|cellphone|telephone|شماره|موبایل|تلفن/;
const isPhone = (el) => el.type === 'tel' || low(el.getAttribute('inputmode')) === 'tel' || phoneRe.test(attrText(el));
const otpRe = /one-?time|verification|otp|passcode|کد تایید|کد فعال|کد امنیتی|رمز یکبار/;
const passwordish = inputs.some((el) => el.type === 'password');
const phoneish = inputs.some(isPhone);
const otpish = inputs.some((el) => !isPhone(el) &&
  (otpRe.test(attrText(el)) || low(el.getAttribute('autocomplete')).includes('one-time-code')));
const numericEntry = inputs.some((el) => !isPhone(el) && low(el.getAttribute('inputmode')) === 'numeric');
const otpBoxes = inputs.filter((el) => el.maxLength === 1).length >= 4;
const qrish = all('[class*="qr" i],[id*="qr" i],[data-testid*="qr" i],img[alt*="qr" i]').length > 0;
const advRe = /login|sign ?in|log ?in|ورود|ادامه|ارسال کد|دریافت کد|کد تایید|enter phone|phone number|verification|send code|get code|رمز عبور|نام کاربری/i;
const advanceBtn = all('button,input[type="submit"]').some((el) =>
  advRe.test([el.textContent || '', el.value || '', el.getAttribute('aria-label') || ''].join(' ')));
const loginForm = loginUrl || passwordish || phoneish || otpish || numericEntry || otpBoxes || qrish ||
  (inputs.length > 0 && advanceBtn);
const contentish = ((document.body && document.body.innerText) || '').trim().length > 40;
const loggedIn = (loginForm && chatRows >= 3) || (!loginForm && (chatLike || composer || contentish));
return JSON.stringify({loggedIn, chatLike, chatRows, composer, loginForm, loginUrl, contentish, passwordish,
  phoneish, otpish, numericEntry, otpBoxes, qrish, advanceBtn, url: location.href});
)JS";
  return script;
}

core::Result<Json> home_check_json(cdp::CdpBackend& backend) {
  return eval_json(backend, "(function(){ " + home_check_script() + " })()");
}

}  // namespace secretary::cdp_login
