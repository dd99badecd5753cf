// The memory and search tools through the one built-in table, over a real data directory:
// scopes within a company, curation with its change journal, the run's own memory, chat
// and conversation search, and the workspace index seam.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/dispatch/builtin_tools.hpp"
#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "core/tempfile.hpp"
#include "memory/service.hpp"
#include "memory_report/journal_writer.hpp"
#include "stores/companies.hpp"
#include "tools/tools.hpp"
#include "workspace_index/index_manager.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;

// Sets up two companies side by side, "default" and "acme", each with a workspace and a channel,
// so a test can show that a run in one does not reach the other. dir is declared first because app
// and proj are built from it; for the same reason it is destroyed last.
struct MemoryToolsTest : ::testing::Test {
  core::TempDir dir = core::TempDir::create("memtools").value();
  std::shared_ptr<app_state::AppState> app = app_state::AppState::new_in_dir(dir.path());
  fs::path proj = dir.path() / "proj";
  models::Workspace mine, other;

  void SetUp() override {
    fs::create_directories(proj);
    fs::create_directories(dir.path() / "acme-proj");
    app->workspaces.with([&](stores::workspaces::WorkspaceStore& w) {
      mine = w.create_workspace_for("Mine", proj.string(), "default");
      other = w.create_workspace_for("Theirs", (dir.path() / "acme-proj").string(), "acme");
    });
    // The channels go through the process's channel store, which answers their companies.
    connectors::manager::of(app->services)->with_store([&](connectors::store::ChannelStore& s) {
      // The first element is spelled out as a pair so that the type of the whole list can be
      // deduced from it.
      for (const auto& [id, ws] : {std::pair{"chan-a", mine.id}, {"chan-b", other.id}}) {
        connectors::Channel ch;
        ch.id = id;
        // A channel belongs to a company through its workspace, which makes chan-b a channel of
        // acme.
        ch.workspace = ws;
        s.put(ch);
      }
    });
    // Both channels get an empty memory folder; the scopes test expects chan-a with 0 memories and
    // chan-b not at all.
    fs::create_directories(dir.path() / "ai" / "channels" / "chan-a" / "memory");
    fs::create_directories(dir.path() / "ai" / "channels" / "chan-b" / "memory");
  }
  // Stops the services while the app and its directory still exist; both members are destroyed
  // only after this.
  void TearDown() override { app->services.stop_all(); }

  // Makes the handle for one run. The folder and the channel decide whose memory the tools see,
  // and the session id is what the chat search and the journal go by.
  tools::Tools run(std::optional<fs::path> workdir, std::optional<std::string> channel = std::nullopt,
                   std::string sid = "s1") {
    return tools::Tools(tools::ToolContext{std::move(workdir), std::move(channel)}, nullptr, app, std::move(sid), "m1");
  }
  // Returns the text alone and drops the refused flag, so refusals and ordinary answers look alike
  // in these tests.
  std::string call(const tools::Tools& t, const std::string& tool, const Json& args) {
    return agent::dispatch::run_builtin(t, tool, args).text;
  }
  // Opens the company's memory directly, past the tools, to seed entries or to check what a tool
  // really stored.
  memory::MemoryService company(const std::string& id = "default") {
    return memory::MemoryService::open_for(dir.path(), id);
  }
  // Waits for recording to finish before loading, so that a change made just before is not missed.
  std::vector<memory_report::MemoryChangeReport> journal() {
    memory_report::wait_recorded(*app);
    return memory_report::load(dir.path());
  }
  // Counts line breaks plus one, so "a\nb" is 2. It relies on answers without a trailing line
  // break, and empty text counts as 0.
  static size_t lines(const std::string& s) { return s.empty() ? 0 : std::count(s.begin(), s.end(), '\n') + 1; }
};

