// Page scripts of the Zaderurud's login flow that the session judge needs: the evaluation of
// a script whose answer is JSON text, and the home check, which reports the visible signs of
// a signed-in application against those of a login or entry screen.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"

namespace secretary::cdp_login {

// The page helpers the login scripts start with: `vis(el)`, whether an element is shown and
// takes room, and `all(selector)`, the shown elements that match.
inline constexpr std::string_view kVisibleJs = R"JS(
const vis = (el) => {
  if (!el) return false;
  const s = getComputedStyle(el);
  if (s.display === 'none' || s.visibility === 'hidden') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const all = (sel) => Array.from(document.querySelectorAll(sel)).filter(vis);
)JS";

// Evaluates the script; a string answer is read as JSON ("page returned invalid JSON: {}"),
// any other value comes back unchanged; evaluation errors pass through.
core::Result<core::json::Json> eval_json(cdp::CdpBackend& backend, const std::string& script);

// The body of the home-check script (a function body ending in `return`).
const std::string& home_check_script();

// The home-check report: "loggedIn", "chatLike", "chatRows", "composer", "loginForm",
// "loginUrl", "contentish", "passwordish", "phoneish", "otpish", "numericEntry", "otpBoxes",
// "qrish", "advanceBtn", "url"; or the evaluation's error text.
core::Result<core::json::Json> home_check_json(cdp::CdpBackend& backend);

}  // namespace secretary::cdp_login
