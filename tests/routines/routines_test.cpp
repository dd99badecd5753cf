/*
 * Tests the routine code directly, without a manager process: the stored list, the working
 * directory, the task texts, note shortening, error classes and the failure policy. The store
 * tests put raw text where list_path points and go through load, save and update_list, each on a
 * fresh temporary folder. The policy test feeds results to an AppState and loads the list again
 * after each one, so it judges what was written to disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app_state/app_state.hpp"
#include "core/tempfile.hpp"
#include "routines/routine.hpp"
#include "routines/tasks.hpp"
#include "core/unicode.hpp"

namespace fs = std::filesystem;
using routines::Json;

namespace {

struct Dir {
  core::TempDir d = std::move(*core::TempDir::create("tolvane-routines"));
  const fs::path& path() const { return d.path(); }
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the text is flushed and the file closed before the caller reads
  // it.
  std::ofstream(p) << text;
}

}  // namespace

TEST(RoutineStore, MinimalRecordReadsWithDefaultsAndWritesAllKeysInOrder) {
  Dir dir;
  // Only id and title are given. The unknown key "extra" is gone after saving, while the odd
  // entries in files come back unchanged.
  write_file(routines::list_path(dir.path()),
             R"([{"id":"a","title":"T","extra":1,"files":[3,{"content":"x"},{"path":"p"}]}])");
  auto list = routines::load(dir.path());
  ASSERT_EQ(list.size(), 1u);
  const auto& r = list[0];
  EXPECT_EQ(r.company_id, "default");
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.last_run);
  EXPECT_EQ(r.error_streak, 0u);
  routines::save(dir.path(), list);
  std::ifstream in(routines::list_path(dir.path()));
  auto saved = core::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(saved);
  std::vector<std::string> keys;
  for (auto& [k, v] : (*saved)[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "company_id", "prompt", "cron", "enabled", "workspace_id",
                                            "directory", "session_id", "script", "notes", "files", "provider_id",
                                            "model_id", "last_run", "next_run", "created_at", "updated_at",
                                            "last_status", "status_note", "panicked", "error_streak"}));
  EXPECT_TRUE((*saved)[0]["last_run"].is_null());
  EXPECT_EQ((*saved)[0]["files"].dump(), R"([3,{"content":"x"},{"path":"p"}])");
}

TEST(RoutineStore, AnyUnreadableRoutineEmptiesTheListAndIsKeptAsideOnSave) {
  // One bad record spoils the whole list, as with the second routine here that has no title.
  // 4294967296 is one more than a 32-bit unsigned streak can hold.
  const char* bad[] = {R"([{"id":"a","title":"T"},{"id":"b"}])", R"([{"id":"a","title":"T","error_streak":-1}])",
                       R"([{"id":"a","title":"T","error_streak":4294967296}])", R"({"id":"a"})", "not json"};
  for (const char* text : bad) {
    Dir dir;
    write_file(routines::list_path(dir.path()), text);
    EXPECT_TRUE(routines::load(dir.path()).empty()) << text;
    // Saving over an unreadable file must leave the old text under a new name, or one slip in a
    // hand edit would cost all routines.
    routines::update_list(dir.path(), [](std::vector<routines::Routine>& l) {
      l.push_back(routines::Routine{.id = "n", .title = "N"});
      return true;
    });
    bool kept = false;
    for (auto& e : fs::directory_iterator(dir.path() / "data"))
      kept |= e.path().filename().string().starts_with("routines.json.corrupt-");
    EXPECT_TRUE(kept) << text;
  }
  Dir empty;
  EXPECT_TRUE(routines::load(empty.path()).empty());
  write_file(routines::list_path(empty.path()), "");
  EXPECT_TRUE(routines::load(empty.path()).empty());
}

TEST(RoutineStore, WorkingDirectoryRules) {
  Dir dir;
  routines::Routine r{.id = "r1", .title = "T"};
  // A directory that is not blank wins and is returned untrimmed. A blank one counts as unset, and
  // then the trimmed workspace path is used if a workspace id is set, otherwise a folder of the
  // routine's own, which the call also creates.
  r.directory = "  /tmp/x ";
  EXPECT_EQ(r.working_dir(dir.path(), "/ws"), "  /tmp/x ");
  r.directory = " ";
  r.workspace_id = "w";
  EXPECT_EQ(r.working_dir(dir.path(), "  /ws  "), "/ws");
  r.workspace_id = "";
  EXPECT_EQ(r.working_dir(dir.path(), "/ws"), (dir.path() / "data" / "routines" / "r1").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "routines" / "r1"));
}

TEST(RoutineTexts, InitialTaskPartsAndTrackingFiles) {
  routines::Routine r{.id = "a", .title = "Daily"};
  r.prompt = "Do it";
  std::string plain = routines::initial_task(r);
  EXPECT_NE(plain.find("manually.\n\n<standing-task-for-context>\nDo it\n</standing-task-for-context>\n\n<run-status>"),
            std::string::npos);
  EXPECT_TRUE(plain.ends_with("</run-status>"));
  EXPECT_EQ(routines::kRunStatusBlock.size(), 700u);
  // Entries without a path are skipped, and a path without content gives its heading over an empty
  // text.
  r.files = {Json::parse(R"({"path":"a.csv"})"), Json(3), Json::parse(R"({"content":"x"})")};
  EXPECT_NE(routines::initial_task(r).find("<tracking-files>\n--- a.csv\n\n</tracking-files>"), std::string::npos);
  // With no usable entry at all the block is still written, just empty.
  r.files = {Json(3)};
  EXPECT_NE(routines::initial_task(r).find("<tracking-files>\n\n</tracking-files>"), std::string::npos);
  // The 64 are bytes, not characters: the bracketed word takes 14 and each guillemet 2, so the
  // comparison ends after the "Ex" of "Execute".
  EXPECT_EQ(routines::scheduled_task_at(r, "T0").substr(0, 64),
            std::string("[روزمره] Scheduled run of the routine «Daily» at T0.\n\nExecute").substr(0, 64));
}

TEST(RoutineTexts, NotesAndClassification) {
  EXPECT_EQ(routines::clamp_note("  a\nb\rc "), "a b\rc");
  // 240 characters is the longest note kept whole. One more, and it is cut to 240 with an ellipsis
  // added.
  std::string s240(240, 'x');
  EXPECT_EQ(routines::clamp_note(s240), s240);
  EXPECT_EQ(routines::clamp_note(s240 + "y"), s240 + "…");
  // A code, a status or the message alone can be enough for "panic". Trouble that may pass, such
  // as 429 or 500, is only a "warning".
  struct C {
    std::optional<std::string> code;
    std::optional<uint16_t> status;
    const char* msg;
    const char* want;
  } cases[] = {{{}, {}, "Invalid API Key", "panic"},       {"permission_x", {}, "x", "panic"},
               {{}, 403, "whatever", "panic"},             {{}, 429, "slow down", "warning"},
               {{}, {}, "no model provider configured", "panic"}, {{}, 500, "boom", "warning"}};
  for (const auto& c : cases) EXPECT_EQ(routines::classify_infra_error(c.code, c.status, c.msg), c.want) << c.msg;
}

TEST(RoutineResults, FailurePolicy) {
  Dir dir;
  auto app = app_state::AppState::new_in_dir(dir.path());
  // next_run starts with a date so that its clearing on panic can be seen.
  routines::save(app->data_dir(), {routines::Routine{.id = "r", .title = "T", .next_run = "2030-01-01T00:00:00+00:00"}});
  auto get = [&] { return routines::load(app->data_dir()).at(0); };
  // A warning leaves the streak alone, and "Success" with a capital is not a known result, so it
  // changes nothing. The third error makes a panic with a note of its own. A later success sets
  // the streak to 0 but does not lift panicked.
  struct Step {
    const char* result;
    const char* note;
    const char* status;
    const char* stored_note;
    uint32_t streak;
    bool panicked;
  } steps[] = {
      {"error", "e1", "error", "e1", 1, false},  {"warning", "w", "warning", "w", 1, false},
      {"error", "e2", "error", "e2", 2, false},  {"Success", "", "error", "e2", 2, false},
      {"error", "", "panic", "3 consecutive failed runs", 3, true},
      {"success", "", "success", "", 0, true},   {"panic", "", "panic", "", 0, true},
  };
  for (const auto& s : steps) {
    routines::record_routine_result(*app, "r", s.result, s.note);
    auto r = get();
    EXPECT_EQ(r.last_status, s.status) << s.result;
    EXPECT_EQ(r.status_note, s.stored_note) << s.result;
    EXPECT_EQ(r.error_streak, s.streak) << s.result;
    EXPECT_EQ(r.panicked, s.panicked) << s.result;
    if (s.panicked) EXPECT_EQ(r.next_run, "");
  }
  // 150 + 1 + 149 makes 300 characters, cut to 240 plus the ellipsis, hence 241. Characters are
  // counted because the ellipsis alone is 3 bytes.
  routines::record_routine_result(*app, "r", "warning", std::string(150, 'a') + "\n" + std::string(149, 'b'));
  EXPECT_EQ(core::text::char_count(get().status_note), 241u);
}
