/*
 * Answers whether a page is logged in, in two stages, and holds text helpers for the login driver.
 * page_signed_in first asks a page-side check, which can only say no; a yes has to come from
 * llm_page_signed_in, which sends a snapshot to the model and reads its JSON verdict through the
 * kJudge table. The helpers turn received texts and step history into short bounded lines, and
 * login_flow_steps strips typed values and codes before remember_login_flow writes anything to
 * memory.
 */
#include "secretary/drive/judge.hpp"

#include <cstdio>

#include "core/board_time.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/cdp_login.hpp"
#include "secretary/drive/text.hpp"
#include "secretary/ops/login_texts.hpp"

namespace secretary::drive {

namespace {

using core::json::Json;
using core::record::field;

constexpr auto kJudge = core::record::table<SignedInJudge>(
    "SignedInJudge", field<&SignedInJudge::signed_in>("signedIn"), field<&SignedInJudge::evidence>("evidence"));

// Together these bound the wait for an empty page: up to 6 sleeps of 800 ms, so 4.8 seconds and 7
// snapshots before the page is given up as blank.
constexpr std::chrono::milliseconds kBlankWait{800};
constexpr int kBlankRetries = 6;

// Any of the five login-screen signals set to JSON true.
bool shows_login_screen(const Json& report) {
  // A report that is not an object carries no signal, so the caller goes on to the model.
  if (!report.is_object()) return false;
  for (const char* key : {"passwordish", "phoneish", "otpish", "otpBoxes", "qrish"}) {
    auto it = report.find(key);
    // The type is tested before get<bool>, which throws on another JSON type; a key holding 1 or
    // "true" therefore does not count as a signal.
    if (it != report.end() && it->is_boolean() && it->get<bool>()) return true;
  }
  return false;
}

// "fill 7 483920 -> …" as "fill 7 (value not kept)".
std::string without_value(const std::string& entry) {
  // Cuts at the second space: in "fill 7 483920 -> ok" the spaces at 4 and 6 leave "fill 7". An
  // entry with one space is kept whole before the suffix, and one with no space comes back
  // unchanged.
  const size_t kind_end = entry.find(' ');
  if (kind_end == std::string::npos) return entry;
  const size_t target_end = entry.find(' ', kind_end + 1);
  return entry.substr(0, target_end == std::string::npos ? entry.size() : target_end) + " (value not kept)";
}

// "the verification code 483920 arrived …" as "the verification code (not kept) arrived …".
std::string without_code(std::string line) {
  static constexpr std::string_view kMark = "verification code ";
  // A line may name several codes, so the search resumes just behind each mark. The inserted "(not
  // kept)" does not contain the mark, so the loop moves forward and ends.
  for (size_t at = line.find(kMark); at != std::string::npos; at = line.find(kMark, at + kMark.size())) {
    const size_t start = at + kMark.size();
    size_t end = line.find(' ', start);
    // A code that ends the line has no space after it; the replacement then runs to the end of the
    // line.
    if (end == std::string::npos) end = line.size();
    line.replace(start, end - start, "(not kept)");
  }
  return line;
}

}  // namespace

core::Result<SignedInJudge> SignedInJudge::from_json(const Json& v) { return kJudge.read(v); }

const std::string& judge_system_prompt() {
  // Built once and handed out by reference. The keys in the example reply at its end must stay the
  // same as the names in kJudge, which reads the model's answer.
  static const std::string prompt =
      "You are the session judge for the Zaderurud.\n"
      "You get a numbered snapshot of a web app page \u2014 it can be ANY web app\n"
      "(messenger, webmail, CRM, shop admin, dashboard, ...) \u2014 and answer ONE\n"
      "question: is this page showing a SIGNED-IN session, or is the app logged out?\n"
      "\n"
      "The rule is simple:\n"
      "- SIGNED IN: the page offers a way OUT of the account \u2014 a log out / sign out /\n"
      "  log off / exit button or menu item, an account/profile/avatar menu carrying\n"
      "  the user's name, email or phone, or account-specific data only a signed-in\n"
      "  user can see (their inbox, chats, orders, contacts, documents, dashboard).\n"
      "- LOGGED OUT: the page offers a way IN \u2014 a \"log in / sign in / register /\n"
      "  continue\" button or link as the page's main action, or any login form\n"
      "  (phone / username / password / one-time-code input, OTP digit boxes, QR\n"
      "  login), or a marketing/landing page with no account UI at all.\n"
      "\n"
      "When signals mix, a login form or a login button wins: the app is logged out.\n"
      "Be strict \u2014 a wrong \"signed in\" connects an app that cannot work.\n"
      "\n"
      "Respond with a single JSON object and nothing else:\n"
      "{\"signedIn\": true, \"evidence\": \"profile avatar with account menu and a log out entry visible\"}";
  return prompt;
}

bool snapshot_is_blank(std::string_view snapshot) {
  bool blank = true;
  // A return inside the lambda only skips the current line; the scan goes on. A single line that
  // reaches the last statement makes the snapshot non-blank, and a snapshot without lines stays
  // blank. The empty test must come first because front() and back() need at least one character.
  core::text::for_each_line(snapshot, [&](std::string_view raw) {
    const std::string_view line = core::text::trim(raw);
    if (line.empty() || line.starts_with("URL:") || line.starts_with("Title:")) return;
    // A bare element of the page's frame ("<html />", "<body />") shows nothing; a numbered
    // element ("[3]<button />") or a line of text does.
    if (line.front() == '<' && line.back() == '>') return;
    blank = false;
  });
  return blank;
}

bool page_signed_in(app_state::AppState& state, cdp::CdpBackend& browser, const Waits& waits) {
  // A failed home check is not a rejection: without a report the decision passes to the model. A
  // visible login form ends here and saves the model call.
  if (auto report = cdp_login::home_check_json(browser); report && shows_login_screen(*report)) return false;
  auto verdict = llm_page_signed_in(state, browser, waits);
  // Folds two cases into false: an error on the way and a verdict of "logged out". Callers that
  // must tell them apart use llm_page_signed_in.
  return verdict && *verdict;
}

core::Result<bool> llm_page_signed_in(app_state::AppState& state, cdp::CdpBackend& browser, const Waits& waits) {
  auto snap = browser.snapshot();
  if (!snap) return core::fail("snapshot failed: " + snap.error().message);
  // Tests before it sleeps, so a page with content costs no wait. Each round replaces the
  // snapshot, and the loop leaves early once one shows something.
  for (int i = 0; i < kBlankRetries && snapshot_is_blank(*snap); ++i) {
    // A false return from the sleep is treated as the caller's stop and becomes an error, not a
    // verdict.
    if (!waits.clock->sleep_for(kBlankWait, waits.stop)) return core::fail("the session judge was stopped");
    snap = browser.snapshot();
    if (!snap) return core::fail("snapshot failed: " + snap.error().message);
  }
  // The loop also ends when its retries are used up, so blankness is tested once more here to tell
  // the two exits apart.
  if (snapshot_is_blank(*snap)) return false;
  const std::string user = "Is this web app page signed in? Judge by profile/session evidence.\n\nPage snapshot:\n" +
                           truncate(*snap, 16000);
  auto reply = generate_selected(state,
                                 {llm::ChatRequestMessage::simple("system", judge_system_prompt()),
                                  llm::ChatRequestMessage::simple("user", user)},
                                 waits);
  if (!reply) return std::move(reply).error();
  // The fence is stripped first because the strict parser would reject a reply wrapped in a
  // Markdown code block.
  auto v = core::json::parse_strict(strip_json_fence(*reply));
  if (!v) return core::fail("session judge returned unparsable JSON: " + v.error().message);
  auto judge = SignedInJudge::from_json(*v);
  if (!judge) return core::fail("session judge returned unparsable JSON: " + judge.error().message);
  // Evidence is logged for a positive verdict only; a negative one returns without a trace.
  if (!judge->signed_in) return false;
  std::fprintf(stderr, "secretary: signed-in confirmed by the session judge: %s\n",
               truncate(judge->evidence, 300).c_str());
  return true;
}

std::string phone_texts_line(app_state::AppState& state, int64_t since_ms) {
  // Asks for at most 15 texts; the 900 limit below applies to the joined line, so long texts can
  // leave fewer than 15 visible.
  const auto texts = login::phone_recent_texts(state, since_ms, 15);
  if (texts.empty()) return "(nothing received yet)";
  std::string line;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) line += " | ";
    line += "[" + texts[i].first + "] " + texts[i].second;
  }
  return truncate(line, 900);
}

