/*
 * Runs the full-screen chat: it holds the transcript, gives each prompt to a worker thread and
 * draws what comes back. submit adds the user's entry and an open reply and starts the worker,
 * which sends its messages through a channel. event_loop takes them on the interface thread
 * through drain and apply, redraws when the dirty flag is set, then waits briefly for a key or
 * resize. A finished worker is parked and joined later, by the next submit or by stop_workers. run
 * prepares the terminal around all this and turns to the plain screen when the full one fails.
 */
#include "cli/app/app.hpp"
#include "cli/style.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "api/chat/run.hpp"
#include "core/process.hpp"
#include "cli/app/input.hpp"
#include "cli/screen/plain.hpp"
#include "core/unicode.hpp"
#include "md/parse.hpp"
#include "md/render.hpp"
#include "tools/platform.hpp"

namespace cli::app {

// ---- theme ---------------------------------------------------------------------------------

Rgb Theme::load(const char* var, Rgb fallback) {
  // Reads three numbers separated by semicolons. Blanks and one leading plus are accepted, so
  // "+95; 175 ;255" gives 95, 175, 255. A piece that is not a number from 0 to 255 is dropped
  // rather than failing the whole value; what counts is that exactly three numbers remain,
  // otherwise the fallback is used.
  const char* v = std::getenv(var);
  if (!v || !core::text::is_valid_utf8(v)) return fallback;
  std::string_view s(v);
  std::vector<int> nums;
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    std::string_view piece = core::text::trim(s.substr(start, semi == std::string_view::npos ? s.npos : semi - start));
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    // The length limit applies after the plus sign is removed and counts leading zeros, so "0095"
    // is dropped although its value would fit.
    bool ok = !piece.empty() && piece.size() <= 3;
    int n = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') ok = false;
      else n = n * 10 + (c - '0');
    }
    if (ok && n <= 255) nums.push_back(n);
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  if (nums.size() != 3) return fallback;
  return Rgb{uint8_t(nums[0]), uint8_t(nums[1]), uint8_t(nums[2])};
}

// Each colour passes its own default as the fallback, so an unset or malformed variable leaves
// that colour alone and does not affect the others.
Theme Theme::from_env() {
  Theme t;
  t.accent = load("TOLVANE_ACCENT_RGB", t.accent);
  t.muted = load("TOLVANE_MUTED_RGB", t.muted);
  t.warn = load("TOLVANE_WARN_RGB", t.warn);
  t.text = load("TOLVANE_TEXT_RGB", t.text);
  t.border = load("TOLVANE_BORDER_RGB", t.border);
  t.label = load("TOLVANE_LABEL_RGB", t.label);
  t.success = load("TOLVANE_SUCCESS_RGB", t.success);
  // Shares its variable with the warning colour: setting it changes both, while leaving it unset
  // keeps the two separate defaults.
  t.tool = load("TOLVANE_WARN_RGB", t.tool);
  t.bg = load("TOLVANE_BG_RGB", t.bg);
  t.panel = load("TOLVANE_PANEL_RGB", t.panel);
  return t;
}

// ---- entries -------------------------------------------------------------------------------

