// The plain fallback screen: entries, drawing, the terminal size, keys, submission and the
// loop on the process's terminal.
#include "cli/screen/plain.hpp"

#include "cli/screen/session_ops.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "cli/app/app.hpp"
#include "cli/app/input.hpp"
#include "core/unicode.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "md/width.hpp"
#include "tools/platform.hpp"

namespace cli::screen {

namespace {

using app::term::Key;
using app::term::KeyCode;

// Appended to the system text of prompts sent in mode "debug". A running worker keeps the text it
// was started with, so a mode change counts from the next prompt.
const char* const kDebugInstructions =
    "You are in DEBUG MODE: a closed-loop debugger. The workspace's test suite, compiler/linter, coverage and "
    "environment-perturbation oracles have already produced an evidence pack you were given. Work evidence-first: "
    "run run_tests to see what is failing, rank_suspects to find the code to blame (argue from the failing frame "
    "and its caller chain, not from guesses), and coverage_report to spot never-executed code. Fix one root cause "
    "at a time and re-run run_tests after each edit. When you believe the issues are fixed, call verify_fix — it "
    "re-runs the oracles against the pre-fix baseline and requires every baseline failure to pass while nothing "
    "regresses. Do NOT call final_answer until verify_fix returns VERIFY: PASS. If verify_fix reports regressions "
    "or new failures, the verifier will revert your edits and ask you to retry with a different approach.";

const char* const kPlanInstructions =
    "You are in PLAN MODE (planning phase). Your job is to analyze the request and its context, then produce a "
    "clear step-by-step plan for what should be done. In this phase you are read-only: do NOT modify, create, or "
    "delete any files, and do not run commands that change the system. Present the plan as your final answer. If "
    "the user asks you to implement it now, explain that you are currently in the planning phase and they can "
    "switch to the build persona to carry out the plan — do not attempt edits yourself.";

// draw clips this to the wrap width, so a narrow terminal loses the hints at the right end first.
// The keys named here are handled in on_key and submit, and the two have to change together.
const char* const kFooter =
    "⏎ send · Alt+M mode · ←→ Home/End edit · Alt+↑/↓ history · ↑/↓ scroll · ^C stop · /exit quit";

std::string fmt3(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// Takes zero-based positions while the terminal counts from one: row 0, column 0 becomes
// "\x1b[1;1H".
void move_to(std::string& out, size_t row, size_t col) {
  out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H";
}

// COLUMNS / LINES: trimmed decimal digits with an optional "+"; nullopt otherwise.
std::optional<uint64_t> env_number(const char* name, uint64_t max) {
  const char* v = std::getenv(name);
  if (!v || !core::text::is_valid_utf8(v)) return std::nullopt;
  std::string_view s = core::text::trim(v);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, so n can neither wrap nor pass max. With max 65535 and n 6553, a
    // next digit 5 gives a limit of 6553 and is accepted; a digit 6 gives 6552 and is refused.
    if (n > (max - uint64_t(c - '0')) / 10) return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

std::optional<std::pair<size_t, size_t>> tty_size() {
  struct winsize ws{};
  // A terminal may answer the call and still report zero columns or rows; that counts as no size,
  // so term_size moves on to its defaults.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
    return std::pair<size_t, size_t>{ws.ws_col, ws.ws_row};
  return std::nullopt;
}

std::string first_line(const std::string& text) {
  std::string l = text.substr(0, text.find('\n'));
  if (!l.empty() && l.back() == '\r') l.pop_back();
  return l;
}

bool is_word(char32_t c) { return app::is_word_char(c); }

// The byte index past the end of the word after `pos`.
size_t word_end(std::string_view text, size_t pos) {
  // Two passes: first over characters that are not part of a word, then over the word itself. In
  // "foo  bar", position 3 skips two spaces and ends at 8, while position 1 ends at 3. `j` reads
  // ahead, and `i` moves only once the character is accepted, so it stays on a character boundary.
  size_t i = pos;
  while (i < text.size()) {
    size_t j = i;
    if (is_word(core::text::next_code_point(text, j))) break;
    i = j;
  }
  while (i < text.size()) {
    size_t j = i;
    if (!is_word(core::text::next_code_point(text, j))) break;
    i = j;
  }
  return i;
}

size_t prev_boundary(std::string_view text, size_t pos) {
  // One byte back may land inside a multi-byte character, so floor_boundary then moves to where
  // that character starts. Position 0 is handled apart because the unsigned subtraction would
  // wrap.
  return pos == 0 ? 0 : core::text::floor_boundary(text, pos - 1);
}

}  // namespace

// ---- entries and text helpers ------------------------------------------------------------

std::string clock_text(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills a tm of its own instead of the static one that localtime shares between threads; a reply
  // worker may be running at the same time.
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}


std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last piece without a line feed is kept as it is, a trailing "\r" included. "a\r\n\nb"
    // gives "a", "" and "b"; an empty text gives no lines.
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    start = nl + 1;
  }
  return out;
}

// Rebuilds every line from `text`, so it can be repeated after each streamed piece and each
// resize. The one empty line of an empty reply gives draw a first line to put the time stamp on.
void Entry::build_lines(size_t width) {
  md::render::Style style;
  style.color = false;
  lines = split_lines(md::render::render(md::parse::parse(text), style, width));
  if (lines.empty()) lines.emplace_back();
}

size_t word_start(std::string_view text, size_t pos) { return app::word_start(text, pos); }

std::string clip_display(std::string_view text, size_t max) { return app::clip_display(text, max); }

std::string timeline_row(size_t index, const std::string& time, const std::string& label, const std::string& text,
                         size_t clip) {
  char num[24];
  // A minimum width of three keeps the columns aligned up to index 999: index 7 starts the row as
  // "  7".
  std::snprintf(num, sizeof num, "%3zu", index);
  return std::string(num) + "  " + time + "  " + label + "  " + clip_display(first_line(text), clip);
}

void system(Screen& s, const std::string& text) {
  Entry e("system", text);
  // The text is only split, not rendered as Markdown, so command output keeps its characters and
  // spacing. For the same reason run leaves these entries out when it wraps again after a resize.
  e.lines = split_lines(text);
  e.time = std::chrono::system_clock::now();
  s.entries.push_back(std::move(e));
  // Back to the newest line, so the message is in view even if the user had scrolled up.
  s.scroll = 0;
  s.dirty = true;
}

std::pair<size_t, uint16_t> term_size() {
  auto cols = env_number("COLUMNS", UINT64_MAX);
  auto rows = env_number("LINES", 65535);
  // Values below 20 columns or 8 rows are set aside. They still count as given, so COLUMNS=100
  // with LINES=5 takes neither and falls through to the terminal's own size.
  bool c_ok = cols && *cols >= 20, r_ok = rows && *rows >= 8;
  auto tty = tty_size();
  if (c_ok && r_ok) return {size_t(*cols), uint16_t(*rows)};
  // One usable variable is completed from the terminal: COLUMNS=100 without LINES on a 120 by 40
  // terminal gives 100 by 40, or 100 by 24 when the terminal's row count is unknown or below 8.
  if (c_ok && !rows) return {size_t(*cols), uint16_t(tty && tty->second >= 8 ? tty->second : 24)};
  if (!cols && r_ok) return {tty && tty->first >= 20 ? tty->first : 80, uint16_t(*rows)};
  if (tty && tty->first >= 20 && tty->second >= 8) return {tty->first, uint16_t(std::min<size_t>(tty->second, 65535))};
  return {80, 24};
}

// ---- drawing -----------------------------------------------------------------------------

std::string shown_input(const Screen& s) {
  // The API key being typed is never shown: one bullet per character.
  if (s.flow.state != Flow::State::ApiKey) return s.input;
  // Counts characters, not bytes, to stay in step with the cursor position that input_view takes
  // from the real input: "é" is two bytes but one bullet.
  std::string out;
  for (size_t n = core::text::char_count(s.input); n > 0; --n) out += "•";
  return out;
}

std::pair<std::string, size_t> input_view(const Screen& s) {
  // One glyph per character: line feeds show as "↵" and tabs as a space, so a pasted block
  // stays on the input row; a text wider than the row shows the part around the cursor.
  std::string shown = shown_input(s);
  // The cursor is a byte index into the real input. It is turned into a character count here
  // because bullets and "↵" have other byte lengths than the characters they stand for.
  size_t cursor_chars = core::text::char_count(std::string_view(s.input).substr(0, s.cursor));
  std::vector<std::pair<std::string, size_t>> glyphs;
  size_t i = 0;
  while (i < shown.size()) {
    size_t at = i;
    char32_t c = core::text::next_code_point(shown, i);
    if (c == '\n') glyphs.push_back({"↵", 1});
    else if (c == '\t') glyphs.push_back({" ", 1});
    else glyphs.push_back({shown.substr(at, i - at), unicode::char_width(c)});
  }
  cursor_chars = std::min(cursor_chars, glyphs.size());
  size_t avail = s.width > 3 ? s.width - 3 : 1;  // after "> ", the last column left free
  size_t total = 0;
  for (auto& g : glyphs) total += g.second;
  size_t first = 0, lead = 0;
  if (total > avail) {
    // Start late enough that "…" and the text up to the cursor fit.
    size_t upto = 0;
    // Example with width 23, so avail 20, and 30 one-column characters with the cursor at the end:
    // upto starts at 30, and eleven glyphs are dropped until 19 columns plus one for "…" fit. The
    // cursor column is then 2 + 1 + 19 = 22, the last one counted from zero.
    for (size_t k = 0; k < cursor_chars; ++k) upto += glyphs[k].second;
    while (first < cursor_chars && upto + 1 > avail) upto -= glyphs[first++].second;
    if (first > 0) lead = 1;
  }
  std::string text = lead ? "…" : "";
  size_t used = lead, col = 2 + lead;
  for (size_t k = first; k < glyphs.size(); ++k) {
    // A wide character that would only half fit is left out whole, as is all that follows it.
    if (used + glyphs[k].second > avail) break;
    if (k < cursor_chars) col += glyphs[k].second;
    text += glyphs[k].first;
    used += glyphs[k].second;
  }
  return {text, col};
}

void draw(Screen& s, std::string& out) {
  // The size is read anew for each full frame and stored first, because wrap_width and input_view
  // below work from the stored width.
  auto [w, h] = term_size();
  s.width = w;
  s.height = h;
  size_t wrap = s.wrap_width();
  out += "\x1b[39m\x1b[1;1H\x1b[J";
  std::string header = std::string("TolVane  ") + (s.streaming ? "◉" : "○") + " [" + s.mode + "] " + s.model +
                       "  in:" + std::to_string(s.input_total) + "  out:" + std::to_string(s.output_total) + "  $" +
                       fmt3(s.cost_total) + "   " + s.status + " · /help for commands";
  out += "\x1b[38;5;7m" + clip_display(header, wrap) + "\x1b[39m\x1b[K";

  std::vector<const std::string*> lines;
  std::vector<std::string> owned;  // role lines and stamped first lines
  // `lines` holds pointers into `owned`, so it must not reallocate while they are in use. An entry
  // adds at most two strings, a tool label and a stamped first line; adding a third kind means
  // reserving more.
  owned.reserve(s.entries.size() * 2);
  static const std::string kEmpty, kCaret = "  ▌", kYou = "─ you ─", kAi = "─ ai ─";
  for (const Entry& e : s.entries) {
    if (e.role == "you") lines.push_back(&kYou);
    else if (e.role == "ai") lines.push_back(&kAi);
    else if (e.role == "tool") {
      owned.push_back("─ ⚙ " + first_line(e.text));
      lines.push_back(&owned.back());
    }
    for (size_t i = 0; i < e.lines.size(); ++i) {
      if (i == 0 && s.show_timestamps && e.time) {
        owned.push_back("[" + clock_text(*e.time) + "] " + e.lines[0]);
        lines.push_back(&owned.back());
      } else {
        lines.push_back(&e.lines[i]);
      }
    }
    // The caret marks a reply still open; it goes away once apply handles Done and sets `done`.
    if (e.role == "ai" && !e.done) lines.push_back(&kCaret);
    lines.push_back(&kEmpty);
  }
  while (!lines.empty() && lines.back()->empty()) lines.pop_back();

  // Three rows are taken by the header, the input and the footer. With 24 rows the body has 21, on
  // rows 1 to 21 counted from zero, with the input on 22 and the footer on 23.
  size_t body = h >= 3 ? size_t(h) - 3 : 0;
  size_t n = lines.size();
  size_t end = n > s.scroll ? n - s.scroll : 0;
  size_t start = end > body ? end - body : 0;
  for (size_t i = start; i < end; ++i) {
    move_to(out, 1 + (i - start), 0);
    std::string line = clip_display(*lines[i], wrap);
    const char* colour = nullptr;
    if (line.starts_with("─ you ─")) colour = "\x1b[38;5;14m";
    else if (line.starts_with("─ ai ─")) colour = "\x1b[38;5;10m";
    else if (line.starts_with("─ ⚙")) colour = "\x1b[38;5;3m";
    if (colour) out += colour + line + "\x1b[39m";
    else out += line;
    out += "\x1b[K";
  }
  // Kept in the screen so that draw_input can later rewrite this row without laying out the frame
  // again.
  s.input_row = h >= 2 ? size_t(h) - 2 : 0;
  move_to(out, s.input_row, 0);
  out += "> " + input_view(s).first + "\x1b[K";
  move_to(out, h >= 1 ? size_t(h) - 1 : 0, 0);
  out += "\x1b[38;5;7m" + clip_display(kFooter, wrap) + "\x1b[39m\x1b[K";
}

void draw_input(const Screen& s, std::string& out) {
  auto [text, col] = input_view(s);
  move_to(out, s.input_row, 0);
  out += "> " + text + "\x1b[K";
  move_to(out, s.input_row, std::min(s.width, col));
}

// ---- worker messages ---------------------------------------------------------------------

void Context::stop_worker() {
  // The flag has to be set before the join; otherwise the wait could last until the reply ends by
  // itself. Calling this again without a worker only sets the flag.
  abort->store(true);
  if (worker && worker->joinable()) worker->join();
  worker.reset();
}

Context::Context(api::ApiState api_in, const ModelConfig& cfg, std::string cwd_in, std::string guard_in)
    : api(std::move(api_in)), cwd(std::move(cwd_in)), guard(std::move(guard_in)) {
  config = std::make_shared<SharedConfig>();
  config->config = cfg;
  auto [t, r] = core::make_channel<StreamMsg>();
  tx = std::move(t);
  rx = std::move(r);
  abort = std::make_shared<std::atomic<bool>>(false);
  // The worker gets its own strings, a sender and shared pointers, but no reference to Screen or
  // Context. What it reports goes through the channel, so the screen needs no lock.
  spawn = [](core::Sender<StreamMsg> tx, std::string sys, std::string user, std::shared_ptr<const SharedConfig> c,
             AbortFlag a) {
    return std::thread(worker_body, std::move(tx), std::move(sys), std::move(user), std::move(c), std::move(a));
  };
}

// Destroying a std::thread that is still joinable terminates the program, so the worker is joined
// before the members go.
Context::~Context() { stop_worker(); }

namespace {

// A worker whose reply ended has sent its last message; joining it returns at once.
void release_worker(Context& ctx) {
  if (ctx.worker && ctx.worker->joinable()) ctx.worker->join();
  ctx.worker.reset();
}

// The reply being streamed: the last "ai" entry that is not done. System lines appended
// while it streams come after it; after /new there is none and pieces are dropped.
Entry* open_reply(Screen& s) {
  for (auto it = s.entries.rbegin(); it != s.entries.rend(); ++it)
    if (it->role == "ai") return it->done ? nullptr : &*it;
  return nullptr;
}

}  // namespace

void apply(Context& ctx, Screen& s, StreamMsg msg) {
  if (auto* t = std::get_if<StreamMsg::Text>(&msg.v)) {
    if (Entry* e = open_reply(s)) {
      // The whole reply is rendered again because a later piece can change how earlier Markdown
      // reads, for instance when it closes a code fence.
      e->text += t->text;
      e->build_lines(s.wrap_width());
    }
    s.scroll = 0;
  } else if (auto* tool = std::get_if<StreamMsg::Tool>(&msg.v)) {
    s.status = "⚙ " + tool->name;
  } else if (auto* d = std::get_if<StreamMsg::Done>(&msg.v)) {
    s.streaming = false;
    // The totals grow even when no reply is open to take the counts, since the tokens were used
    // all the same.
    s.input_total += d->input_tokens;
    s.output_total += d->output_tokens;
    s.cost_total += d->cost;
    s.status = app::done_status(d->input_tokens, d->output_tokens, d->cost);
    // Only the open reply takes the counts: after /new the last entry is a system line.
    if (Entry* open = open_reply(s)) {
      Entry& e = *open;
      e.done = true;
      e.input_tokens = d->input_tokens;
      e.output_tokens = d->output_tokens;
      e.cost = d->cost;
      e.build_lines(s.wrap_width());
    }
    release_worker(ctx);
  } else if (auto* err = std::get_if<StreamMsg::Error>(&msg.v)) {
    // A failed stream sends two errors; the screen shows the first, the provider's own.
    if (s.streaming || !s.status.starts_with("error: ")) s.status = "error: " + err->text;
    // Cleared only after the test above. The first error finds streaming true and replaces
    // whatever status stood there; a second one finds it false and an "error: " text in place, and
    // is dropped.
    s.streaming = false;
    release_worker(ctx);
  }
  s.dirty = true;
}

// ---- submission --------------------------------------------------------------------------

std::string system_text(const Screen& s, const std::string& cwd, const std::string& guard) {
  std::string text = "You are the coding assistant, working in `" + cwd +
                     "`. Use the available tools when needed. Answer in concise Markdown. Guard policy: " + guard +
                     ".\n\n" + platform::env_block(std::filesystem::path(cwd));
  if (s.mode == "debug") text += std::string("\n\n") + kDebugInstructions;
  else if (s.mode == "plan") text += std::string("\n\n") + kPlanInstructions;
  return text;
}

bool submit(Context& ctx, Screen& s) {
  std::string taken = std::move(s.input);
  s.input.clear();
  s.cursor = 0;
  std::string text(core::text::trim(taken));
  s.dirty = true;
  // The wizard comes before every other reading of the line. An empty answer or "/exit" therefore
  // goes to the wizard, and a typed API key returns here before the history is touched.
  if (s.flow.active()) {
    advance_flow(ctx, s, text);
    return false;
  }
  if (text.empty()) return false;
  if (text == "exit" || text == "quit" || text == "/exit" || text == "/quit" || text == ":q") return true;
  if (text[0] == '/') {
    handle_slash(ctx, s, std::string_view(text).substr(1));
    return false;
  }
  // Slash commands were handled above and so work during a reply; only a new prompt has to wait,
  // as there is one worker and one open reply at a time.
  if (s.streaming) {
    system(s, "wait for the current run to finish first");
    return false;
  }
  s.history.push_back(text);
  // One past the newest entry, so the first Alt+Up brings back the prompt just sent.
  s.history_pos = s.history.size();
  auto now = std::chrono::system_clock::now();
  Entry you("you", text);
  you.time = now;
  you.build_lines(s.wrap_width());
  s.entries.push_back(std::move(you));
  Entry ai("ai", "");
  ai.time = now;
  // Marks this entry as the one open_reply finds. It has to be in place before the worker's
  // messages are applied, or the text pieces would be dropped.
  ai.done = false;
  s.entries.push_back(std::move(ai));
  s.streaming = true;
  s.status = "thinking…";
  s.scroll = 0;
  // The previous worker has sent its last message before streaming ended; it is gone.
  release_worker(ctx);
  // A new flag for each run: the old one may still be set from a cancelled reply and would stop
  // this one at once.
  ctx.abort = std::make_shared<std::atomic<bool>>(false);
  // The worker gets a private copy of the configuration, so switching the model during a reply
  // does not affect the run in progress.
  auto fixed = std::make_shared<SharedConfig>();
  fixed->config = ctx.config->snapshot();
  try {
    ctx.worker = ctx.spawn(ctx.tx, system_text(s, ctx.cwd, ctx.guard), text,
                           std::shared_ptr<const SharedConfig>(std::move(fixed)), ctx.abort);
  } catch (const std::system_error& e) {
    // Takes the same path as an error from a running worker, which clears `streaming` again;
    // without that, further prompts would be refused.
    apply(ctx, s, StreamMsg{StreamMsg::Error{std::string("the reply worker could not start: ") + e.what()}});
  }
  return false;
}

// ---- keys --------------------------------------------------------------------------------

namespace {

void cycle_mode(Context& ctx, Screen& s) {
  set_mode(ctx, s, s.mode == "build" ? "plan" : s.mode == "plan" ? "debug" : "build");
}

void load_history(Screen& s) {
  // The position one past the last entry stands for an empty line, which is how Alt+Down leaves
  // the history.
  s.input = s.history_pos < s.history.size() ? s.history[s.history_pos] : "";
  s.cursor = s.input.size();
}

}  // namespace

bool on_key(Context& ctx, Screen& s, const Key& key, bool& input_only) {
  input_only = false;
  bool ctrl = key.mods.ctrl, alt = key.mods.alt;
  auto edited = [&] { input_only = true; };
  // The same number of rows as the body in draw, 21 on a 24-row screen, and at least 1 so that the
  // page keys still move on a tiny one.
  size_t page = std::max<size_t>(s.height >= 3 ? s.height - 3 : 0, 1);
  switch (key.code) {
    case KeyCode::Enter: return submit(ctx, s);
    case KeyCode::Backspace: app::edit::backspace(s.input, s.cursor); edited(); return false;
    case KeyCode::Delete: app::edit::del(s.input, s.cursor); edited(); return false;
    case KeyCode::Left: s.cursor = prev_boundary(s.input, s.cursor); edited(); return false;
    case KeyCode::Right: app::edit::right(s.input, s.cursor); edited(); return false;
    case KeyCode::Home: s.cursor = 0; edited(); return false;
    case KeyCode::End: s.cursor = s.input.size(); edited(); return false;
    case KeyCode::Up:
      if (alt) {
        // With three prompts the position starts at 3: Alt+Up loads index 2, then 1, then 0, and
        // stays there.
        if (s.history_pos > 0) {
          --s.history_pos;
          load_history(s);
        }
        edited();
      } else {
        s.scroll += 1;
        s.dirty = true;
      }
      return false;
    case KeyCode::Down:
      if (alt) {
        if (s.history_pos < s.history.size()) {
          ++s.history_pos;
          load_history(s);
        }
        edited();
      } else {
        s.scroll = s.scroll > 0 ? s.scroll - 1 : 0;
        s.dirty = true;
      }
      return false;
    case KeyCode::PageUp: s.scroll += page; s.dirty = true; return false;
    case KeyCode::PageDown: s.scroll = s.scroll > page ? s.scroll - page : 0; s.dirty = true; return false;
    case KeyCode::Esc:
      // Esc leaves the innermost thing first: an open wizard, then a running reply, and only with
      // neither of them the program. Assigning a fresh Flow also discards the answers given so
      // far.
      if (s.flow.active()) {
        s.flow = Flow{};
        system(s, "(wizard cancelled)");
        return false;
      }
      if (s.streaming) {
        // Only asks the worker to stop. `streaming` stays true until its Done or Error message
        // arrives, so no second worker starts in between.
        ctx.abort->store(true);
        s.status = "cancelling…";
        s.dirty = true;
        return false;
      }
      return true;
    case KeyCode::Paste:
      // Pasted lines stay in the input as one text until Enter.
      s.input.insert(s.cursor, key.text);
      s.cursor += key.text.size();
      edited();
      return false;
    case KeyCode::Char: break;
    default: return false;
  }
  char32_t c = key.ch;
  if (ctrl && !alt) {
    switch (c) {
      case 'd': app::edit::del(s.input, s.cursor); break;
      case 'b': s.cursor = prev_boundary(s.input, s.cursor); break;
      case 'f': app::edit::right(s.input, s.cursor); break;
      case 'a': s.cursor = 0; break;
      case 'e': s.cursor = s.input.size(); break;
      case 'w': {
        size_t st = word_start(s.input, s.cursor);
        // The length is taken from the old cursor, so the cursor may move to the start of the gap
        // only after the erase.
        s.input.erase(st, s.cursor - st);
        s.cursor = st;
        break;
      }
      case 'u': app::edit::delete_to_line_start(s.input, s.cursor); break;
      case 'k': app::edit::delete_to_line_end(s.input, s.cursor); break;
      case 'j': app::edit::insert(s.input, s.cursor, '\n'); break;
      case 'c':
        if (s.streaming) {
          ctx.abort->store(true);
          s.status = "interrupting…";
          s.dirty = true;
          return false;
        }
        // With no reply running, Ctrl+C quits, even while a wizard is open or text is in the
        // input.
        return true;
      default: return false;
    }
    edited();
    return false;
  }
  if (alt && !ctrl) {
    switch (c) {
      case 'b': s.cursor = word_start(s.input, s.cursor); break;
      case 'f': s.cursor = word_end(s.input, s.cursor); break;
      case 'd': s.input.erase(s.cursor, word_end(s.input, s.cursor) - s.cursor); break;
      case 'm':
        cycle_mode(ctx, s);
        s.dirty = true;
        return false;
      default: return false;
    }
    edited();
    return false;
  }
  // Ctrl and Alt together match no command; returning here keeps the bare letter from being typed
  // into the input.
  if (ctrl || alt) return false;
  app::edit::insert(s.input, s.cursor, c);
  edited();
  return false;
}

// ---- the loop ----------------------------------------------------------------------------

int run(api::ApiState api, const ModelConfig& config, const std::string& cwd, const std::string& guard) {
  // Both ends are needed: keys are read from standard input and the screen is drawn on standard
  // output. The check comes before any terminal mode is changed.
  if (!::isatty(STDOUT_FILENO) || !::isatty(STDIN_FILENO)) {
    std::fputs("tolvane: an interactive terminal is required.\n", stderr);
    return 2;
  }
  app::term::RawMode raw;  // left again on every way out, signals included
  app::term::TtyBackend backend;
  backend.write("\x1b[?1049h");
  backend.write("\x1b[?25l\x1b[?2004h");
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  int code = 0;
  // The normal screen and the cursor come back on every way out, an exception included.
  struct Restore {
    app::term::TtyBackend& b;
    // Undoes bracketed paste, the hidden cursor and the alternate screen. Being declared after
    // `backend`, it is destroyed first and can still write through it.
    ~Restore() { b.write("\x1b[?2004l\x1b[?25h\x1b[?1049l"); }
  } restore{backend};
  {
    Context ctx(std::move(api), config, cwd, guard);
    // Hands the terminal to a subcommand that talks to the user itself, then takes it back. The
    // captured `raw` and `backend` are declared outside this block and so outlive the context
    // holding the function.
    ctx.suspended = [&](const std::function<int()>& call) {
      backend.write("\x1b[?2004l\x1b[?25h");
      raw.leave();
      int c = call();
      raw.enter();
      backend.write("\x1b[?25l\x1b[?2004h");
      return c;
    };
    Screen s;
    ModelConfig c = ctx.config->snapshot();
    // Each mode starts with the configured model.
    s.model = s.build_model = s.plan_model = s.debug_model = c.model;
    auto [w, h] = term_size();
    s.width = w;
    s.height = h;
    if (!c.api_key) system(s, "No provider configured — run /connect to add one, then /model + to add a model.");
    std::string out;
    draw(s, out);
    backend.write(out);
    s.dirty = false;
    for (;;) {
      // Waiting messages are all applied before anything is drawn, so a burst of small text pieces
      // costs one redraw instead of one each.
      if (auto m = ctx.rx.try_recv()) {
        apply(ctx, s, std::move(*m));
        continue;
      }
      if (s.dirty) {
        out.clear();
        draw(s, out);
        backend.write(out);
        s.dirty = false;
      }
      bool failed = false;
      // The short timeout also sets the pace for the worker: its messages do not wake this wait,
      // so they are picked up after 30 ms at the latest when no key arrives.
      auto ev = backend.poll(std::chrono::milliseconds(30), failed);
      if (failed || !ev) continue;
      if (ev->kind == app::term::Event::Kind::Resize) {
        s.width = ev->cols;
        s.height = ev->rows;
        for (Entry& e : s.entries) {
          if (e.role == "system") continue;  // system lines are never wrapped
          e.build_lines(s.wrap_width());
        }
        s.dirty = true;
        continue;
      }
      bool input_only = false;
      if (on_key(ctx, s, ev->key, input_only)) break;
      // Typing rewrites just the input row. When a full draw is due it is skipped, since the next
      // turn of the loop draws that row anyway.
      if (input_only && !s.dirty) {
        out.clear();
        draw_input(s, out);
        backend.write(out);
      }
    }
    // Quitting during a reply asks the worker to stop and waits for it here, while the channel and
    // the configuration still exist.
    ctx.stop_worker();
  }
  raw.leave();
  return code;
}

}  // namespace cli::screen
