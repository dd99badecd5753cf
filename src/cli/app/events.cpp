// Key handling of the full-screen interface: five key maps chosen from the state (slash
// suggestions, pickers, wizard entry, the ctrl+x leader, global keys), Tab and Enter.
#include "cli/app/app.hpp"
#include "cli/app/input.hpp"
#include "cli/subcommands.hpp"
#include "cli/screen/capture.hpp"
#include "core/unicode.hpp"

namespace cli::app {

using term::Key;
using term::KeyCode;

namespace {

// Sent to the transcript by ctrl+x, ctrl+alt+x, ctrl+alt+k and by "?" after the leader. The keys
// are spelled out by hand, so a change to the switch in on_leader_key needs the same change here.
const char* const kLeaderHelp =
    "ctrl+x leader — press a key:\n"
    "n new · l sessions · g timeline · c compact · m models · a agents · e editor\n"
    "t themes · b sidebar · s status · x export · y copy msg · u undo · r redo\n"
    "h conceal · q exit · 1-9 (unused) · ? this help · esc cancel";

// Adds each bool as 0 or 1, leaving group headers out. `selected` is a position among these rows,
// so it must be checked against this count and not against rows.size().
size_t selectable_count(const std::vector<Row>& rows) {
  size_t n = 0;
  for (const Row& r : rows) n += r.selectable();
  return n;
}

// Turns a `selected` position into a row. The && keeps n from dropping on headers: for header,
// item, header, item and n = 1, the first item lowers n to 0 and the second is returned. The
// pointer is into `rows`, so it lasts no longer than that vector; a position past the end gives
// nullptr.
const Row* nth_selectable(const std::vector<Row>& rows, size_t n) {
  for (const Row& r : rows)
    if (r.selectable() && n-- == 0) return &r;
  return nullptr;
}

// The first white-space-separated word of `text` (empty when there is none).
std::string_view first_word(std::string_view text) {
  // The result is a view into the caller's text, not a copy: " mode plan" gives "mode", and the
  // text must outlive it.
  std::string_view lead = core::text::trim_start(text);
  size_t sp = 0;
  while (sp < lead.size() && !core::text::is_white_space(static_cast<unsigned char>(lead[sp]))) ++sp;
  return lead.substr(0, sp);
}

}  // namespace

// Opens the agent picker. The filter, selection and scroll are shared by the overlays, so they are
// reset first, or the list would open narrowed by an earlier search.
void App::on_tab() {
  filter.clear();
  selected = 0;
  overlay_scroll = 0;
  overlay = Overlay::Agents;
  dirty = true;
}

void App::on_enter() {
  // The untrimmed text and its cursor are kept so a refused prompt can be put back exactly as
  // typed. A moved-from string has unspecified content, hence the explicit clear.
  std::string raw = std::move(input);
  size_t raw_cursor = cursor;
  input.clear();
  cursor = 0;
  std::string text(core::text::trim(raw));
  if (text.empty()) return;
  // Matched against the whole trimmed input and before the busy check, so these words quit even
  // during a turn. on_key turns the flag into a Quit result.
  if (text == ":q" || text == "/exit" || text == "/quit" || text == "exit" || text == "quit") {
    quit = true;
    return;
  }
  if (text[0] == '/') {
    std::string_view rest = std::string_view(text).substr(1);
    // Known commands go ahead of the busy check and so reach handle_slash during a turn too. Text
    // whose first word is not a command falls through and is treated as an ordinary prompt.
    if (known_slash(first_word(rest))) {
      handle_slash(rest);
      return;
    }
  }
  if (busy) {
    // The prompt waits in the input until the running turn ends.
    input = std::move(raw);
    cursor = raw_cursor;
    status = "wait for the current run to finish first";
    dirty = true;
    return;
  }
  submit(text);
}

// Pulls the selection back onto the last row after the list has shrunk: 5 with three rows becomes
// 2. With no rows it is left as it is, so callers still have to test for zero before using it.
void App::clamp_selected(const std::vector<Row>& rows) {
  size_t n = selectable_count(rows);
  if (n > 0 && selected >= n) selected = n - 1;
}

// The typed command stays in `input`, slash included, rather than in `filter`. Rows are computed
// before the key takes effect, so edits show up in the list at the next call.
void App::on_slash_key(const Key& k, KeyResult& result) {
  const bool ctrl = k.mods.ctrl;
  auto rows = overlay_rows();
  size_t n = selectable_count(rows);
  bool redraw = true;
  // The suggestions last as long as the input begins with "/"; once that is deleted, later keys go
  // to the global map.
  auto still_slash = [&] {
    if (input.empty() || input[0] != '/') overlay = Overlay::None;
  };
  switch (k.code) {
    case KeyCode::Backspace:
      input_backspace();
      selected = overlay_scroll = 0;
      still_slash();
      break;
    case KeyCode::Enter: {
      // With no suggestion to run, the text is handled like any other entered line.
      if (n == 0) {
        overlay = Overlay::None;
        on_enter();
        break;
      }
      // A bare "/" runs nothing and leaves the list open. The 0 offset matters because substr(1)
      // on an empty view throws; past this line the input is known to hold more than the slash.
      if (core::text::is_blank(std::string_view(input).substr(input.empty() ? 0 : 1))) break;
      // A whole command name ("/mode", "/mode plan") is that command, not the first
      // suggestion that begins with it, unless a row was picked with the arrows.
      if (selected == 0 && known_slash(first_word(std::string_view(input).substr(1)))) {
        overlay = Overlay::None;
        on_enter();
        break;
      }
      const Row* r = nth_selectable(rows, std::min(selected, n - 1));
      Action a = r->action;
      // Closed before the action runs, so that an overlay opened by the action is not shut again.
      overlay = Overlay::None;
      input.clear();
      cursor = 0;
      run_action(std::move(a));
      break;
    }
    case KeyCode::Up:
      // Clamped here because this handler does not call clamp_selected. Adding n - 1 steps back
      // without going below zero in unsigned arithmetic: with four rows, 0 becomes (0 + 3) % 4 =
      // 3.
      if (n) selected = (std::min(selected, n - 1) + n - 1) % n;
      break;
    case KeyCode::Down:
      if (n) selected = (std::min(selected, n - 1) + 1) % n;
      break;
    case KeyCode::PageUp: {
      // page_height is 0 until something sets it, so a page is at least three rows. Paging stops
      // at the ends, while the arrows wrap around.
      size_t step = std::max<size_t>(page_height, 3);
      selected = selected > step ? selected - step : 0;
      break;
    }
    case KeyCode::PageDown: {
      size_t step = std::max<size_t>(page_height, 3);
      selected = n ? std::min(selected + step, n - 1) : 0;
      break;
    }
    // The typed text stays in the input, so the next plain character typed in the global map opens
    // the suggestions again if the text still begins with "/".
    case KeyCode::Esc: overlay = Overlay::None; break;
    case KeyCode::Char:
      // During a turn this raises the abort flag and keeps the interface open; when idle it quits
      // through `result`, which on_key returns.
      if (ctrl && k.ch == 'c') {
        if (busy) {
          interrupt->store(true);
          status = "interrupting…";
        } else {
          result = {KeyResult::Kind::Quit, int(exit_code)};
        }
      } else if (ctrl && k.ch == 'p') {
        open_commands();
      } else if (ctrl) {
        redraw = false;
      } else {
        input_insert(k.ch);
        selected = overlay_scroll = 0;
        still_slash();
      }
      break;
    default: redraw = false; break;
  }
  if (redraw) dirty = true;
}

// Serves every overlay except the slash suggestions. Typed characters narrow `filter` and leave
// the prompt in `input` alone. Clamping comes first because the arrow keys use `selected`
// directly.
void App::on_picker_key(const Key& k) {
  auto rows = overlay_rows();
  clamp_selected(rows);
  size_t n = selectable_count(rows);
  const bool ctrl = k.mods.ctrl;
  bool redraw = true;
  switch (k.code) {
    case KeyCode::Backspace:
      if (!filter.empty()) {
        // The edit helper works at a cursor, which the filter does not have, so a local one placed
        // at the end stands in and is then dropped.
        size_t end = filter.size();
        edit::backspace(filter, end);
      }
      selected = overlay_scroll = 0;
      break;
    case KeyCode::Enter: {
      if (n == 0) break;
      const Row* r = nth_selectable(rows, std::min(selected, n - 1));
      // A choice is passed on by its index in the full list, not by its position on screen. If
      // filtering leaves just the choice with index 4, `selected` is 0 but wizard_pick gets 4.
      if (overlay == Overlay::Wizard) {
        size_t idx = r->index;
        overlay = Overlay::None;
        if (r->kind == Row::Kind::Choice) wizard_pick(idx);
        break;
      }
      Action a = r->action;
      overlay = Overlay::None;
      run_action(std::move(a));
      break;
    }
    case KeyCode::Up:
      if (n) selected = (selected + n - 1) % n;
      break;
    case KeyCode::Down:
      if (n) selected = (selected + 1) % n;
      break;
    case KeyCode::PageUp: {
      size_t step = std::max<size_t>(page_height, 3);
      selected = selected > step ? selected - step : 0;
      break;
    }
    case KeyCode::PageDown: {
      size_t step = std::max<size_t>(page_height, 3);
      selected = n ? std::min(selected + step, n - 1) : 0;
      break;
    }
    case KeyCode::Tab:
    case KeyCode::BackTab:
      // Shift+Tab switches the agent at once instead of waiting for Enter, stepping back with
      // wrap-around: with three agents, 0 goes to 2.
      if ((k.mods.shift || k.code == KeyCode::BackTab) && overlay == Overlay::Agents) {
        auto names = installed_agents();
        if (!names.empty()) {
          size_t cur = std::min(selected, names.size() - 1);
          selected = (cur + names.size() - 1) % names.size();
          set_agent(names[selected]);
        }
      } else {
        redraw = false;
      }
      break;
    case KeyCode::Esc:
      // Without resetting the flow its step would stay set, and keys would go on to on_wizard_key
      // after the picker closed.
      if (overlay == Overlay::Wizard) {
        flow = Flow{};
        system("(wizard cancelled)");
      }
      overlay = Overlay::None;
      break;
    case KeyCode::Char:
      // Unlike in the slash suggestions, this quits even while a turn is running.
      if (ctrl && k.ch == 'c') {
        quit = true;
      } else if (ctrl && k.ch == 'a' && overlay == Overlay::Models) {
        overlay = Overlay::None;
        start_connect();
      } else if (ctrl && k.ch == 'f' && overlay == Overlay::Models) {
        // Toggles the highlighted model as a (provider, model id) pair. Rows with another kind of
        // action are passed over, since their `a` and `b` do not hold such a pair.
        const Row* r = n ? nth_selectable(rows, std::min(selected, n - 1)) : nullptr;
        if (r && r->action.kind == Action::Kind::SwitchModel) {
          ModelPair pair{r->action.a, r->action.b};
          auto it = std::find(favorites.begin(), favorites.end(), pair);
          if (it != favorites.end()) {
            favorites.erase(it);
            system("favorite removed");
          } else {
            favorites.push_back(pair);
            system("★ favorited");
          }
        }
      } else if (ctrl) {
        redraw = false;
      } else {
        core::text::append_utf8(filter, k.ch);
        selected = overlay_scroll = 0;
      }
      break;
    default: redraw = false; break;
  }
  if (redraw) dirty = true;
}

// Reached when a flow is active and no overlay is open. It borrows the prompt's `input` and
// `cursor`, so the same editing helpers apply.
void App::on_wizard_key(const Key& k) {
  dirty = true;
  switch (k.code) {
    case KeyCode::Backspace: input_backspace(); break;
    case KeyCode::Enter: {
      std::string line(core::text::trim(input));
      input.clear();
      cursor = 0;
      // A pick step needs its list, and none is open here, so Enter drops the flow instead of
      // passing the typed line on as an answer.
      if (flow.expects_pick()) {
        flow = Flow{};
        break;
      }
      wizard_text(line);
      break;
    }
    case KeyCode::Left: input_left(); break;
    case KeyCode::Right: input_right(); break;
    case KeyCode::Home: cursor = 0; break;
    case KeyCode::End: cursor = input.size(); break;
    case KeyCode::Esc:
      flow = Flow{};
      system("(wizard cancelled)");
      break;
    case KeyCode::Char:
      if (k.mods.ctrl && k.ch == 'c') quit = true;
      else if (!k.mods.ctrl) input_insert(k.ch);
      break;
    default: break;
  }
}

void App::on_leader_key(const Key& k) {
  // Cleared before anything else, so the prefix covers exactly one key, whether or not that key is
  // bound.
  leader = false;
  dirty = true;
  if (k.code != KeyCode::Char) {
    system("(leader cancelled)");
    return;
  }
  if (k.ch == '?') {
    system(kLeaderHelp);
    return;
  }
  // Pressing ctrl+x a second time therefore cancels the leader. The "?" test stands above this
  // one, so help also answers with ctrl held.
  if (k.mods.ctrl) {
    system("(leader cancelled)");
    return;
  }
  switch (k.ch) {
    case 'a': open_agents(); break;
    case 'b': run_action({Action::Kind::ToggleSidebar}); break;
    case 'c': compact(); break;
    case 'e': open_editor(); break;
    case 'g': show_timeline(); break;
    case 'h': system("code concealment is not available in this build"); break;
    case 'l': show_captured([] { return cli::cmd::cmd_sessions(); }); break;
    case 'm': open_models(); break;
    case 'n': new_session(); break;
    case 'q': quit = true; break;
    case 'r': redo_turn(); break;
    case 's': show_status(); break;
    case 't': show_themes(); break;
    case 'u': undo_turn(); break;
    case 'x': export_transcript(); break;
    case 'y': copy_transcript(); break;
    default:
      if (k.ch >= '0' && k.ch <= '9') system("session quick-switch slots are not available in this build");
      else system("unknown leader binding `" + core::text::to_utf8(k.ch) + "` — ctrl+x ? for the list");
  }
}

KeyResult App::on_global_key(const Key& k) {
  const bool ctrl = k.mods.ctrl, alt = k.mods.alt;
  // Shared by Esc and ctrl+c: a running turn is asked to stop and the interface stays, while with
  // no turn running either key quits.
  auto interrupt_or_quit = [&](const char* text) -> KeyResult {
    if (busy) {
      interrupt->store(true);
      status = text;
      dirty = true;
      return {};
    }
    return {KeyResult::Kind::Quit, int(exit_code)};
  };
  const size_t page = std::max<size_t>(page_height, 1);
  bool redraw = true;
  KeyResult result;
  switch (k.code) {
    case KeyCode::Backspace: input_backspace(); break;
    case KeyCode::Enter: on_enter(); break;
    case KeyCode::Left: ctrl ? input_word_left() : input_left(); break;
    case KeyCode::Right: ctrl ? input_word_right() : input_right(); break;
    case KeyCode::Up:
    case KeyCode::Down: {
      bool up = k.code == KeyCode::Up;
      // Plain arrows scroll the transcript; alt with an arrow walks the prompt history.
      if (!alt) {
        up ? scroll_up(1) : scroll_down(1);
        break;
      }
      if (up) {
        // history_pos runs from 0 to history.size(), the last meaning an empty line after the
        // newest prompt. With two prompts and position 2, alt+Up shows the second, then the first,
        // then does nothing; alt+Down from position 1 moves to 2 and empties the input.
        if (history_pos == 0) {
          redraw = false;
          break;
        }
        --history_pos;
        input = history[history_pos];
      } else {
        if (history_pos >= history.size()) {
          redraw = false;
          break;
        }
        ++history_pos;
        input = history_pos < history.size() ? history[history_pos] : std::string();
      }
      // The old offset belonged to the replaced text and could lie past the end of the new one.
      cursor = input.size();
      break;
    }
    case KeyCode::Home: cursor = 0; break;
    case KeyCode::End: cursor = input.size(); break;
    case KeyCode::PageUp: scroll_up(page); break;
    case KeyCode::PageDown: scroll_down(page); break;
    case KeyCode::Tab:
    case KeyCode::BackTab:  // what terminals send for shift+Tab
      if (k.mods.shift || k.code == KeyCode::BackTab) {
        auto names = installed_agents();
        if (!names.empty()) {
          // An agent missing from the list counts as position 0, so stepping back from it lands on
          // the last name.
          size_t pos = 0;
          for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == agent) pos = i;
          set_agent(names[(pos + names.size() - 1) % names.size()]);
        }
      } else {
        on_tab();
      }
      break;
    case KeyCode::Delete: input_delete(); break;
    case KeyCode::F:
      if (k.f == 2) cycle_recent_model(k.mods.shift);
      else redraw = false;
      break;
    case KeyCode::Esc: result = interrupt_or_quit("cancelling…"); break;
    case KeyCode::Char: {
      if (!ctrl && !alt) {
        input_insert(k.ch);
        // Tests the whole input, not the key just typed, so a "/" within a sentence opens nothing,
        // while one inserted in front of existing text does.
        if (!input.empty() && input[0] == '/' && overlay == Overlay::None) {
          filter.clear();
          selected = overlay_scroll = 0;
          overlay = Overlay::Slash;
        }
        break;
      }
      char32_t c = k.ch;
      if (c == 'm' && alt) {
        toggle_mode();
      } else if (ctrl && c == 'c') {
        result = interrupt_or_quit("interrupting…");
      } else if (ctrl && alt) {
        if (c == 'd') scroll_down(page_height / 2);
        else if (c == 'e') scroll_down(1);
        else if (c == 'y') scroll_up(1);
        else if (c == 'g') scroll = 0;
        else if (c == 'k') system(kLeaderHelp);
        else if (c == 'u') scroll_up(page_height / 2);
        else if (c == 'a') cursor = 0;
        else if (c == 'b') input_left();
        else if (c == 'f') input_right();
        else if (c == 'j') input_insert('\n');
        else if (c == 'w') input_delete_word_left();
        else if (c == 'p') open_commands();
        else if (c == 'r') start_rename();
        else if (c == 't') toggle_mode();
        else if (c == 'x') {
          leader = true;
          system(kLeaderHelp);
        } else redraw = false;
      } else if (ctrl) {
        switch (c) {
          case 'a': cursor = 0; break;
          case 'b': input_left(); break;
          case 'd': input_delete(); break;
          case 'e': cursor = input.size(); break;
          case 'f': input_right(); break;
          case 'g': scroll = max_scroll(); break;
          case 'j': input_insert('\n'); break;
          case 'k': delete_to_line_end(); break;
          case 'p': open_commands(); break;
          case 'r': start_rename(); break;
          case 't': toggle_mode(); break;
          case 'u': delete_to_line_start(); break;
          case 'w': input_delete_word_left(); break;
          case 'x':
            // Takes effect on the next key, which on_key hands to on_leader_key as long as no
            // overlay or wizard claims it first.
            leader = true;
            system(kLeaderHelp);
            break;
          default: redraw = false; break;
        }
      } else {
        switch (c) {
          case 'b': input_word_left(); break;
          case 'd': input_delete_word_forward(); break;
          case 'f': input_word_right(); break;
          default: redraw = false; break;
        }
      }
      break;
    }
    default: redraw = false; break;
  }
  if (redraw) dirty = true;
  return result;
}

