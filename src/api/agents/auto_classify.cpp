/*
 * Asks the model which agent should take a new task and turns its free-text reply into an agent
 * name and mode. The prompt joins fixed routing rules, the menu of agents, a shortened piece of
 * the recent chat and the task itself. The reply counts only if it can be matched to a listed
 * agent that is still found on a fresh lookup. Nothing is stored: the result goes back to the
 * caller, and progress goes to standard error.
 */
#include "api/agents/auto_classify.hpp"

#include <cstdio>

#include "agents/agents.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "llm/generate.hpp"

namespace api::agents {

// The order of the rules matters, as the model is told to apply the first that fits: a broken
// build goes to debug before planning is considered. The PLAN rule leans on the "First message of
// chat" line that auto_classify adds to the user message, so the two need to change together.
const char* const kRouterPrompt =
    "You are a fast router. Pick the single best agent (by its name) for the NEW task below, given the recent "
    "chat. Reply with ONLY the agent's name from the list \u2014 no quotes, no explanation, nothing else.\n"
    "\n"
    "The task and the chat may be written in ANY language, not just English. Route by MEANING, never by "
    "language: a request for a plan / design / blueprint in any language (e.g. Persian \u00abطرح بریز\u00bb, "
    "Arabic, Chinese, ...) counts exactly the same as the English word \"plan\".\n"
    "\n"
    "Routing rules (apply the first one that fits):\n"
    "- DEBUG: the user reports something is broken, failing, throwing errors, or asks to fix a bug / failing test "
    "/ crash. \u2192 pick the debug agent.\n"
    "- PLAN: this is the FIRST message of a new non-trivial task that builds/creates something new or redesigns "
    "something, AND it has not been done yet (no plan was already produced and approved in this chat). Words like "
    "\"design\", \"plan\", \"figure out how\", \"blueprint\" (or their equivalents in the task's language), "
    "multi-step, or any sizable new build all mean plan first \u2014 even if the user also says \"build\"/\"make\" "
    "it. Planning comes before implementation. \u2192 pick the plan agent.\n"
    "- BUILD: the user is asking to actually implement / continue / finish / tweak something (a plan was already "
    "given, or the task is a small concrete change, or it continues prior work in this chat). \u2192 pick the "
    "build agent (or a custom build-mode persona that fits).\n"
    "- Custom personas: if one clearly matches the task's domain better than the built-ins, pick it.\n"
    "\n"
    "Examples (agent names are illustrative):\n"
    "- \"Build me a todo app, plan it well and test everything\" \u2192 plan (new sizable build; planning comes "
    "first even though it also says build/test).\n"
    "- Persian \u00abیک طرح توسعه کامل بریز و کامل توسعه بده\u00bb \u2192 plan (asks for a plan first; the plan "
    "agent will hand off to build afterwards).\n"
    "- \"Fix the login crash / this test is failing\" \u2192 debug.\n"
    "- \"Add a dark-mode toggle to the settings page\" \u2192 build (small concrete change).\n"
    "- \"Continue\" right after a plan was presented \u2192 build (execute the approved plan).\n"
    "\n"
    "Available agents:\n";

namespace {

constexpr size_t kWindow = 8;
// Counted per message, so the recent chat holds at most 8 times 300, or 2400, characters of
// message content plus the role labels.
constexpr size_t kEntryChars = 300;
constexpr size_t kLoggedReplyChars = 120;

}  // namespace

std::optional<std::pair<std::string, std::string>> auto_classify(app_state::AppState& app,
                                                                 const std::string& session_id,
                                                                 const std::string& message_id,
                                                                 const std::string& text,
                                                                 const llm::LlmConfig& config) {
  const auto& data_dir = app.data_dir();
  // These are the candidates the reply is matched against; the menu is built by a separate read of
  // the persona folder.
  const std::vector<::agents::Agent> listed = ::agents::list(data_dir);
  const std::string menu = ::agents::classification_menu(data_dir);

  std::string recent;
  // The text is copied into `recent` inside the callback, so the model calls below run after the
  // store has been left.
  app.sessions.with([&](stores::sessions::SessionStore& s) {
    auto messages = s.get_messages(session_id);
    // The comparison keeps the unsigned subtraction from wrapping: 10 messages start at index 2, 5
    // messages at 0.
    const size_t from = messages.size() > kWindow ? messages.size() - kWindow : 0;
    for (size_t i = from; i < messages.size(); ++i) {
      const auto& m = messages[i];
      // The new message may already be stored and is sent under "New task", so it is left out here
      // rather than shown twice. Skipped messages still use up their place in the window: if it is
      // the last of 10, at most 7 others are shown.
      if (m.id == message_id || core::text::is_blank(m.content)) continue;
      if (!recent.empty()) recent += '\n';
      // Any role other than "user" is labelled as the assistant.
      recent += m.role == "user" ? "User" : "Assistant";
      recent += ": ";
      recent += core::text::take_chars(m.content, kEntryChars);
    }
  });
  // Has to be taken before the placeholder is filled in, since `recent` is never empty after that.
  // A window with only the new message or blank ones counts as the first message.
  const bool first = recent.empty();
  if (first) recent = "(none \u2014 this is the first message)";

  const std::vector<llm::ChatRequestMessage> messages{
      llm::ChatRequestMessage::simple("system", std::string(kRouterPrompt) + menu),
      llm::ChatRequestMessage::simple("user", "Recent chat:\n" + recent + "\n\nNew task:\n" + text +
                                                  "\n\nFirst message of chat: " + (first ? "yes" : "no") +
                                                  "\n\nAgent name:"),
  };

  // Both attempts send the same messages, one straight after the other. A failed call and an
  // unusable answer each use up one attempt.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto reply = llm::generate::generate(config, messages, {});
    if (!reply.ok()) {
      std::fprintf(stderr, "[auto-classify] session %s: attempt %d failed: %s\n", session_id.c_str(), attempt,
                   reply.error().to_string().c_str());
      continue;
    }
    const std::string& answer = reply->text;
    if (auto name = ::agents::parse_classifier_answer(answer, listed)) {
      // The folder is read again, so a persona removed while the model was answering is not
      // picked, and the mode returned is the current one. If the lookup finds nothing, control
      // falls through to the log line below and the attempt is spent.
      if (auto agent = ::agents::get(data_dir, *name)) {
        std::fprintf(stderr, "[auto-classify] session %s: picked '%s' (mode: %s)\n", session_id.c_str(),
                     agent->name.c_str(), agent->mode.c_str());
        return std::make_pair(agent->name, agent->mode);
      }
    }
    // The reply is cut before it is quoted, so the limit of 120 applies to its own characters and
    // not to what quoting adds.
    std::fprintf(stderr, "[auto-classify] session %s: attempt %d unparseable answer %s\n", session_id.c_str(),
                 attempt, core::text::debug_quoted(core::text::take_chars(answer, kLoggedReplyChars)).c_str());
  }
  return std::nullopt;
}

}  // namespace api::agents
