// The git views of the file API on repositories made with the git program, and the watched
// inputs and input entries over plain HTTP on a real manager.
#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace {

// Drives the git views of the file API over HTTP against a small repository built by the real git
// program, and then the watched inputs and input entries. SetUp writes the whole history before
// launch(), so the git tests query a finished repository. git() has two uses: it changes the
// repository between requests, and it supplies the hashes that the answers are compared with. The
// later tests use the base fixture directly and make no repository.
class GitViewsTest : public FilesApiTest {
 protected:
  // Runs git in the repository with a fixed identity and commit time `t` (seconds past 2024).
  std::string git(std::vector<std::string> args, int t = 0) {
    core::process::Options o;
    o.argv = {"git", "-C", repo_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    const std::string when = std::to_string(1704067200 + t) + " +0000";
    // Identity and dates come from the environment, so a commit needs no user settings on the
    // machine. GIT_CONFIG_NOSYSTEM skips the system-wide configuration, and HOME moves the lookup
    // of the user's own one. Both dates are set because git records the author's and the
    // committer's time separately.
    o.env_set = {{"GIT_AUTHOR_NAME", "T"},        {"GIT_AUTHOR_EMAIL", "t@example.com"},
                 {"GIT_COMMITTER_NAME", "T"},     {"GIT_COMMITTER_EMAIL", "t@example.com"},
                 {"GIT_AUTHOR_DATE", when},       {"GIT_COMMITTER_DATE", when},
                 {"GIT_CONFIG_NOSYSTEM", "1"},    {"HOME", home_.string()}};
    auto out = core::process::run(o);
    // ASSERT macros cannot be used in a function that returns a value, so a failing command is
    // only recorded and the test goes on. A run without a result yields an empty string; a
    // non-zero exit still returns what was printed.
    EXPECT_TRUE(out.ok() && out->status.success()) << (out.ok() ? out->err : out.error().message);
    // Without the trim, a hash would carry git's final newline into URLs and comparisons.
    return out.ok() ? std::string(core::text::trim(out->out)) : "";
  }

  void SetUp() override {
    FilesApiTest::SetUp();
    repo_ = work_ / "repo";
    fs::create_directories(repo_ / "sub");
    git({"init", "-q", "-b", "main"});
    // 31 commits: a.txt changes in every third, b.txt in the others.
    for (int i = 0; i < 31; ++i) {
      // a.txt changes for i = 0, 3, ..., 30, which is 11 commits, and sub/b.txt in the other 20.
      // Since 30 divides by 3, HEAD touches a.txt alone; later checks of HEAD's file list and of
      // "version 30" rest on that.
      put(repo_ / (i % 3 == 0 ? "a.txt" : "sub/b.txt"), "version " + std::to_string(i) + "\n");
      git({"add", "-A"});
      // One minute apart gives the commits a definite order, and the last one, 1800 seconds in, is
      // still on 2024-01-01.
      git({"commit", "-q", "-m", "change " + std::to_string(i)}, i * 60);
    }
    launch();
  }

  // Both values are encoded, so slashes and blanks reach the server as part of the value. An empty
  // commit leaves the parameter out altogether.
  std::string q(const std::string& endpoint, const std::string& path, const std::string& commit = "") {
    std::string u = "/api/fs/" + endpoint + "?path=" + enc(path);
    if (!commit.empty()) u += "&commit=" + enc(commit);
    return u;
  }

  fs::path repo_;
};

TEST_F(GitViewsTest, LogsStatusAndCommitFiles) {
  Json log = get(q("git-log", repo_.string()));
  EXPECT_EQ(log["repo"], true);
  EXPECT_EQ(log["root"], repo_.string());
  // The repository has 31 commits, so 30 entries show that the log is capped; "change 30" comes
  // first and "change 0" is the one cut off.
  ASSERT_EQ(log["commits"].size(), 30u);
  EXPECT_EQ(log["commits"][0]["subject"], "change 30");
  EXPECT_EQ(log["commits"][0]["hash"], git({"rev-parse", "HEAD"}));
  EXPECT_EQ(log["commits"][0]["short"], git({"rev-parse", "HEAD"}).substr(0, 7));
  EXPECT_EQ(log["commits"][0]["date"], "2024-01-01");

  std::string ours;
  // A file's path narrows the log to the commits that touch it. Joining the hashes into one string
  // compares their order as well; the newline added to git's answer is the one the trim removed.
  const Json file_log = get(q("git-log", (repo_ / "a.txt").string()));
  for (const auto& c : file_log["commits"]) ours += c["hash"].get<std::string>() + "\n";
  EXPECT_EQ(ours, git({"log", "--format=%H", "--", "a.txt"}) + "\n");

  // A path without a repository is a normal answer with empty fields, not an error.
  EXPECT_EQ(get(q("git-log", w("plain-none"))),
            (Json{{"ok", true}, {"repo", false}, {"root", ""}, {"commits", Json::array()}}));

  put(repo_ / "sub/new.txt", "n");
  std::string codes;
  // The question is about sub, yet the reported path still starts at the repository root:
  // "sub/new.txt", not "new.txt".
  const Json status = get(q("git-status", (repo_ / "sub").string()));
  for (const auto& s : status["status"])
    codes += s["code"].get<std::string>() + s["rel"].get<std::string>() + " ";
  EXPECT_EQ(codes, "?sub/new.txt ");

  const std::string head = git({"rev-parse", "HEAD"});
  // Blanks around the hash are dropped before it is used, and the answer reports the bare hash.
  Json files = get(q("git-commit-files", repo_.string(), " " + head + " "));
  EXPECT_EQ(files["ok"], true);
  EXPECT_EQ(files["commit"], head);
  ASSERT_EQ(files["files"].size(), 1u);
  EXPECT_EQ(files["files"][0]["rel"], "a.txt");
  // This endpoint insists on the full hash, unlike the restore preview, which resolves
  // abbreviations and branch names.
  const std::string short_id = head.substr(0, 7);
  Json refused = get(q("git-commit-files", repo_.string(), short_id));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "'" + short_id + "' is not a commit hash — pass the full hash");
  EXPECT_EQ(refused["files"], Json::array());
  // HEAD:a.txt names the file's content, so its id has the form of a full hash but belongs to no
  // commit. That gets a different error from a malformed id.
  const std::string blob = git({"rev-parse", "HEAD:a.txt"});
  EXPECT_EQ(get(q("git-commit-files", repo_.string(), blob))["error"], "'" + blob + "' is not a commit");