// Bypasses the key maps, so a pasted newline is text and not Enter. It also ends a pending leader,
// whose next key would otherwise still be read as a binding.
void App::on_paste(const std::string& text) {
  dirty = true;
  leader = false;
  if (overlay != Overlay::None && overlay != Overlay::Slash) {
    // A picker's filter is one line: the first pasted line narrows it.
    filter += text.substr(0, text.find('\n'));
    selected = overlay_scroll = 0;
    return;
  }
  // `cursor` is a byte offset, so it advances by the byte length: a pasted "é" in UTF-8 moves it
  // by 2. Pasting "/mode" into an empty input does not open the suggestions by itself.
  input.insert(cursor, text);
  cursor += text.size();
  if (overlay == Overlay::Slash) {
    selected = overlay_scroll = 0;
    if (input.empty() || input[0] != '/') overlay = Overlay::None;
  }
}

// The order of the tests is the priority of the maps. Overlays come before the flow because a
// wizard's pick step can have both set, and its keys must then reach the picker.
KeyResult App::on_key(const Key& k) {
  KeyResult result;
  if (k.code == KeyCode::Paste) {
    on_paste(k.text);
  } else if (overlay == Overlay::Slash) {
    on_slash_key(k, result);
  } else if (overlay != Overlay::None) {
    on_picker_key(k);
  } else if (flow.step != Flow::Step::None) {
    on_wizard_key(k);
  } else if (leader) {
    on_leader_key(k);
  } else {
    result = on_global_key(k);
  }
  // Handlers without a result of their own signal through these members. Quitting wins over an
  // editor request, and both override what the handler returned. The request is not cleared here,
  // so each key reports Editor while it is set.
  if (quit) return {KeyResult::Kind::Quit, int(exit_code)};
  if (editor_request) return {KeyResult::Kind::Editor, 0};
  return result;
}

}  // namespace cli::app
