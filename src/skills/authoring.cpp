/*
 * Builds the prompts that ask a model to write a new skill or revise an installed one from a chat,
 * picks marked sections and the skill name out of text, and opens a folder in a desktop file
 * manager. Both prompt builders append section after section to one string and get the chat from
 * append_transcript, which shortens long texts. The two text readers answer a missing marker or
 * name with an empty result, not an error. For folders, file_manager_candidates sets the order in
 * which open_folder tries programs through start_detached.
 */
#include "skills/authoring.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/process.hpp"
#include "core/unicode.hpp"

namespace embedded {
extern const std::string_view skills_contributor_guide;
}

namespace skills::util {

namespace fs = std::filesystem;
using core::json::Json;

namespace {

// Returns a reference into `part`, or to one shared empty string when the key is absent or not a
// string, so nothing is copied. The result must not outlive `part`.
const std::string& str(const Json& part, const char* key) {
  static const std::string kEmpty;
  auto it = part.find(key);
  return it != part.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

// Appends the first `max` characters of `text`, then "…" when something was left out. A
// text of at most `max` bytes is whole; longer ones are cut at the start byte of character
// max + 1 (transcripts of long sessions run through here thousands of times).
void append_cut(std::string& out, std::string_view text, size_t max) {
  // A character takes at least one byte, so a text of at most `max` bytes cannot hold more than
  // `max` characters.
  if (text.size() <= max) {
    out += text;
    return;
  }
  // The first `max` bytes hold max minus their continuation bytes characters (a loop the
  // compiler vectorises); the scan goes on from there to the start of character max + 1.
  size_t chars = 0;
  // Bytes of the form 10xxxxxx continue a character, so counting the others counts characters.
  // With max 4 and "ééabc" (7 bytes), the first 4 bytes hold 2 characters; the scan below then
  // counts "a" and "b" and cuts before "c", giving "ééab…".
  for (size_t i = 0; i < max; ++i) chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  for (size_t i = max; i < text.size(); ++i) {
    // Skipping continuation bytes makes every cut fall on the first byte of a character, so none
    // is split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == max) {
      out.append(text.data(), i);
      out += "…";
      return;
    }
  }
  // Reached when the text has more than `max` bytes but no more than `max` characters, such as
  // "ééé" with max 3.
  out += text;
}

std::string trimmed(std::string_view s) { return std::string(core::text::trim(s)); }

}  // namespace

std::string truncate(std::string_view text, size_t max) { return core::text::truncate(text, max); }

namespace {

// Appends to `out` instead of returning a string, so build_skill_prompt can put the chat behind
// its own text without a second copy. Messages whose role is neither "user" nor "assistant" leave
// no trace.
void append_transcript(std::string& out, const std::vector<models::Message>& messages) {
  // A rough size up front spares the copies of growing a text of megabytes step by step.
  size_t guess = out.size();
  // 8003 is 2000 characters of four bytes plus the three bytes of "…", the most a valid user
  // message can add below. The total is only a hint: too low a guess costs a reallocation, not
  // text.
  for (const auto& m : messages)
    guess += 48 + (m.role == "user" ? std::min(m.content.size(), size_t{8003}) : m.parts.size() * 1024);
  out.reserve(guess);
  for (const auto& m : messages) {
    // A message without a mode is labelled "build".
    const std::string_view label = m.mode.empty() ? std::string_view("build") : std::string_view(m.mode);
    if (m.role == "user") {
      out.append("### USER [mode: ").append(label).append("]\n");
      append_cut(out, m.content, 2000);
      out += "\n\n";
    } else if (m.role == "assistant") {
      out.append("### ASSISTANT [mode: ").append(label).append("]\n");
      for (const auto& part : m.parts) {
        // Parts that are not objects or have no string "type" are skipped, as are types not
        // handled below, so an unfamiliar part does not stop the transcript.
        if (!part.is_object()) continue;
        auto t = part.find("type");
        if (t == part.end() || !t->is_string()) continue;
        const std::string& type = t->get_ref<const std::string&>();
        if (type == "question") {
          out += "  asked user: ";
          append_cut(out, str(part, "question"), 300);
          out += "\n";
        } else if (type == "text") {
          append_cut(out, str(part, "text"), 1500);
          out += "\n";
        } else if (type == "tool") {
          // A call comes out as one entry, for example `tool grep({"q":"x"}) -> found`. Without an
          // "input" the parentheses stay empty, and without a string "output" nothing follows the
          // arrow.
          out.append("  tool ").append(str(part, "name")).append("(");
          if (auto in = part.find("input"); in != part.end()) append_cut(out, in->dump(), 200);
          out += ") -> ";
          append_cut(out, str(part, "output"), 400);
          out += "\n";
        } else if (type == "reasoning") {
          const std::string& r = str(part, "text");
          // Blank reasoning is dropped whole, so no bare "> reasoning:" line appears.
          if (!core::text::is_blank(r)) {
            out += "> reasoning: ";
            append_cut(out, r, 600);
            out += "\n";
          }
        }
      }
      out += "\n";
    }
  }
}

}  // namespace

std::string render_transcript(const std::vector<models::Message>& messages) {
  std::string out;
  append_transcript(out, messages);
  return out;
}

std::string_view contributor_guide() { return embedded::skills_contributor_guide; }

// Fixed instructions alternate with parts that depend on the arguments. A blank target, name or
// instructions text counts as not given: the first two then get a replacement sentence, the last
// loses its section. The texts below speak of "the chat below", so the transcript has to stay
// behind them.
std::string build_skill_prompt(const std::vector<models::Message>& messages, std::string_view target,
                               std::string_view name, std::string_view instructions, bool generalize) {
  std::string out =
      "# Make a skill from this conversation\n\nA user finished a useful task in the chat below and wants to capture "
      "part of it as a reusable skill. Create a new skill following the guide included below.\n\n";
  if (!core::text::is_blank(target)) {
    out += "\n## The skill the user wants to extract\nThe user said: \"" + trimmed(target) +
           "\"\n\nBuild THIS skill and nothing else. The chat contains lots of activity, most of it unrelated to this "
           "skill — extract only the steps, commands, decisions and fixes that belong to this specific skill, and "
           "ignore everything else. Do not broaden the skill to cover other things that happened in the chat.\n";
  } else {
    out += "\nNo target was described: distill the chat into the most useful single skill you can find in it, "
           "keeping the scope tight.\n";
  }
  out += "## Skill authoring guide (follow this exactly)\n\n";
  out += contributor_guide();
  out += "\n";
  out += "\n## What to produce\n\n";
  out += "- Write the skill into `~/.tolvane/ai/skills/<name>/SKILL.md` (create the folder).\n";
  out += "- Keep ONLY the successful steps. Distill how to do each step concretely, and list what to avoid (mistakes "
         "made in the chat, dead ends, anti-patterns).\n";
  out += "- The frontmatter must have a `name` (lowercase, hyphens), a trigger `description` the agent can match "
         "against future requests, `version: 1.0.0`, and `env: python | node | binary | none` matching what the skill "
         "actually needs.\n";
  out += "- If the skill needs dependencies or a runtime, also write `setup.md` in the same folder so the setup agent "
         "can provision an isolated env (`env/.venv` for python, `env/node_modules` for node).\n";
  out += "- Add a `## Modes` section that maps each phase of the task to the agent mode that worked in the chat: "
         "`plan` (analyze/design), `build`/`run` (implement), `debug` (prove/fix with run_tests, verify_fix). Tell the "
         "skill to switch modes automatically as it proceeds.\n";
  out += "- When the skill is complete and valid, call `skill(operation='publish', name=\"<name>\")` to register it "
         "as installed and enabled by default.\n";
  // Exactly one of the two branches is written, since they give opposite orders about the scope of
  // the skill.
  if (generalize) {
    out += "\n## Generalize it — don't transcribe\nThe chat below is ONE example of the task. Build a skill that "
           "handles the same *kind* of work, not just this exact instance:\n";
    out += "- Abstract concrete values, names and paths from the chat into parameters. Use `$ARGUMENTS` in the "
           "SKILL.md body for the user's request so future, similar-but-not-identical requests are handled too (e.g. "
           "a different target, directory, or option).\n";
    out += "- Write the frontmatter `description` as a broad trigger: name the kinds of requests that should load "
           "this skill (synonyms, related tasks, likely phrasings), so the agent picks it for a whole family of work — "
           "not only the exact chat text.\n";
    out += "- Add a short `## Variations` note listing the common variations / edge cases you noticed, and one line "
           "on how the skill should handle each.\n";
    out += "- Keep the procedure step-based and generic; only pin down what must stay fixed.\n";
  } else {
    out += "\nKeep this skill SPECIFIC to the task exactly as performed in the chat below — do not broaden its scope "
           "to other or similar requests beyond what the conversation actually did.\n";
  }
  if (!core::text::is_blank(name))
    out += "\nThe user suggested this skill name: `" + trimmed(name) + "`. Use it (slugified if needed).\n";
  else
    out += "\nNo name was provided: choose a short, lowercase-hyphenated name that captures what the task does.\n";
  if (!core::text::is_blank(instructions)) out += "\n## User instructions for the skill\n" + trimmed(instructions) + "\n";
  out += "\n## The conversation to distill\n\n";
  // `out` already holds the prompt here, and append_transcript adds its current size to the space
  // it reserves.
  append_transcript(out, messages);
  return out;
}

// Puts the programs of the recognised desktop in front of a general list. The general list is
// added whole, so a program can occur twice: "kde" gives dolphin and konqueror, then all eight
// general entries, which include both again.
std::vector<std::string> file_manager_candidates(std::string_view desktop) {
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> kDesktops = {
      {"gnome", {"nautilus"}}, {"kde", {"dolphin", "konqueror"}}, {"xfce", {"thunar"}},
      {"lxqt", {"pcmanfm-qt"}}, {"lxde", {"pcmanfm"}},            {"mate", {"caja"}},
      {"cinnamon", {"nemo"}},  {"pantheon", {"io.elementary.files"}},
  };
  std::vector<std::string> out;
  // The word may stand anywhere in the text, so "ubuntu:gnome" and "x-cinnamon" are recognised
  // too. The first match in table order wins. An empty or unknown desktop matches nothing and
  // leaves just the general list.
  for (const auto& [word, programs] : kDesktops)
    if (desktop.find(word) != std::string_view::npos) {
      out.insert(out.end(), programs.begin(), programs.end());
      break;
    }
  for (const char* p : {"nautilus", "pcmanfm-qt", "pcmanfm", "thunar", "nemo", "caja", "dolphin", "konqueror"})
    out.emplace_back(p);
  return out;
}

namespace {

// Starts `program` on `path` and leaves it running; a thread of its own reaps it when it ends.
core::Status start_detached(const std::string& program, const std::string& path) {
  core::process::Options opts;
  // The path is an argument of its own, so spaces in it need no quoting here.
  opts.argv = {program, path};
  opts.in = core::process::Stdio::Inherit;
  opts.out = core::process::Stdio::Inherit;
  opts.err = core::process::Stdio::Inherit;
  auto child = core::process::spawn(opts);
  // Only a failed start is reported. Once the program runs, its exit code is not looked at, so
  // open_folder does not go on to another candidate when it ends with an error.
  if (!child) return std::move(child).error();
  // The child handle moves into the thread, which therefore owns it until wait returns. The caller
  // is not held up while the file manager stays open.
  std::thread([c = std::move(child).value()]() mutable { c.wait(); }).detach();
  return {};
}

}  // namespace

core::Status open_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // canonical sets `ec` anew, so the check below concerns this call and not create_directories. If
  // the path cannot be resolved, the folder is used as it was given.
  fs::path p = fs::canonical(folder, ec);
  if (ec) p = folder;
  const std::string path = core::text::repair_utf8(p.string());
  std::string desktop;
  // An unset variable or one that is not valid UTF-8 leaves `desktop` empty, which means the
  // general order of programs.
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d && core::text::is_valid_utf8(d)) {
    desktop = d;
    // file_manager_candidates compares with lower-case words, so "GNOME" must become "gnome". Only
    // ASCII letters change, which leaves the bytes of other characters intact and does not depend
    // on the locale.
    for (char& c : desktop)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> failures;
  // The first program that starts ends the search; the reasons of the others are kept for the
  // final message.
  for (const auto& program : file_manager_candidates(desktop)) {
    auto started = start_detached(program, path);
    if (started.ok()) return {};
    failures.push_back(program + " (" + started.error().message + ")");
  }
  // xdg-open comes last, after every named file manager has failed to start. Its own error ends
  // the message, behind the list of programs tried.
  auto last = start_detached("xdg-open", path);
  if (last.ok()) return {};
  std::string tried;
  for (size_t i = 0; i < failures.size(); ++i) tried += (i ? ", " : "") + failures[i];
  return core::fail("no file manager found (tried " + tried + "): " + last.error().message);
}

}  // namespace skills::util

