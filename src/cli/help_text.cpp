/*
 * Builds the command-line help as one string laid out like a manual page: headings at the left
 * margin, their lines indented by a tab, an empty line between sections. The text sits in a table
 * that is made anew on each call, because a path obtained at run time goes into two of its
 * sections; one loop then joins the table. Nothing is printed here, the caller receives the
 * string. The entries are hand-written and not derived from the parsers or key bindings they
 * describe, so a changed flag, subcommand or key has to be changed here too.
 */
#include "cli/entry.hpp"

namespace cli {

namespace {

struct Section {
  // A bare pointer that owns nothing: it must point to text that outlives the table, as string
  // literals do.
  const char* heading;
  // Stored without tab or newline, since build_help adds both. An entry with its own "\n" would go
  // on at the left margin. Owned strings are needed because some entries are concatenated with the
  // providers path and would otherwise dangle.
  std::vector<std::string> lines;
};

std::string build_help() {
  // Asked once and used twice, under FLAGS and FILES, so both places name the same file.
  const std::string providers = providers_file().string();
  const std::vector<Section> sections = {
      {"NAME", {"tolvane — the TolVane AI IDE in your terminal"}},
      {"SYNOPSIS", {"tolvane cli [subcommand] [flags]", "tolvane [web] [--hostname H] [--port P]"}},
      {"DESCRIPTION",
       {"TolVane streams the same agent engine desktop and web use, rendered",
        "live in the terminal. The TUI is a full-screen chat surface: a",
        "scrollable transcript, live token-by-token Markdown, and an input",
        "box. stdout stays pure content; the experience (spinner, reasoning,", "tool trace, token footer) rides stderr."}},
      {"MODES",
       {"tolvane cli (no args)            full-screen interactive chat",
        "tolvane cli app                  same full-screen chat (explicit)",
        "tolvane cli \"<prompt>\"           one-shot Q&A, streamed",
        "tolvane cli --command \"<req>\"    natural language -> one guarded shell command",
        "tolvane cli --agent <name> \"<t>\" run an agent's tool loop",
        "tolvane cli repl                 line-based REPL (no full screen)"}},
      {"SUBCOMMANDS",
       {"agent [<name>]        list / show installed agents", "job [<task>] [--every Nm]  tracked / repeating jobs",
        "loop \"<goal>\" [--max N]  verifier loop", "flow <name> \"<input>\"   run a flow graph",
        "memory [stats|list|clear]  the BM25 memory store", "models                configured providers + models",
        "sessions              recent sessions", "mcp                   declared MCP servers + live status",
        "auth login            sign in via device authorization (opens a browser)",
        "version               print the version"}},
      {"FLAGS",
       {"--model M        model id (default: first configured provider's first model)",
        "--provider P     provider name", "--api-key K      API key (or set it in " + providers + ")",
        "--api-base URL   API base URL override",
        "--dir PATH       working directory (default: $TOLVANE_CWD or cwd)",
        "--guard MODE     allow | confirm | deny  (default confirm)"}},
      {"FILES",
       {providers + "  model providers + keys",
        "~/.tolvane/sessions/            per-session chat history",
        "~/.tolvane/guard.json           AI-guard policy (commands/paths/secrets)",
        "~/.tolvane/ai/memory/           durable BM25 memory",
        "~/.tolvane/ai/agents/*.md       agent personas (frontmatter + body)",
        "~/.tolvane/ai/flows/*.toml      flow graphs ([[node]] tables)"}},
      {"TUI KEYS",
       {"ctrl+x leader (then n new · l sessions · g timeline · c compact · m models · a agents · e editor",
        "                        t themes · b sidebar · s status · x export · y copy msg · u undo · r redo · q exit)",
        "ctrl+p commands · ctrl+r rename · ctrl+t variant · f2 next recent model · tab / shift+tab agents",
        "Enter send · Alt+M switch build/plan/debug · Alt+↑/↓ prompt history · ↑/↓ PgUp/PgDn scroll",
        "ctrl+g / ctrl+alt+g first/last · ctrl+alt+u/d half page · ctrl+a/e line · ctrl+k/u cut",
        "alt+f/b words · ctrl+w word back · alt+d word fwd · ctrl-c interrupt · Esc cancel · /exit quit",
        "/help /mode /models /memory /sessions /agent /job /flow /loop /new /undo /redo /compact /export",
        "/rename /timeline /timestamps /themes /review /copy /clear /exit"}},
      {"ENVIRONMENT",
       {"TOLVANE_CWD  working directory   TOLVANE_GUARD  guard JSON path",
        "TOLVANE_ZAZ=0  disable token-optimized bash output"}},
  };
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    // The separator goes before each section but the first, so the help neither begins nor ends
    // with an empty line: "NAME", its one line, an empty line, "SYNOPSIS" and so on.
    if (i > 0) out += "\n";
    out += sections[i].heading;
    out += "\n";
    for (const std::string& line : sections[i].lines) {
      out += "\t";
      out += line;
      out += "\n";
    }
  }
  return out;
}

}  // namespace

std::string help_text() { return build_help(); }

}  // namespace cli