  Json branches = get(q("git-branches", repo_.string()));
  EXPECT_EQ(branches["current_branch"], "main");
  // A repeated parameter is refused while the query is read. The body is plain text, so it is
  // checked through send(), and rfind with position 0 tests for the prefix.
  auto twice = send("GET", q("git-commit-files", repo_.string(), head) + "&commit=" + head, std::nullopt, 400);
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u);
}

TEST_F(GitViewsTest, PreviewsDiffsAndRestores) {
  const std::string head = git({"rev-parse", "HEAD"});
  // Only a commit without parents passes --max-parents=0, and the straight history made in SetUp
  // has exactly one.
  const std::string first = git({"rev-list", "--max-parents=0", "HEAD"});
  Json at_head = get(q("git-restore-preview", repo_.string(), head));
  EXPECT_EQ(at_head["is_head"], true);
  EXPECT_EQ(at_head["commits_after"], 0);
  EXPECT_EQ(at_head["lost"], Json::array());
  // The branch leaves main at the first commit, so its tip is not among main's ancestors.
  git({"checkout", "-q", "-b", "side", first});
  put(repo_ / "side.txt", "s");
  git({"add", "-A"});
  git({"commit", "-q", "-m", "side"}, 5000);
  const std::string side = git({"rev-parse", "HEAD"});
  // Back on main, HEAD and the work folder show "version 30" again, as the diff checks below
  // expect.
  git({"checkout", "-q", "main"});
  // -1 marks a commit that is not in HEAD's history, as opposed to 0 for HEAD itself. For the
  // first of 31 commits the count is 30.
  EXPECT_EQ(get(q("git-restore-preview", repo_.string(), "side"))["commits_after"], -1);
  EXPECT_EQ(get(q("git-restore-preview", repo_.string(), first.substr(0, 8)))["commits_after"], 30);
  Json unknown = get(q("git-restore-preview", repo_.string(), "nope"));
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "cannot resolve commit 'nope'");

  // The file was never added, so its original is empty and both lines appear as additions.
  put(repo_ / "fresh.txt", "one\ntwo\n");
  Json fresh = get(q("diff", (repo_ / "fresh.txt").string()));
  EXPECT_EQ(fresh["commit"], "HEAD");
  EXPECT_EQ(fresh["original"], "");
  EXPECT_EQ(fresh["changed"], true);
  EXPECT_NE(fresh["diff"].get<std::string>().find("+one\n+two\n"), std::string::npos) << fresh.dump();
  Json same = get(q("diff", (repo_ / "a.txt").string()));
  EXPECT_EQ(same["changed"], false);
  EXPECT_EQ(same["original"], "version 30\n");
  // A missing file is an error here rather than a diff of removed lines. It stays missing until
  // the restore at the end brings it back.
  fs::remove(repo_ / "a.txt");
  EXPECT_EQ(get(q("diff", (repo_ / "a.txt").string()), 400), failed("File no longer exists"));
  put(work_ / "plain/x.txt", "x");
  EXPECT_EQ(get(q("diff", w("plain/x.txt"))),
            (Json{{"ok", true}, {"repo", false}, {"root", ""}, {"diff", ""}, {"changed", false}}));

  auto restore = [&](const std::string& path, const std::string& commit) {
    return post("/api/fs/git-restore", {{"path", path}, {"commit", commit}});
  };
  // A folder inside the repository is not restored: the restore writes the whole work folder.
  EXPECT_EQ(restore((repo_ / "sub").string(), first),
            (Json{{"ok", false}, {"error", "restore needs the repository folder " + repo_.string()}}));
  EXPECT_EQ(restore((repo_ / "sub/b.txt").string(), first)["error"], "restore needs the repository folder " + repo_.string());
  // Refusing sub must not leave a repository of its own inside it.
  EXPECT_FALSE(fs::exists(repo_ / "sub/.git"));
  EXPECT_EQ(restore(w("plain"), first), (Json{{"ok", false}, {"error", "not a git repository"}}));
  EXPECT_EQ(restore("", first), (Json{{"ok", false}, {"error", "not a git repository"}}));
  EXPECT_EQ(restore(repo_.string(), "  "), (Json{{"ok", false}, {"error", "commit id is empty"}}));
  // The tip of side holds a.txt from the first commit and side.txt. Finding "version 0" and "s"
  // shows that the deleted file was written back and that a file unknown to main appeared.
  EXPECT_EQ(restore(repo_.string(), side), ok_only());
  EXPECT_EQ(testing_support::read_file(repo_ / "a.txt"), "version 0\n");
  EXPECT_EQ(testing_support::read_file(repo_ / "side.txt"), "s");
}