namespace skills::update {

using core::json::Json;

// The order matters to the text: the current skill comes first, then the rules for changing it,
// then the chat, and the answer format stands last, after the long transcript.
std::string build_update_prompt(const types::Skill& skill, const std::vector<models::Message>& messages,
                                std::string_view focus) {
  std::string out =
      "# Improve an existing skill from a chat\n\nYou maintain an installed skill. A user just finished a chat that "
      "may contain something worth folding into the skill. Your job is to decide what (if anything) to change and to "
      "produce the revised skill files.\n\n";
  out += "## The existing skill\n\n";
  // If SKILL.md cannot be read, the prompt is still built, with an empty markdown block.
  const std::string md = types::read_utf8(skill.dir / "SKILL.md").value_or("");
  out += "Name: " + skill.name + "\nVersion: " + (skill.version.empty() ? "1.0.0 (no version set)" : skill.version) +
         "\n\n```markdown\n" + md + "\n```\n\n";
  out += "\n## Scope — stay focused on THIS skill\n";
  out += "- Only apply changes that genuinely improve this skill's stated purpose. The chat has lots of unrelated "
         "activity — ignore it. Do NOT add steps, tools, or instructions that belong to other tasks in the chat.\n";
  out += "- Keep everything the skill already does well. Only add the specific improvement you found.\n";
  out += "- If nothing in the chat clearly improves the skill, leave it essentially unchanged and explain that in the "
         "summary.\n";
  // A blank focus adds no section; otherwise the trimmed text is quoted as the user's wish.
  if (!core::text::is_blank(focus))
    out += "\n## User focus\nThe user asked to specifically look for: \"" + std::string(core::text::trim(focus)) +
           "\". Prioritise this, but still only apply changes consistent with the skill's purpose.\n";
  out += "\n## Version\nRead the `version:` in the frontmatter (default 1.0.0) and bump the PATCH number by one in the "
         "revised SKILL.md (e.g. 1.0.0 -> 1.0.1). If it has no version, set 1.0.0 for a first update.\nKeep the "
         "frontmatter `name:` EXACTLY as it is — never change the skill id.\n";
  out += "\n## The chat to mine\n\n";
  out += util::render_transcript(messages);
  out += "\n## Respond exactly in this format (no extra prose)\n";
  // Each block lies between a START and an END line, the shape `extract` reads, so a marker
  // renamed here must also be renamed where it is passed to `extract`. The empty strings become
  // the blank lines between blocks.
  for (const char* line :
       {"SUMMARY_START",
        "<2-4 sentences: what in the chat is good for this skill, the specific change you are making (or 'no changes "
        "needed'), and the new version>",
        "SUMMARY_END", "", "SKILL_MD_START", "<the COMPLETE revised SKILL.md, frontmatter + body>", "SKILL_MD_END", "",
        "SETUP_MD_START",
        "<the COMPLETE revised setup.md if the change touches dependencies/env, otherwise the single word UNCHANGED>",
        "SETUP_MD_END"}) {
    out += line;
    out += "\n";
  }
  return out;
}

// For "A_START hi A_END" with those two markers the result is "hi". Markers with nothing between
// them give an empty string, which differs from the nullopt of a missing start marker.
std::optional<std::string> extract(std::string_view answer, std::string_view start, std::string_view end) {
  size_t s = answer.find(start);
  if (s == std::string_view::npos) return std::nullopt;
  std::string_view rest = answer.substr(s + start.size());
  // The end marker is looked for only behind the start marker, so an earlier occurrence does not
  // count. If it is missing, as in an answer that was cut off, everything to the end is taken.
  size_t e = rest.find(end);
  if (e != std::string_view::npos) rest = rest.substr(0, e);
  return std::string(core::text::trim(rest));
}

std::string parse_frontmatter_name(std::string_view text) {
  // The front matter as skill files read it: "---" first, closed by the next "\n---".
  if (!text.starts_with("---")) return {};
  // The search starts right behind the opening dashes. In "---\nname: x\n---" the closing mark is
  // found at 11, and the 8 characters from 3 on, "\nname: x", are what gets scanned.
  const size_t close = text.find("\n---", 3);
  if (close == std::string_view::npos) return {};
  std::string found;
  bool done = false;
  core::text::for_each_line(text.substr(3, close - 3), [&](std::string_view raw) {
    // The callback has no return value to end the walk with, so this flag makes it ignore the
    // remaining lines. The first "name:" line therefore wins, even when its value is empty.
    if (done) return;
    std::string_view line = core::text::trim(raw);
    // The line was trimmed, so an indented "name:" counts as well, while "filename:" does not,
    // because the key must stand at the start.
    if (line.size() < 5 || line.substr(0, 5) != "name:") return;
    // Double quotes come off first, then single ones, from each end separately: "my-skill" in
    // either kind of quotes gives my-skill, and a quote on one side only is removed too.
    std::string_view v = core::text::trim(line.substr(5));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
    found = std::string(v);
    done = true;
  });
  return found;
}

}  // namespace skills::update