namespace {

// A line feed ends a line rather than starting another, so "a\r\n\nb\n" gives "a", "" and "b" with
// no empty line at the end. Empty text gives no lines, which is why callers that need one add it
// themselves.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// Renders the whole text as Markdown at the given width, with the renderer's colour switched off.
// There is at least one line afterwards, even for empty text.
void Entry::build_lines(size_t width) {
  md::render::Style style;
  style.color = false;
  lines = split_lines(md::render::render(md::parse::parse(text), style, width));
  if (lines.empty()) lines.emplace_back();
}

// Adds a piece to a reply without rendering all of it again. Lines the stream renderer has
// finished with collect in live_lines; the unfinished tail is rendered anew each time and put
// after them, so lines is always the settled part plus the current tail.
void Entry::append_streamed(std::string_view piece, size_t width) {
  text += piece;
  // A new renderer is needed at the first piece, after a width change, and after a picture made
  // the code below drop the old one. It is given the complete text, which already includes this
  // piece, so the piece must not be pushed a second time.
  if (!live || live->width != width) {
    md::render::Style style;
    style.color = false;
    live = std::make_shared<md::stream::StreamRenderer>(std::vector<std::string>{}, width, style);
    live_lines.clear();
    live->push(text);
  } else {
    live->push(piece);
  }
  for (auto& chunk : live->drain(false)) {
    auto* t = std::get_if<md::stream::TextChunk>(&chunk);
    if (!t) {
      // Pictures and diagrams render differently when shown whole; such a reply is
      // rendered whole from here on.
      live.reset();
      live_lines.clear();
      build_lines(width);
      return;
    }
    for (auto& l : split_lines(t->text)) live_lines.push_back(std::move(l));
  }
  lines = live_lines;
  for (auto& l : split_lines(live->render_pending())) lines.push_back(std::move(l));
  if (lines.empty()) lines.emplace_back();
}

// ---- helpers -------------------------------------------------------------------------------

size_t resize_wrap_width(uint16_t cols) {
  // Wide terminals give up 36 columns, narrower ones 6, and the result is never below 20: 120
  // columns give 84, 119 give 113, and 10 give 4, raised to 20. The inner max keeps a very narrow
  // terminal from going negative.
  int w = cols >= 120 ? int(cols) - 36 : std::max(int(cols) - 6, 0);
  return size_t(std::max(w, 20));
}

// Tokens in, tokens out and the cost to three decimals: 1200, 85 and 0.01234 give "✓ 1200·85t ·
// $0.012".
std::string done_status(uint64_t in, uint64_t out, double cost) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", cost);
  return "✓ " + std::to_string(in) + "·" + std::to_string(out) + "t · $" + buf;
}

// ---- state ---------------------------------------------------------------------------------

App::App(api::ApiState api_in, const ModelConfig& cfg, std::string cwd_in, std::string guard_in)
    : cwd(std::move(cwd_in)), guard(std::move(guard_in)), api(std::move(api_in)) {
  auto [s, r] = core::make_channel<screen::StreamMsg>();
  tx = std::move(s);
  rx = std::move(r);
  config = std::make_shared<screen::SharedConfig>();
  config->config = cfg;
  interrupt = std::make_shared<std::atomic<bool>>(false);
  theme = Theme::from_env();
  model = provider = "";
  {
    // The three modes start with the same configured model; they are separate fields so that each
    // can change later.
    ModelConfig c = config->snapshot();
    model = build_model = plan_model = debug_model = c.model;
    provider = c.provider;
    if (!c.api_key) status = "No provider configured — /connect to add one, then /models";
  }
  tip_clock = spin_clock = std::chrono::steady_clock::now();
}

App::~App() { stop_workers(); }

// Raises the shared interrupt flag first and only then joins, so a running worker is told to stop
// before this waits for it. How long that takes depends on the worker noticing the flag. A second
// call, such as the destructor's after a normal quit, finds nothing left to join.
void App::stop_workers() {
  interrupt->store(true);
  if (worker) {
    retired_.push_back(std::move(*worker));
    worker.reset();
  }
  for (auto& t : retired_)
    if (t.joinable()) t.join();
  retired_.clear();
}

// Called while the worker's last message is being handled, when its thread may still be returning.
// Parking it instead of joining keeps the interface from waiting.
void App::release_worker() {
  if (worker) retired_.push_back(std::move(*worker));
  worker.reset();
}

// Adds a finished entry that does not come from the model. Scroll goes back to 0, the newest end,
// so the message is seen.
void App::system(const std::string& text) {
  Entry e;
  e.kind = EntryKind::System;
  e.done = true;
  e.text = text;
  e.lines = split_lines(text);
  e.time = std::chrono::system_clock::now();
  entries.push_back(std::move(e));
  scroll = 0;
  dirty = true;
}

// The base instructions, then the environment block, then the persona for the current agent and
// mode if it is not blank. Without application state there is no persona to look up.
std::string App::system_text() const {
  std::string s = "You are the coding assistant (agent `" + agent + "`), working in `" + cwd +
                  "`. Use the available tools when needed. Answer in concise Markdown. Guard policy: " + guard +
                  ".\n\n" + platform::env_block(std::filesystem::path(cwd));
  if (api.app) {
    std::string persona = api::effective_persona(*api.app, agent, mode);
    if (!core::text::is_blank(persona)) s += "\n\n" + persona;
  }
  return s;
}

