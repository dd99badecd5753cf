// The session judge: does the app's page show a signed-in session? A cheap page-side home
// check rejects a page that still shows a login form; otherwise the Zaderurud's model judges a
// numbered snapshot strictly. Any failure on the way counts as "not signed in". Also the small
// helpers of the login driver: the line of texts that reached the Zaderurud's phone, the age
// of the code step, and the memory entry of a login flow that worked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "memory/service.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/webapp.hpp"

namespace secretary::drive {

struct SignedInJudge {
  bool signed_in = false;
  std::string evidence;

  static core::Result<SignedInJudge> from_json(const core::json::Json& v);
};

// The judge's system prompt (no final line feed).
const std::string& judge_system_prompt();

// True when a snapshot shows nothing: only its "URL:" and "Title:" header lines and bare
// elements without a number or text ("<html />").
bool snapshot_is_blank(std::string_view snapshot);

// True only when the page is judged signed in; page, model and reply failures give false.
bool page_signed_in(app_state::AppState& state, cdp::CdpBackend& browser, const Waits& waits = {});

// The model half: a verdict, or "snapshot failed: {}", the model error's text, or
// "session judge returned unparsable JSON: {}". A page still blank after 6 waits of 800 ms is
// the verdict false, without a model call.
core::Result<bool> llm_page_signed_in(app_state::AppState& state, cdp::CdpBackend& browser, const Waits& waits = {});

// "[kind] text | [kind] text" of at most 15 texts since `since_ms`, cut to 900 characters;
// "(nothing received yet)" when there are none.
std::string phone_texts_line(app_state::AppState& state, int64_t since_ms);

// Milliseconds from the RFC 3339 time to now (negative for a future time); 0 when absent or
// unreadable.
int64_t code_step_elapsed_ms(const std::optional<std::string>& started);

// The entries of a login history kept for memory: clicks, presses and SYSTEM lines as they
// are, fills and types without their values, one-time codes left out of SYSTEM lines.
std::vector<std::string> login_flow_steps(const std::vector<std::string>& history);

// Stores "Login flow that worked for web app {id} ({name}): {steps joined by " | "}" cut to
// 600 characters (tags "secretary", app id, "login"); nothing when no step is kept.
void remember_login_flow(const memory::MemoryService& memory, std::string_view app_id,
                         const webapp::WebAppSpec& spec, const std::vector<std::string>& history);

}  // namespace secretary::drive