TEST_F(FilesApiTest, WatchedInputsEditedOverHttp) {
  launch();
  auto events = open_events("/api/events");
  EXPECT_EQ(get("/api/fs-inputs"), (Json{{"inputs", Json::array()}}));
  // An id or path of blanks is refused in a reply with status 200, while a body that lacks the id
  // altogether is a 422.
  EXPECT_EQ(post("/api/fs-inputs", {{"id", "   "}, {"path", w("")}}, 200, "PUT"), failed("input entry needs an id"));
  EXPECT_EQ(post("/api/fs-inputs", {{"id", "x"}, {"path", " "}}, 200, "PUT"), failed("input entry needs a path"));
  send("PUT", "/api/fs-inputs", Json{{"path", w("")}}, 422);
  EXPECT_EQ(get("/api/fs-inputs")["inputs"], Json::array());

  // The blank test does not alter the id: " a " is stored with its spaces, so deleting "a" removes
  // nothing and only the encoded "%20a%20" finds it.
  Json put_a = post("/api/fs-inputs", {{"id", " a "}, {"path", w("")}}, 200, "PUT");
  EXPECT_EQ(put_a["input"]["id"], " a ");
  EXPECT_EQ(wait_for(*events, "fs.inputs.updated"), (Json{{"id", " a "}}));
  EXPECT_EQ(post("/api/fs-inputs/a", Json::object(), 200, "DELETE"), (Json{{"ok", true}, {"removed", false}}));
  EXPECT_EQ(post("/api/fs-inputs/%20a%20", Json::object(), 200, "DELETE"), (Json{{"ok", true}, {"removed", true}}));
  EXPECT_EQ(wait_for(*events, "fs.inputs.updated"), (Json{{"id", " a "}, {"deleted", true}}));

  Json first = post("/api/fs-inputs", {{"id", "w1"}, {"path", w("")}, {"title", "Work"}}, 200, "PUT")["input"];
  wait_for(*events, "fs.inputs.updated");
  // The pattern is trimmed to "*.tmp" before it is compared, so the second round finds it present
  // and answers added false. The event is sent both times.
  for (bool added : {true, false}) {
    EXPECT_EQ(post("/api/fs-inputs/w1/ignore", {{"pattern", "  *.tmp "}}), (Json{{"ok", true}, {"added", added}}));
    EXPECT_EQ(wait_for(*events, "fs.inputs.updated"), (Json{{"id", "w1"}, {"ignore", "*.tmp"}}));
  }
  EXPECT_EQ(post("/api/fs-inputs/w1/ignore", {{"pattern", 5}}, 400), failed("pattern is required"));
  EXPECT_EQ(post("/api/fs-inputs/w1/ignore", Json::object(), 400), failed("pattern is required"));
  EXPECT_EQ(post("/api/fs-inputs/x/ignore", {{"pattern", "*.log"}}, 404), failed("unknown input entry 'x'"));
  // A second PUT keeps the creation time and, with an empty list, the ignore list.
  Json again = post("/api/fs-inputs", {{"id", "w1"}, {"path", w("")}, {"title", "Renamed"}}, 200, "PUT")["input"];
  wait_for(*events, "fs.inputs.updated");
  EXPECT_EQ(again["created_at"], first["created_at"]);
  EXPECT_EQ(again["title"], "Renamed");
  EXPECT_EQ(again["ignore"].size(), 1u);
  EXPECT_EQ(post("/api/fs-inputs/w1/ignore/%2A.tmp", Json::object(), 200, "DELETE"), (Json{{"ok", true}, {"removed", true}}));
  EXPECT_EQ(wait_for(*events, "fs.inputs.updated"), (Json{{"id", "w1"}, {"unignore", "*.tmp"}}));
  // A known entry with nothing to clear answers 0, an unknown one null, so the two can be told
  // apart.
  EXPECT_EQ(post("/api/fs-inputs/w1/ignore", Json::object(), 200, "DELETE"), (Json{{"ok", true}, {"cleared", 0}}));
  EXPECT_EQ(post("/api/fs-inputs/zz/ignore", Json::object(), 200, "DELETE"), (Json{{"ok", true}, {"cleared", nullptr}}));
  // The events of these two additions stay unread, which is harmless because no later step waits
  // on the stream.
  post("/api/fs-inputs/w1/ignore", {{"pattern", "a"}});
  post("/api/fs-inputs/w1/ignore", {{"pattern", "b"}});
  EXPECT_EQ(post("/api/fs-inputs/w1/ignore", Json::object(), 200, "DELETE"), (Json{{"ok", true}, {"cleared", 2}}));
  EXPECT_EQ(get("/api/fs-inputs")["inputs"][0]["title"], "Renamed");
  // The built-in "files" channel lists each watched record as one of its inputs.
  Json channels = get("/api/workspaces/w/channels");
  Json files;
  for (const auto& ch : channels["channels"])
    if (ch["id"] == "files") files = ch;
  ASSERT_EQ(files["capabilities"]["inputs"].size(), 1u) << channels.dump();
  EXPECT_EQ(files["capabilities"]["inputs"][0]["id"], "w1");
  EXPECT_EQ(files["capabilities"]["inputs"][0]["title"], "Renamed");
  // The new title must also be on disk, not just in the manager's memory.
  EXPECT_NE(testing_support::read_file(data_ / "data" / "fs_inputs.json").find("Renamed"), std::string::npos);
}

TEST_F(FilesApiTest, InputEntriesAndTheirTrail) {
  launch();
  Json entries = get("/api/input-entries");
  ASSERT_TRUE(entries.contains("inputs")) << entries.dump();
  EXPECT_TRUE(entries["inputs"].is_array());
  // The encoded slash and colon keep the id in one path segment. An entry without a trail gives an
  // empty list, not a 404.
  EXPECT_EQ(get("/api/input-entries/tg%2Fgroup%3Ag1/trail"), (Json{{"events", Json::array()}}));
  EXPECT_EQ(get("/api/input-entries/tg%2Fmanager.chat/trail"), (Json{{"events", Json::array()}}));
}

}  // namespace