TEST_F(MemoryToolsTest, ScopeErrorsNameTheScopeAndReadNothing) {
  auto t = run(proj);
  const std::string use = " — use global, workspace:<id> or channel:<id>";
  struct Case {
    Json args;
    std::string answer;
  };
  // Blanks around the whole scope are dropped, but case counts and whatever follows the colon is
  // kept as written, so "workspace: abc" is reported with its blank. A foreign workspace or
  // channel is refused by its owner, not called unknown.
  std::vector<Case> cases = {
      {{{"operation", "list"}, {"scope", "Global"}}, "scope error: unknown scope 'Global'" + use},
      {{{"operation", "list"}, {"scope", "  sideways  "}}, "scope error: unknown scope 'sideways'" + use},
      {{{"operation", "list"}, {"scope", "workspace: abc"}}, "scope error: unknown workspace scope:  abc"},
      {{{"operation", "list"}, {"scope", "workspace:"}}, "scope error: unknown workspace scope: "},
      {{{"operation", "search"}, {"scope", "workspace:" + other.id}, {"query", "x"}},
       "scope error: workspace '" + other.id + "' belongs to another company"},
      {{{"operation", "list"}, {"scope", "channel:chan-b"}}, "scope error: channel 'chan-b' belongs to another company"},
      // The scope is resolved before the body is looked at.
      {{{"operation", "add"}, {"scope", "Global"}, {"body", "  "}}, "scope error: unknown scope 'Global'" + use},
      {{{"operation", "add"}, {"scope", "  global  "}, {"body", "  "}}, "mem_add needs a non-empty body"},
      {{{"operation", "update"}, {"scope", "global"}, {"id", "x"}, {"body", ""}}, "mem_update needs a non-empty body"},
      {{{"operation", "list"}, {"scope", 7}}, "no memories in this scope yet"},  // a number reads as ""
  };
  for (const auto& c : cases) EXPECT_EQ(call(t, "mem", c.args), c.answer) << c.args.dump();
  // Asking for the other company's workspace and channel did not even create that company's memory
  // folder.
  EXPECT_FALSE(fs::exists(dir.path() / "ai" / "memory-acme"));
  // The refused adds and the refused update left no entry in the change journal.
  EXPECT_TRUE(journal().empty());
}

TEST_F(MemoryToolsTest, ScopesListTheCompanysMemoriesOnly) {
  auto t = run(proj);
  ASSERT_TRUE(company().add_ext("fact", {}, "Deploys happen on Fridays", 1, false).ok());
  // Must not show in either listing below: it would raise the global count to 2 or add a line of
  // its own.
  ASSERT_TRUE(company("acme").add_ext("fact", {}, "Acme secret", 1, false).ok());
  // No workspace memory of its own yet: the workspace has no line; the company's channel
  // has one even with no memories, another company's channel none.
  EXPECT_EQ(call(t, "mem", {{"operation", "scopes"}}),
            "global — 1 memories (shared big picture)\nchannel:chan-a — 0 memories");

  // The memory is opened by folder, while the listing names it by workspace id and title, so the
  // tool has to match the two.
  auto ws = memory::MemoryService::for_workspace(dir.path(), proj);
  ASSERT_TRUE(ws.add_ext("fact", {}, "The build uses ninja", 1, false).ok());
  ASSERT_TRUE(memory::MemoryService::for_channel(dir.path(), "chan-a").add_ext("fact", {}, "Say hi", 1, false).ok());
  EXPECT_EQ(call(t, "mem", {{"operation", "scopes"}}),
            "global — 1 memories (shared big picture)\nworkspace:" + mine.id +
                " — 1 memories (Mine)\nchannel:chan-a — 1 memories");
}

