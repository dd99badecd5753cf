/*
 * Turns one session's bus events into terminal output in a single loop on the calling thread. It
 * subscribes, shows text the message already holds, then handles events until the turn ends, and
 * finally commits the live tail, prints the summary and unsubscribes. The map of streamed text
 * links the deltas of a part to its later whole form, so that text is not shown twice. A question
 * holds up the loop until it is answered, and the answer goes back through the engine.
 */
#include "cli/render_session.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "cli/live.hpp"
#include "cli/spinner.hpp"
#include "cli/style.hpp"
#include "cli/writer.hpp"
#include "md/render.hpp"
#include "questions/pending_questions.hpp"

namespace cli::cmd {

using core::json::Json;

std::string elapsed_text(double s) {
  char buf[64];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%.1fs", s);
  } else {
    // Minutes are cut down and the remaining seconds rounded: 75.4 gives 1 and 15, so "1m 15s".
    auto minutes = static_cast<long long>(std::floor(s / 60));
    auto rest = static_cast<long long>(std::llround(std::fmod(s, 60)));
    std::snprintf(buf, sizeof buf, "%lldm %llds", minutes, rest);
  }
  return buf;
}

namespace {

// A value that is no object, a missing key and a value that is no string all give the fallback, so
// an oddly shaped event does not throw here.
std::string str_of(const Json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

void render_session(api::ApiState& engine, const std::string& session_id, const std::string& message_id) {
  app_state::AppState& app = *engine.app;
  // Subscribed before the stored message is read, so that events published in between still reach
  // the loop.
  auto events = app.bus().subscribe(session_id);
  std::optional<Spinner> spinner = Spinner::start("thinking…");
  // Called before each kind of output so the spinner does not share its line. After the first call
  // the optional is empty and further calls do nothing.
  auto stop_spinner = [&] {
    if (spinner) {
      spinner->stop();
      spinner.reset();
    }
  };
  FileWriter out(stdout);
  std::optional<live::LiveMarkdown> live;
  // The live region moves the cursor and erases rows, which makes sense only on a terminal;
  // otherwise the text is written straight through.
  if (style::stdout_is_tty()) live.emplace();
  style::UnstyledOut unstyled;
  const bool err_tty = style::stderr_is_tty();
  const auto started = std::chrono::steady_clock::now();
  std::map<std::string, std::string> streamed;  // part id -> text its deltas showed

  auto get_message = [&] {
    return app.sessions.with([&](auto& s) { return s.get_message(session_id, message_id); });
  };
  if (live) {
    if (auto m = get_message(); m && !m->content.empty()) live->push(out, m->content);
  }

  while (auto ev = events.recv()) {
    const Json& props = ev->properties;
    if (ev->type == "message.part") {
      Json part = props.is_object() && props.contains("part") ? props["part"] : Json::object();
      if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) continue;
      const std::string type = part["type"].get<std::string>();
      if (type == "text" || type == "text_delta" || type == "reasoning") {
        stop_spinner();
        std::string text = str_of(part, "text", "");
        // The run streams a part as deltas and then announces it whole under the same id;
        // the whole part adds only what its deltas did not show.
        const std::string id = str_of(part, "id", "");
        // Deltas "Hel" and "lo" followed by the whole part "Hello!" leave "Hello" in the map, so
        // only "!" is written. A part without an id is not tracked and is shown in full.
        if (!id.empty()) {
          auto seen = streamed.find(id);
          if (type == "text_delta") {
            streamed[id] += text;
          } else if (seen != streamed.end()) {
            // Reasoning shown as deltas is not repeated. A whole text that does not begin with
            // what was shown is skipped too, since written output cannot be taken back.
            if (type == "reasoning" || text.compare(0, seen->second.size(), seen->second) != 0) continue;
            text.erase(0, seen->second.size());
            seen->second += text;
          }
        }
        if (live) {
          live->push(out, text);
        } else {
          out.write(unstyled(text));
          out.flush();
        }
      } else if (type == "reasoning_delta") {
        stop_spinner();
        // Recorded even when standard error is no terminal: the entry is what keeps the later
        // whole reasoning part out of the answer on standard output.
        if (std::string id = str_of(part, "id", ""); !id.empty()) streamed[id] += str_of(part, "text", "");
        if (err_tty) err(style::muted() + "∴ " + md::render::clean_text(str_of(part, "text", ""), true) + style::reset());
      } else if (type == "tool") {
        stop_spinner();
        if (err_tty)
          err("\r" + style::muted() + " ⚙ " + md::render::clean_text(str_of(part, "name", "tool")) + style::reset() + "\n");
      } else if (type == "compaction") {
        stop_spinner();
        if (err_tty) err("\r" + style::muted() + " ▚ session compacted" + style::reset() + "\n");
      } else if (type == "question") {
        stop_spinner();
        // With nothing left painted, a prompt printed afterwards cannot upset the row count that
        // the next erase relies on.
        if (live) live->flush(out);
      }
    } else if (ev->type == "question.asked") {
      stop_spinner();
      // What the agent asks reaches the terminal without its control characters or escape
      // sequences, as the rendered answer does.
      std::string question = md::render::clean_text(str_of(props, "question", ""), true);
      std::string request_id = str_of(props, "request_id", "");
      std::string kind = md::render::clean_text(str_of(props, "kind", "ask"));
      std::vector<std::string> options;
      if (props.is_object() && props.contains("options") && props["options"].is_array())
        for (const auto& o : props["options"])
          if (o.is_string()) options.push_back(o.get<std::string>());
      if (err_tty) err("\r\x1b[K");
      // Written even when standard error is no terminal, unlike the notices, because the user is
      // about to be asked for an answer.
      err("\n" + style::accent() + "? " + question + style::reset() + " (" + kind + ")\n");
      auto answers = prompt_answers(options);
      if (engine.questions) {
        // No answers means the request is rejected rather than left open. The results are dropped,
        // so a failed reply is not reported.
        if (answers.empty()) (void)engine.questions->reject(app, request_id);
        else (void)engine.questions->reply(app, request_id, answers);
      }
    } else if (ev->type == "session.idle" || ev->type == "message.completed") {
      break;
    }
  }

  // A turn can end without any part, with the spinner still running.
  stop_spinner();
  if (live) {
    // Commits the tail before the summary, which would otherwise land on the painted rows.
    live->flush(out);
    live.reset();
  } else {
    out.write("\n");
  }
  // Read again because cost and token counts are wanted as they stand at the end of the turn.
  if (auto m = get_message(); m && err_tty) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char cost[32];
    std::snprintf(cost, sizeof cost, "%.4f", m->cost);
    err("\n" + style::success() + " ✓ " + elapsed_text(secs) + style::reset() + " · " +
        std::to_string(m->tokens.input) + "t in / " + std::to_string(m->tokens.output) + "t out · $" + cost +
        style::reset() + "\n");
  }
  out.flush();
  // The loop leaves by break so that this is reached; a return added above would have to
  // unsubscribe as well.
  app.bus().unsubscribe(session_id);
}

}  // namespace cli::cmd