int64_t code_step_elapsed_ms(const std::optional<std::string>& started) {
  // Absent and unreadable times both give 0, so to the caller the step looks as if it had just
  // begun.
  if (!started) return 0;
  auto when = core::board_time::parse_rfc3339(*started);
  if (!when) return 0;
  using namespace std::chrono;
  // Uses the wall clock, since the start is a calendar time; a clock set back in between can make
  // the result negative.
  return duration_cast<milliseconds>(system_clock::now() - *when).count();
}

std::vector<std::string> login_flow_steps(const std::vector<std::string>& history) {
  std::vector<std::string> kept;
  for (const auto& e : history) {
    // Entries are sorted by prefix, and one that matches none, such as "action failed: …" or "USER
    // NOTE: …", is dropped. Fills and types must go through without_value, and SYSTEM lines
    // through without_code, or secrets would reach long-term memory.
    if (e.starts_with("fill") || e.starts_with("type"))
      kept.push_back(without_value(e));
    else if (e.starts_with("click") || e.starts_with("press"))
      kept.push_back(e);
    else if (e.starts_with("SYSTEM:"))
      kept.push_back(without_code(e));
  }
  return kept;
}

void remember_login_flow(const memory::MemoryService& memory, std::string_view app_id,
                         const webapp::WebAppSpec& spec, const std::vector<std::string>& history) {
  const auto steps = login_flow_steps(history);
  // Without this return an empty flow would be stored as a bare heading with no steps.
  if (steps.empty()) return;
  std::string body = "Login flow that worked for web app " + std::string(app_id) + " (" + spec.name + "): ";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) body += " | ";
    body += steps[i];
  }
  // A failed write is dropped: the login itself succeeded.
  (void)memory.add_ext("reference", {"secretary", std::string(app_id), "login"}, truncate(body, 600), 1.0f, true);
}

}  // namespace secretary::drive