// Follows one memory through add, repeat, update and delete. The journal checks at the end depend
// on exactly these steps in this order.
TEST_F(MemoryToolsTest, CurationAnswersAndJournalsEachChange) {
  auto t = run(proj, std::nullopt, "sess-9");
  // The input is tidied on its way in: the kind is lowercased, the body trimmed, and " a, ,b,"
  // becomes a and b, to which the tag "curated" is added.
  std::string added = call(t, "mem", {{"operation", "add"}, {"kind", "Fact"}, {"tags", " a, ,b,"},
                                      {"body", "  The staging database lives on host db-2  "}});
  ASSERT_TRUE(added.starts_with("added:\n[")) << added;
  auto stored = company().list();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].tags, (std::vector<std::string>{"a", "b", "curated"}));
  EXPECT_EQ(stored[0].kind, "fact");
  EXPECT_EQ(stored[0].body, "The staging database lives on host db-2");
  // The answer shows the row as stored, not the text as it was typed.
  EXPECT_EQ(added, "added:\n" + stored[0].to_row());

  // Differs from the stored body only by the final full stop, which is close enough to count as
  // the same memory.
  std::string again = call(t, "mem", {{"operation", "add"}, {"kind", "fact"}, {"body", "The staging database lives on host db-2."}});
  EXPECT_TRUE(again.starts_with("A near-duplicate already exists — reinforced it instead:\n[" + stored[0].id + "]"))
      << again;
  // The repeat strengthened the entry and added none.
  EXPECT_EQ(company().list().size(), 1u);

  // Copied, since the id is still needed after the entry itself has been deleted.
  const std::string id = stored[0].id;
  std::string updated = call(t, "mem", {{"operation", "update"}, {"id", id}, {"body", "Staging moved to db-3"}});
  EXPECT_TRUE(updated.starts_with("updated:\n[" + id + "]")) << updated;
  EXPECT_EQ(call(t, "mem", {{"operation", "update"}, {"id", "nope"}, {"body", "x"}}),
            "no memory with id 'nope' in this scope");

  // Deleting through the workspace scope reaches the company's entry.
  EXPECT_EQ(call(t, "mem", {{"operation", "delete"}, {"scope", "workspace:" + mine.id}, {"id", id}}), "deleted");
  EXPECT_TRUE(company().list().empty());
  EXPECT_EQ(call(t, "mem", {{"operation", "delete"}, {"id", id}}), "no memory with id '" + id + "' in this scope");

  auto reports = journal();
  // The four are the add, the reinforcement, the update and the delete, so index 3 is the oldest.
  ASSERT_EQ(reports.size(), 4u);  // newest first; nothing for the failed update and delete
  for (const auto& r : reports) {
    EXPECT_EQ(r.source, "chat");
    EXPECT_EQ(r.session_id, std::optional<std::string>("sess-9"));
  }
  EXPECT_EQ(reports[3].added.at(0).preview, "The staging database lives on host db-2");
  // A reinforcement is reported as a bare count, with all three lists left empty.
  EXPECT_EQ(reports[2].reinforced, 1u);
  EXPECT_TRUE(reports[2].added.empty() && reports[2].merged.empty() && reports[2].skipped.empty());
  // An update is filed under merged, with the new body as its preview.
  EXPECT_EQ(reports[1].merged.at(0).preview, "Staging moved to db-3");
  // A delete raises pruned and also leaves a skipped entry of kind "deleted". Its preview is the
  // body at the time of deletion, so the journal still tells what was lost.
  EXPECT_EQ(reports[0].pruned, 1u);
  EXPECT_EQ(reports[0].skipped.at(0).kind, "deleted");
  EXPECT_EQ(reports[0].skipped.at(0).preview, "Staging moved to db-3");
}

TEST_F(MemoryToolsTest, CountsAndLimits) {
  auto svc = company();
  // The two changing numbers keep the bodies apart, such as "Kettle note 2 item14", so that none
  // is taken for a near-duplicate and all 150 remain.
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(svc.add_ext("fact", {}, "Kettle note " + std::to_string(i) + " item" + std::to_string(i * 7), 1, false).ok());
  auto t = run(std::nullopt);  // no channel, no folder: the default company
  struct Case {
    std::string tool;
    Json args;
    // Expected memories, not lines of text.
    size_t rows;
  };
  // The two tools have separate defaults: "mem" finds 8 and lists at most 100, "memory" finds 5
  // and lists all 150 here. A k of 0 or below is raised to 1.
  std::vector<Case> cases = {
      {"mem", {{"operation", "search"}, {"query", "kettle"}}, 8},
      {"mem", {{"operation", "search"}, {"query", "kettle"}, {"k", 0}}, 1},
      {"mem", {{"operation", "search"}, {"query", "kettle"}, {"k", -4}}, 1},
      {"mem", {{"operation", "search"}, {"query", "kettle"}, {"k", "3"}}, 8},  // not an integer: the default
      {"mem", {{"operation", "list"}}, 100},
      {"memory", {{"operation", "search"}, {"query", "kettle"}}, 5},
      {"memory", {{"operation", "search"}, {"query", "kettle"}, {"k", 0}}, 1},
      {"memory", {{"operation", "list"}}, 150},
  };
  // Each memory takes two lines in the answer, so 8 rows make 16 lines.
  for (const auto& c : cases) EXPECT_EQ(lines(call(t, c.tool, c.args)), 2 * c.rows) << c.tool << c.args.dump();
}