void App::submit(const std::string& prompt) {
  // One turn at a time: a prompt sent during a run is refused before anything is recorded, so it
  // enters neither the history nor the transcript.
  if (busy) {
    status = "wait for the current run to finish first";
    dirty = true;
    return;
  }
  // Workers of finished turns have sent their last message; joining them is immediate.
  for (auto& t : retired_)
    if (t.joinable()) t.join();
  retired_.clear();

  history.push_back(prompt);
  // One past the newest item, so browsing the history starts from the prompt just sent.
  history_pos = history.size();
  auto now = std::chrono::system_clock::now();
  Entry user;
  user.kind = EntryKind::User;
  user.done = true;
  user.text = prompt;
  user.time = now;
  user.build_lines(std::max<size_t>(wrap_width, 20));
  entries.push_back(std::move(user));
  Entry reply;
  reply.kind = EntryKind::Assistant;
  reply.mode = mode;
  reply.model = model;
  // Two clocks for two uses: the steady one measures how long the reply took and cannot jump, the
  // system one gives the time of day to show.
  reply.started = std::chrono::steady_clock::now();
  reply.time = now;
  entries.push_back(std::move(reply));
  busy = true;
  status = "thinking…";
  dirty = true;

  std::string sys = system_text();
  // The flag may still be up from an earlier interruption and would stop the new turn at once.
  // Lowering it cannot revive an old worker, because those were joined above.
  interrupt->store(false);
  try {
    // The turn's model is fixed here, on the interface thread: a switch made right after
    // Enter applies to the next turn, never to this one.
    auto fixed = std::make_shared<screen::SharedConfig>();
    fixed->config = config->snapshot();
    worker.emplace(screen::worker_body, tx, std::move(sys), prompt,
                   std::shared_ptr<const screen::SharedConfig>(std::move(fixed)), interrupt);
  } catch (const std::system_error& e) {
    // Handled like an error sent by a worker, so busy is cleared and the open reply is closed;
    // otherwise the next prompts would be refused.
    apply(screen::StreamMsg{screen::StreamMsg::Error{std::string("the reply worker could not start: ") + e.what()}});
  }
}

