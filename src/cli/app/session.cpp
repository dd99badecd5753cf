// Commands on the conversation as a whole and on the working folder: compaction and review
// (one plain model reply each, on the interface thread), diff, undo and redo of turns, the
// timeline, copy and export of the transcript, new session, rename and the starter AGENTS.md.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/app/app.hpp"
#include "cli/app/input.hpp"
#include "cli/screen/capture.hpp"
#include "cli/screen/session_ops.hpp"
#include "cli/stream.hpp"
#include "core/unicode.hpp"
#include "llm/modelinfo.hpp"

namespace cli::app {

namespace {

// Sent as the system prompt of compact. Its last sentence matters because the reply is put into
// the transcript as it comes.
const char* const kCompactor =
    "You are a session compactor. Summarize the following conversation into a concise, information-dense summary "
    "that preserves every decision, file touched, command run, and open question. Use Markdown with short headers. "
    "Output only the summary.";
const char* const kReviewer =
    "You are a senior code reviewer. Review the uncommitted changes below and report concrete findings: bugs, "
    "regressions, missing error handling, style issues, and missing tests. Reference file paths and line numbers. "
    "Be specific and concise.";
const char* const kAgentsStarter =
    "# AGENTS.md\n\n## Project\n\nDescribe the project, the stack, and the commands to\nbuild / test / lint it so "
    "the agent can work efficiently.\n\n## Guidelines\n\n- Run the test suite before declaring a change done.\n";

std::string markdown_form(const std::vector<Entry>& entries) {
  return screen::transcript_markdown(
      entries,
      [](const Entry& e) { return e.kind == EntryKind::User ? 'u' : e.kind == EntryKind::Assistant ? 'a' : 0; },
      [](const std::string& t) { return core::text::trim_end(t); });
}

// Leaves out the interface's own notices, so they don't reach the summary. When the session holds
// nothing else the result is empty, which compact reports as nothing to do. An earlier summary is
// an assistant entry and is therefore included.
std::string conversation_form(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) {
    if (e.kind == EntryKind::System) continue;
    out += e.kind == EntryKind::User ? "\n## User\n" : "\n## Assistant\n";
    out += e.text;
  }
  return out;
}

std::string local_time(const char* fmt, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills a local struct instead of the static one that localtime shares. The buffer
  // must hold the formatted text and its terminator; "%H:%M:%S" needs nine bytes.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

// Lowers ASCII letters, keeps letters and digits of other scripts, and turns each other character
// into a dash, then trims dashes at both ends. "Fix: a/b!" becomes "fix--a-b-" and then
// "fix--a-b"; inner runs are not merged. A title with nothing left gives "session".
std::string sanitize_filename(std::string_view title) {
  std::string out;
  size_t i = 0;
  while (i < title.size()) {
    size_t start = i;
    char32_t c = core::text::next_code_point(title, i);
    // isalnum is defined only for unsigned char values and EOF, so the test against 128 has to
    // come before it; larger code points go to is_word_char.
    bool keep = c == '-' || c == '.' || c == '_' || (c < 128 ? std::isalnum(int(c)) != 0 : is_word_char(c));
    if (!keep) out += '-';
    else if (c >= 'A' && c <= 'Z') out += char(c - 'A' + 'a');
    else out.append(title.substr(start, i - start));
  }
  size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return "session";
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

// Shows the notice itself, so a caller only has to return when this is true.
bool App::busy_guard() {
  if (!busy) return false;
  system("wait for the current run to finish first");
  return true;
}

ModelConfig App::request_config() const { return config->snapshot(); }

void App::add_reply_entry(const std::string& text) {
  Entry e;
  e.kind = EntryKind::Assistant;
  e.text = text;
  e.time = std::chrono::system_clock::now();
  e.done = true;
  // The lines are built before the entry is moved into the list. The minimum of 20 gives a usable
  // width even while `wrap_width` is still zero or very small.
  e.build_lines(std::max<size_t>(wrap_width, 20));
  entries.push_back(std::move(e));
  scroll = 0;
  dirty = true;
}

namespace {

// Passes on the four connection settings and leaves the rest of LlmConfig at its defaults.
core::Result<cmd::Reply> one_reply(const ModelConfig& m, const std::string& system, const std::string& user) {
  llm::LlmConfig c;
  c.provider = m.provider;
  c.model = m.model;
  c.api_key = m.api_key;
  c.base_url = m.api_base;
  return cmd::stream_pure(c, system, user);
}

}  // namespace

// Replaces the conversation with a model-written summary. The entries are cleared only after the
// reply has arrived, so a failed request leaves the conversation untouched.
void App::compact() {
  if (busy_guard()) return;
  std::string conv = conversation_form(entries);
  if (core::text::is_blank(conv)) {
    system("nothing to compact yet");
    return;
  }
  status = "compacting…";
  dirty = true;
  // One snapshot serves both the request and the cost lookup, so the price belongs to the model
  // that was actually asked.
  ModelConfig m = request_config();
  auto r = one_reply(m, kCompactor, conv);
  if (!r) {
    status = "error: " + r.error().message;
    system("compact failed: " + r.error().message);
    return;
  }
  double cost = modelinfo::usage_cost(r->usage, modelinfo::lookup(m.model));
  entries.clear();
  // The redo stack holds entries taken from the old conversation; restoring them after the summary
  // would mix the two.
  redo_stack.clear();
  tokens_in += r->usage.input;
  tokens_out += r->usage.output;
  cost_total += cost;
  status = "✓ compacted · " + std::to_string(r->usage.input) + "t in / " + std::to_string(r->usage.output) + "t out";
  // The notice and the summary are added after the clear, which would otherwise remove them. The
  // count covers the text sent, headings included.
  system("Compacted " + std::to_string(core::text::char_count(conv)) + " characters to a summary:");
  add_reply_entry(r->text);
}

void App::review_changes() {
  // Only the ends of the listing are trimmed of line breaks: its first column is git's own.
  std::string st(core::text::trim_end(screen::git_output(cwd, {"status", "--short"}).value_or("")));
  // Erasing up to the first other character keeps a leading space: "\n M a.c" becomes " M a.c". If
  // there is no such character, the whole string goes.
  st.erase(0, st.find_first_not_of("\r\n") == std::string::npos ? st.size() : st.find_first_not_of("\r\n"));
  if (st.empty()) {
    system("no uncommitted changes to review");
    return;
  }
  std::string diff = screen::git_output(cwd, {"diff", "--stat", "-p"}).value_or("");
  // Status can list files while the diff is blank, because plain `git diff` leaves out untracked
  // files and changes that are fully staged. The list alone is shown then, with no model request.
  if (core::text::is_blank(diff)) {
    system("changed files (no textual diff):\n" + st);
    return;
  }
  status = "reviewing…";
  dirty = true;
  ModelConfig m = request_config();
  auto r = one_reply(m, kReviewer, "## git status\n" + st + "\n\n## diff\n" + diff);
  if (!r) {
    status = "error: " + r.error().message;
    // The status and diff are already at hand, so a failed request still gives the user something
    // to read.
    system("review failed (" + r.error().message + ") — showing the raw diff instead:\n" + st + "\n\n" + diff);
    return;
  }
  tokens_in += r->usage.input;
  tokens_out += r->usage.output;
  cost_total += modelinfo::usage_cost(r->usage, modelinfo::lookup(m.model));
  status = "✓ review · " + std::to_string(r->usage.input) + "t in / " + std::to_string(r->usage.output) + "t out";
  system("Code review of uncommitted changes:");
  add_reply_entry(r->text);
}

void App::show_diff() {
  // The folder is copied so that the callback holds its own string and does not depend on the App
  // object.
  std::string dir = cwd;
  show_captured([dir] {
    auto out = screen::git_output(dir, {"diff", "--stat", "-p"});
    std::string text;
    if (!out) {
      text = "not a git repository (or git missing) at " + dir + "\n";
    } else {
      std::istringstream in(*out);
      std::string line, joined;
      size_t n = 0;
      // The count is tested before reading, so at most 400 lines are taken. Line feeds go between
      // lines and one is added at the end; n == 0 means git succeeded with no output.
      while (n < 400 && std::getline(in, line)) {
        if (n) joined += "\n";
        joined += line;
        ++n;
      }
      text = n == 0 ? "No changes (working tree is clean).\n" : joined + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  });
}

// Undo and redo share `redo_stack`, and both are refused during a run, which may still be working
// on the entries. The predicate tells undo_run which entries came from the user.
void App::undo_turn() {
  if (busy_guard()) return;
  auto n = screen::undo_run(entries, redo_stack, [](const Entry& e) { return e.kind == EntryKind::User; });
  if (!n) system("nothing to undo");
  else system("undo: removed " + std::to_string(*n) + " entries — `/redo` (or ctrl+x r) restores them");
}

void App::redo_turn() {
  if (busy_guard()) return;
  auto n = screen::redo_run(entries, redo_stack);
  if (!n) system("nothing to redo");
  else system("redo: restored " + std::to_string(*n) + " entries");
}

void App::show_timeline() {
  if (entries.empty()) {
    system("no messages yet");
    return;
  }
  std::string lines;
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // The labels are all three characters long, so the columns line up.
    const char* kind = e.kind == EntryKind::User ? "you" : e.kind == EntryKind::Assistant ? "ai " : "sys";
    if (i) lines += "\n";
    // An entry without a time gets an empty time field instead of a made-up one.
    lines += screen::timeline_row(i, e.time ? local_time("%H:%M:%S", *e.time) : "", kind, e.text, 64);
  }
  system("Session `" + title + "` — " + std::to_string(entries.size()) +
         " entries (jump by scrolling; newest is at the bottom):\n" + lines);
}

void App::copy_transcript() {
  auto p = screen::write_private_temp(transcript_file_, "tolvane-transcript-", ".md", markdown_form(entries));
  if (!p) system("copy failed: " + p.error().message);
  else system("→ transcript written to " + p->string());
}

void App::export_transcript() {
  // The title is cleaned first because a slash in it would point into another folder. "My Plan" at
  // 14:05:09 gives "session-my-plan-140509.md" in the working folder.
  auto path = std::filesystem::path(cwd) /
              ("session-" + sanitize_filename(title) + "-" + local_time("%H%M%S", std::chrono::system_clock::now()) +
               ".md");
  auto st = screen::write_user_file(path, "# " + title + "\n\n" + markdown_form(entries));
  if (!st) system("export failed: " + st.error().message);
  else system("→ exported " + std::to_string(entries.size()) + " entries to " + path.string());
}

// Clears the conversation, its counters and the unsent input, while mode, agent, model and
// provider stay. The notice comes last so that the clear does not remove it.
void App::new_session() {
  if (busy_guard()) return;
  entries.clear();
  activity.clear();
  redo_stack.clear();
  tokens_in = tokens_out = 0;
  cost_total = 0;
  status = "ready";
  input.clear();
  cursor = 0;
  scroll = 0;
  title = "untitled";
  system("New session started.");
}

void App::start_rename() {
  system("Rename the session (current: `" + title + "`) — type a new title, empty to cancel.");
  // Any wizard in progress is dropped. The new title is then handled by the Rename case of
  // wizard_text, and no overlay is needed for it.
  flow = Flow{};
  flow.step = Flow::Step::Rename;
}

void App::init_agents_md() {
  auto path = std::filesystem::path(cwd) / "AGENTS.md";
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is missing still counts as
  // existing and the starter text is not written through it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto st = screen::write_user_file(path, kAgentsStarter);
    if (!st) system("could not write " + st.error().message);
    else system("Created " + path.string() + " — edit it to steer the agent.");
    return;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    system("could not read " + path.string() + ": " + std::strerror(errno));
    return;
  }
  std::string line, shown;
  // Shows at most the first 40 lines. The text is repaired before display because the file may
  // contain bytes that are not valid UTF-8.
  for (size_t n = 0; n < 40 && std::getline(f, line); ++n) {
    if (n) shown += "\n";
    shown += line;
  }
  system("AGENTS.md exists at " + path.string() + ":\n\n" + core::text::repair_utf8(shown));
}

}  // namespace cli::app