TEST_F(MemoryToolsTest, TheRunsOwnMemory) {
  auto t = run(proj);
  // With nothing stored, list, search and get each answer with a sentence, while recall answers
  // with empty text.
  EXPECT_EQ(call(t, "memory", {{"operation", "list"}}), "No memories stored yet");
  EXPECT_EQ(call(t, "memory", {{"operation", "search"}, {"query", "kettle"}}), "No memories match `kettle`");
  EXPECT_EQ(call(t, "memory", {{"operation", "get"}, {"id", "gone"}}), "No memory 'gone'");
  EXPECT_EQ(call(t, "memory", {{"operation", "recall"}, {"context", "kettle"}}), "");

  auto ws = memory::MemoryService::for_workspace(dir.path(), proj);
  auto e = ws.add_ext("preference", {}, "Kettle descaling every month", 1, false);
  ASSERT_TRUE(e.ok());
  const std::string id = e->first.id;
  // Reading a memory counts as a recall, and the count goes up before the row is written: the
  // first get shows 1, the second 2. The blanks in the search text keep 1 from matching 10.
  for (uint32_t n = 1; n <= 2; ++n) {
    std::string row = call(t, "memory", {{"operation", "get"}, {"id", id}});
    EXPECT_NE(row.find(" recalls=" + std::to_string(n) + " "), std::string::npos) << row;
  }
  EXPECT_EQ(call(t, "memory", {{"operation", "stats"}}), ws.stats());
  EXPECT_NE(call(t, "memory", {{"operation", "recall"}, {"context", "kettle"}}).find("score="), std::string::npos);
  // No score reaches 1000, so recall falls silent. The same handle is used, which shows that the
  // threshold is read at each call.
  app->settings.with([](stores::settings::SettingsStore& s) { s.settings().memory.recall_min_score = 1000.0f; });
  EXPECT_EQ(call(t, "memory", {{"operation", "recall"}, {"context", "kettle"}}), "");

  // A channel wins over the working folder.
  auto in_channel = run(proj, "chan-a");
  // The folder's memory holds an entry by now, yet nothing is listed, because chan-a has none.
  EXPECT_EQ(call(in_channel, "memory", {{"operation", "list"}}), "No memories stored yet");
}

TEST_F(MemoryToolsTest, ChatSearchCleansRelayedMessagesAndLabelsSenders) {
  std::string sid;
  app->sessions.with([&](stores::sessions::SessionStore& s) {
    sid = s.create_session("Chat", "", proj.string()).id;
    // A relayed message wraps the real text in a header and a closing block. Neither may be
    // searchable: "telegram" stands only in the header and "kitchen crew" only in the block.
    auto relayed = s.add_message(sid, "user",
                                 "New inbound message\nFrom: Sara (telegram)\n\nHello there\n\nGroups on duty:\n- "
                                 "kitchen crew",
                                 {});
    // The title is blank, so the sender's label falls back to the peer, "42".
    s.update_message(sid, relayed.id, {{"origin_peer_title", "  "}, {"origin_peer", "42"}});
    s.add_message(sid, "assistant", "  Hello there, Sara  ", {});
    // Contains the searched words but comes from a tool, and such messages are left out.
    s.add_message(sid, "tool", "hello there from a tool", {});
    // Twelve matches, two more than the most the search returns.
    for (int i = 0; i < 12; ++i) s.add_message(sid, "user", "kettle " + std::to_string(i), {});
  });
  // The handle needs the id of the session just created, since the search looks only at its own
  // conversation.
  auto t = run(proj, std::nullopt, sid);
  EXPECT_EQ(call(t, "chat_search", {{"query", "kitchen crew"}}), "No message in this conversation matches `kitchen crew`");
  EXPECT_EQ(call(t, "chat_search", {{"query", "telegram"}}), "No message in this conversation matches `telegram`");
  std::string hello = call(t, "chat_search", {{"query", " hello "}});
  EXPECT_NE(hello.find("] 42 — "), std::string::npos) << hello;
  // The text ends right after "Hello there" and the next hit follows a blank line, so nothing of
  // the closing block is left.
  EXPECT_NE(hello.find("\nHello there\n\n["), std::string::npos) << hello;
  // The assistant's own message is labelled "You".
  EXPECT_NE(hello.find("] You — "), std::string::npos);
  EXPECT_EQ(hello.find("from a tool"), std::string::npos);
  // Counts hits by the label "user", which messages without a named sender carry. Each search
  // resumes one place after the last match so that it is not counted twice.
  auto hits = [&](Json k) {
    std::string out = call(t, "chat_search", {{"query", "kettle"}, {"k", k}});
    size_t n = 0;
    for (size_t at = out.find("] user — "); at != std::string::npos; at = out.find("] user — ", at + 1)) ++n;
    return n;
  };
  // The limit is held between 1 and 10, and a null k falls back to 5.
  EXPECT_EQ(hits(50), 10u);
  EXPECT_EQ(hits(0), 1u);
  EXPECT_EQ(hits(nullptr), 5u);
  EXPECT_EQ(call(t, "chat_search", {{"query", "  "}}), "chat_search: needs a query");
  // A session without messages gets its own answer, distinct from a search that found nothing.
  EXPECT_EQ(call(run(proj, std::nullopt, "empty"), "chat_search", {{"query", "x"}}),
            "chat_search: no conversation history yet");
}