namespace {

uint64_t ms_since(std::chrono::steady_clock::time_point t) {
  auto d = std::chrono::steady_clock::now() - t;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The one place where a worker's message changes the interface state. Text extends the open reply,
// Tool updates the activity, and Done and Error both end the turn: they clear busy and park the
// worker.
void App::apply(screen::StreamMsg msg) {
  dirty = true;
  size_t width = std::max<size_t>(wrap_width, 20);
  if (auto* t = std::get_if<screen::StreamMsg::Text>(&msg.v)) {
    if (!entries.empty() && entries.back().kind == EntryKind::Assistant && !entries.back().done) {
      entries.back().append_streamed(t->text, width);
    }
    scroll = 0;
  } else if (auto* tool = std::get_if<screen::StreamMsg::Tool>(&msg.v)) {
    // Only repeats in a row are merged: read, read, edit, read is kept as read, edit, read.
    if (activity.empty() || activity.back() != tool->name) activity.push_back(tool->name);
    status = "⚙ " + tool->name;
  } else if (auto* d = std::get_if<screen::StreamMsg::Done>(&msg.v)) {
    busy = false;
    tokens_in += d->input_tokens;
    tokens_out += d->output_tokens;
    cost_total += d->cost;
    status = done_status(d->input_tokens, d->output_tokens, d->cost);
    if (!entries.empty()) {
      Entry& e = entries.back();
      e.done = true;
      if (e.started) e.elapsed_ms = ms_since(*e.started);
      // The streaming state is dropped and the complete text rendered once more, so the final
      // lines come from the whole reply and not from its pieces.
      e.live.reset();
      e.live_lines.clear();
      e.build_lines(width);
    }
    activity.clear();
    release_worker();
  } else if (auto* err = std::get_if<screen::StreamMsg::Error>(&msg.v)) {
    busy = false;
    status = "error: " + err->text;
    activity.clear();
    release_worker();
    if (!entries.empty() && entries.back().kind == EntryKind::Assistant && !entries.back().done) {
      Entry& e = entries.back();
      // What had already arrived is kept, and the error follows as a paragraph of its own.
      if (!e.text.empty()) e.text += "\n\n";
      e.text += "error: " + err->text;
      e.done = true;
      if (e.started) e.elapsed_ms = ms_since(*e.started);
      e.live.reset();
      e.live_lines.clear();
      e.build_lines(width);
    }
  }
}

// Takes whatever is waiting without blocking and returns whether there was anything.
bool App::drain() {
  // Text pieces taken together are appended first and the open entry is rebuilt once.
  bool any = false;
  std::string pending;
  auto flush_text = [&] {
    if (pending.empty()) return;
    apply(screen::StreamMsg{screen::StreamMsg::Text{std::move(pending)}});
    // A moved-from string has unspecified content, so it is emptied explicitly before more text is
    // collected in it.
    pending.clear();
  };
  while (auto m = rx.try_recv()) {
    any = true;
    if (auto* t = std::get_if<screen::StreamMsg::Text>(&m->v)) {
      pending += t->text;
      continue;
    }
    // Collected text goes in before any other message, which keeps the worker's order: text, text,
    // tool, text is applied as joined text, tool, text.
    flush_text();
    apply(std::move(*m));
  }
  flush_text();
  return any;
}

// Every entry is wrapped again. A reply still streaming needs nothing more here: append_streamed
// sees the new width at the next piece and starts a fresh renderer.
void App::on_resize(uint16_t cols) {
  wrap_width = resize_wrap_width(cols);
  for (Entry& e : entries) e.build_lines(wrap_width);
  dirty = true;
}

// ---- editing -------------------------------------------------------------------------------

void App::input_insert(char32_t c) { edit::insert(input, cursor, c); }
void App::input_backspace() { edit::backspace(input, cursor); }
void App::input_delete() { edit::del(input, cursor); }
void App::input_left() { edit::left(input, cursor); }
void App::input_right() { edit::right(input, cursor); }
void App::input_word_left() { edit::word_left(input, cursor); }
void App::input_word_right() { edit::word_right(input, cursor); }
void App::input_delete_word_left() { edit::delete_word_left(input, cursor); }
void App::input_delete_word_forward() { edit::delete_word_forward(input, cursor); }
void App::delete_to_line_end() { edit::delete_to_line_end(input, cursor); }
void App::delete_to_line_start() { edit::delete_to_line_start(input, cursor); }

// ---- keys ----------------------------------------------------------------------------------

size_t App::max_scroll() const { return row_count_ > page_height ? row_count_ - page_height : 0; }
// Scroll counts rows up from the newest end and stops at the oldest page: with 100 rows and a page
// of 30, going up 10 from 65 ends at 70.
void App::scroll_up(size_t n) { scroll = std::min(scroll + n, max_scroll()); }
// The comparison comes before the subtraction because the value is unsigned: going down 10 from 3
// must give 0, not wrap round.
void App::scroll_down(size_t n) { scroll = n >= scroll ? 0 : scroll - n; }

// ---- loop ----------------------------------------------------------------------------------

std::string editor_command() {
  // EDITOR wins whenever it is set; a blank choice means vi.
  const char* ed = std::getenv("EDITOR");
  if (!ed) ed = std::getenv("VISUAL");
  return ed && !core::text::is_blank(ed) ? std::string(ed) : std::string("vi");
}

// Waits for the editor to close and returns its exit code, or -1 when the process could not be
// run.
int run_editor(const std::string& path) {
  std::string editor = editor_command();
  // The editor command is the user's own shell text; the file is passed as an argument,
  // never pasted into that text.
  core::process::Options o;
  // After the script, the shell takes "sh" as $0 and the path as $1. With EDITOR set to "nano -w"
  // it runs nano -w "$1", so options work and a path with blanks stays one argument.
  o.argv = {"/bin/sh", "-c", editor + " \"$1\"", "sh", path};
  o.in = o.out = o.err = core::process::Stdio::Inherit;
  auto r = core::process::run(o);
  return r ? r->status.code : -1;
}

// Each round takes worker messages, advances the animations, draws if needed and waits for one
// event. Returns the exit code when the user quits, or nothing when drawing or polling fails,
// which run takes as the sign to use the plain screen.
std::optional<int> event_loop(App& app, term::Backend& backend) {
  using namespace std::chrono;
  term::Terminal terminal(backend);
  for (;;) {
    app.drain();
    auto now = steady_clock::now();
    if (app.busy && now - app.spin_clock >= milliseconds(80)) {
      app.spin = (app.spin + 1) % 10;
      app.spin_clock = now;
      app.dirty = true;
    }
    // The tip changes every three seconds, but only while the transcript and the input are both
    // empty.
    if (app.entries.empty() && app.input.empty() && now - app.tip_clock >= seconds(3)) {
      app.tip = (app.tip + 1) % 3;
      app.tip_clock = now;
      app.dirty = true;
    }
    if (app.dirty) {
      bool ok = terminal.draw([&](term::Buffer& buf, std::optional<std::pair<uint16_t, uint16_t>>& cur) {
        app.draw(buf, cur);
      });
      if (!ok) return std::nullopt;
      // Cleared only after a successful draw; a change made from here on sets it again for the
      // next round.
      app.dirty = false;
    }
    bool failed = false;
    // Worker messages do not wake this wait, so its timeout bounds how late they are shown. During
    // a run it is 80 ms, the same as the spinner's step; when idle, 150 ms is enough.
    auto ev = backend.poll(milliseconds(app.busy ? 80 : 150), failed);
    if (failed) return std::nullopt;
    if (!ev) continue;
    if (ev->kind == term::Event::Kind::Resize) {
      app.on_resize(ev->cols);
      terminal.force_full();
      continue;
    }
    KeyResult r = app.on_key(ev->key);
    if (r.kind == KeyResult::Kind::Editor) {
      // An Editor result requires editor_request to hold a path. It is moved out and the request
      // cleared before the editor starts, so the same request cannot run twice.
      std::string path = std::move(*app.editor_request);
      app.editor_request.reset();
      auto call = [&] { return run_editor(path); };
      app.suspended ? app.suspended(call) : call();
      app.finish_editor();
      app.full_redraw = true;
    }
    // Checked after every key, since the sidebar toggle and the suspended hook set this flag too.
    // Marking the app dirty makes sure the full repaint happens in the next round.
    if (app.full_redraw) {
      terminal.force_full();
      app.full_redraw = false;
      app.dirty = true;
    }
    if (r.kind == KeyResult::Kind::Quit) {
      app.stop_workers();
      return r.code;
    }
  }
}

int run(api::ApiState api, const ModelConfig& config, const std::string& cwd, const std::string& guard,
        const OpenBackend& open) {
  if (!::isatty(STDOUT_FILENO) || !::isatty(STDIN_FILENO)) {
    std::fputs("tolvane: an interactive terminal is required.\n", stderr);
    return 2;
  }
  // A terminal without a usable TERM cannot be trusted with a full-screen frame.
  if (!style::term_takes_escapes()) return screen::run(std::move(api), config, cwd, guard);
  // The API state is moved into App below, so the shared application state is kept here for the
  // plain screen that may follow.
  std::shared_ptr<app_state::AppState> app_state = api.app;
  std::optional<int> code;
  {
    term::RawMode raw;
    std::unique_ptr<term::Backend> backend;
    if (open) {
      backend = open();
    } else {
      auto tty = std::make_unique<term::TtyBackend>();
      if (tty->ok()) backend = std::move(tty);
    }
    // Undoes the setup in one go: attributes reset, bracketed paste off, line wrap and cursor on,
    // alternate screen left, then raw mode ended. It also serves the failed start, where there may
    // be no backend to write to.
    auto restore = [&] {
      if (backend) backend->write("\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l");
      raw.leave();
    };
    if (!backend || !backend->write("\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[?2004h")) {
      restore();
    } else {
      {
        App app(std::move(api), config, cwd, guard);
        // Uncaptured subcommands and the editor run on the normal screen with line input.
        app.suspended = [&](const std::function<int()>& call) {
          // The normal screen returns before raw mode ends, and afterwards raw mode starts before
          // the alternate screen is entered again. The full redraw is needed because the frame
          // drawn earlier can no longer be assumed to be on the screen.
          backend->write("\x1b[0m\x1b[?2004l\x1b[?7h\x1b[?25h\x1b[?1049l");
          raw.leave();
          int c = call();
          raw.enter();
          backend->write("\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[?2004h");
          app.full_redraw = true;
          return c;
        };
        // App lives in this inner block so that its destructor joins the workers before the
        // terminal is restored, and while the backend and raw mode its hook refers to still exist.
        code = event_loop(app, *backend);
      }
      restore();
    }
  }
  if (code) return *code;
  // The full screen could not start or stopped drawing: the plain screen takes over with
  // an API state of its own.
  return screen::run(api::ApiState::make(std::move(app_state)), config, cwd, guard);
}

}  // namespace cli::app