TEST_F(MemoryToolsTest, ConversationSearchThroughTheMemoryTool) {
  app->sessions.with([&](stores::sessions::SessionStore& s) {
    auto sid = s.create_session("Long talk", "", "").id;
    // "pelican" begins at offset 1990 and "albatross" at 4998. The first is found and the second
    // is not, so only an early stretch of a long message is searched.
    s.add_message(sid, "user", std::string(1990, ' ') + "pelican " + std::string(3000, ' ') + "albatross", {});
    // "heron" stands only in this tool message, so finding nothing for it shows that tool messages
    // are skipped here too.
    s.add_message(sid, "tool", "albatross pelican heron", {});
  });
  auto t = run(proj);
  auto search = [&](const char* q) { return call(t, "memory", {{"operation", "conversation_search"}, {"query", q}}); };
  // A hit opens with the role and the title of the conversation it came from.
  EXPECT_TRUE(search("pelican").starts_with("[user] Long talk / ")) << search("pelican");
  EXPECT_EQ(search("albatross"), "No conversations match `albatross`");
  EXPECT_EQ(search("heron"), "No conversations match `heron`");
  EXPECT_EQ(search("what is it"), "No conversations match `what is it`");
}

// The tools reach the process's workspace index with the session's folder, k held to 1..20
// and the glob when it is a text.
TEST_F(MemoryToolsTest, WorkspaceSearchGoesToTheIndexManager) {
  auto t = run(proj);
  // Without a folder there is no index to ask, and this is reported before anything is searched.
  EXPECT_EQ(call(run(std::nullopt), "workspace_search", {{"query", "x"}}),
            "workspace_search: no working directory for this session");
  EXPECT_EQ(call(run(std::nullopt), "workspace_index_status", Json::object()),
            "workspace_index_status: no working directory for this session");
  EXPECT_EQ(call(t, "workspace_search", {{"query", " "}}), "workspace_search: needs a query");
  // More matching files than the limit of 20, so that the limit is what decides the count.
  for (int i = 0; i < 25; ++i) std::ofstream(proj / ("p" + std::to_string(i) + ".rs")) << "parser number " << i;
  std::ofstream(proj / "notes.md") << "a parser note";
  // Each hit prints its score once, so counting "score=" counts the hits.
  auto listed = [](const std::string& answer) {
    size_t n = 0;
    for (size_t at = answer.find("score="); at != std::string::npos; at = answer.find("score=", at + 1)) ++n;
    return n;
  };
  // A k of 100 is cut to 20. The glob is a number and is ignored; otherwise the .rs files could
  // not all be in play.
  EXPECT_EQ(listed(call(t, "workspace_search", {{"query", " parser "}, {"k", 100}, {"glob", 3}})), 20u);
  const std::string globbed = call(t, "workspace_search", {{"query", "parser"}, {"glob", "*.md"}});
  // Only notes.md fits the glob, although all the .rs files contain the word too.
  EXPECT_EQ(listed(globbed), 1u) << globbed;
  EXPECT_NE(globbed.find("notes.md:1"), std::string::npos) << globbed;
  // rfind with position 0 can match only at the very start, so this checks the opening words and
  // leaves the rest open.
  EXPECT_EQ(call(t, "workspace_index_status", Json::object()).rfind("Workspace index: ", 0), 0u);
}

}  // namespace
