/*
 * Tests how the library finds and opens repositories, writes and looks up commits, and builds the
 * Change-Id and conflict trailers in messages. Tests that need a repository set up its state with
 * git, open a handle on it, call the library and often read the outcome back with git, so that
 * both must agree on the stored bytes. The message rules are tables of input and exact expected
 * text, where each newline counts.
 */
#include "agent_core/commit.hpp"
#include "agent_core/conflict.hpp"
#include "support.hpp"

using namespace agent_core;
using namespace agent_core_test;

TEST(AgentRepo, DiscoverFindsEnclosingRepositoryAndFailsOutside) {
  Repo r;
  fs::create_directories(r.path / "a" / "b");
  auto h = repo::AgentRepo::discover(r.path / "a" / "b");
  ASSERT_TRUE(h.ok()) << h.error().message;
  // Repo stores a canonical path, so the comparison also holds where the temp folder is reached
  // through a symbolic link.
  EXPECT_EQ(h->root(), r.path);

  auto outside = core::TempDir::create("agent-core-none-").value();
  auto bad = repo::AgentRepo::discover(outside.path());
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 returns 0 only when the message starts with this text; whatever follows
  // is left open.
  EXPECT_EQ(bad.error().message.rfind("no repository found at " + outside.path().string(), 0), 0u);
}

TEST(AgentRepo, Sha256RepositoryFailsToOpenCleanly) {
  Repo r(false, {"--object-format=sha256"});
  auto h = repo::AgentRepo::discover(r.path);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message.rfind("no repository found at " + r.path.string(), 0), 0u);
}

TEST(AgentRepo, DefaultBranchRules) {
  // A target ref loses its "refs/heads/" prefix and needs no existing branch; other values are
  // kept whole. An empty value counts as unset, and then main wins over master, with "main" as the
  // answer when neither exists.
  struct Case {
    std::vector<std::string> branches;
    std::string target_ref;  // "-" leaves it unset
    std::string want;
  } cases[] = {
      {{"main"}, "refs/heads/trunk", "trunk"},
      {{"main"}, "develop", "develop"},
      {{"main"}, "refs/remotes/origin/main", "refs/remotes/origin/main"},
      {{"master"}, "", "master"},
      {{"master"}, "-", "master"},
      {{"main", "master"}, "-", "main"},
      {{"other"}, "-", "main"},
  };
  for (const auto& c : cases) {
    Repo r;
    std::string first = r.commit_file("f", "x\n", "init");
    // Renaming the first branch means main and master exist only where the row lists them.
    git_ok(r.path, {"branch", "-m", "other"});
    for (const auto& b : c.branches)
      if (b != "other") git_ok(r.path, {"branch", b, first});
    if (c.target_ref != "-") git_ok(r.path, {"config", "stackloom.project.targetRef", c.target_ref});
    EXPECT_EQ(r.open().default_branch(), c.want) << c.target_ref;
  }
}

TEST(AgentRepo, FreshRepositoryHasNoHeadAndTheEmptyTree) {
  Repo r;
  auto h = r.open();
  EXPECT_FALSE(h.head_commit_id());
  // Hashing empty input as a tree makes git work out the empty tree's id, so no id is written down
  // here.
  EXPECT_EQ(git::hex(ext::head_tree_id_or_empty(h)), trimmed(git_ok(r.path, {"hash-object", "-t", "tree", "/dev/null"})));
}

TEST(AgentRepo, MergeBaseAndCommitTreeId) {
  Repo r;
  std::string a = r.commit_file("f", "a\n", "a");
  // An orphan branch starts without parents, so the two commits share no ancestor. merge_base must
  // report that as success with no value, not as an error.
  git_ok(r.path, {"checkout", "-q", "--orphan", "other"});
  std::string b = r.commit_file("g", "b\n", "b");
  auto h = r.open();
  auto mb = ext::merge_base(h, oid(a), oid(b));
  ASSERT_TRUE(mb.ok());
  EXPECT_FALSE(*mb);
  // A blob id names an object that exists but has the wrong type, which must give its own error.
  std::string blob = trimmed(git_ok(r.path, {"rev-parse", "HEAD:g"}));
  auto t = ext::commit_tree_id(h, oid(blob));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "object " + blob + " is not a commit");
  EXPECT_EQ(ext::commit_message(h, oid(blob)).error().message, "object " + blob + " is not a commit");
  EXPECT_EQ(*ext::commit_message(h, oid(b)), "b\n");
}

TEST(CommitMessage, ChangeIdGoesIntoTheTrailerBlock) {
  // In an existing trailer block the new line goes first; otherwise it starts a block of its own
  // after a blank line. A last paragraph counts as a block when its first line looks like a
  // trailer, as with "Note: x" followed by plain text. Blank lines already at the end are kept and
  // not added to.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Add parser", "Add parser\n\nChange-Id: C\n"},
      {"Add parser\n\nSigned-off-by: A\n", "Add parser\n\nChange-Id: C\nSigned-off-by: A\n"},
      {"Add parser\n\nBody text\n\n\n", "Add parser\n\nBody text\n\n\nChange-Id: C\n"},
      {"", "Change-Id: C\n"},
      {"Subject\n\nNote: x\nmore text", "Subject\n\nChange-Id: C\nNote: x\nmore text"},
      // A title is never a trailer block: the subject line keeps its place.
      {"fix: handle empty input", "fix: handle empty input\n\nChange-Id: C\n"},
      {"a: b\nc: d\n", "a: b\nc: d\n\nChange-Id: C\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(types::build_commit_message(c.in, "C"), c.want) << c.in;
}

TEST(CommitMessage, ParseTrailer) {
  // The key must match in case, spaces around key and value are dropped, and an empty value gives
  // no id. A byte that is not valid UTF-8 turns into U+FFFD, which is the three bytes ef bf bd.
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {"Change-Id: abc", "abc"},       {"Change-Id:abc", "abc"},   {"  Change-Id  :  abc  ", "abc"},
      {"change-id: abc", std::nullopt}, {"Change-Id:", std::nullopt}, {"Change-Id abc", std::nullopt},
      {"Change-Id: \xff", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto got = change_id::ChangeId::parse_trailer(c.line);
    EXPECT_EQ(got ? std::optional<std::string>(got->value) : std::nullopt, c.want) << c.line;
  }
}

TEST(Commit, CommitOnBranchCarriesAChangeIdThatGitReads) {
  Repo r;
  std::string base = r.commit_file("f", "1\n", "base");
  auto h = r.open();
  git_oid tree = ext::head_tree_id_or_empty(h);
  // The branch does not exist yet, so its first commit takes the HEAD commit as parent; the next
  // one builds on the branch itself.
  auto first = commit::create_commit_on_branch(h, "work", tree, "Add parser");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // A message that already has a Change-Id must be stored unchanged, whereas the first commit gets
  // a generated id of 36 characters.
  const std::string kept = "Second\n\nChange-Id: keep-me\n";
  auto second = commit::create_commit_on_branch(h, "work", tree, kept);
  ASSERT_TRUE(second.ok());
  auto ids = git_ok(r.path, {"log", "--format=%(trailers:key=Change-Id,valueonly)", "refs/agent/branches/work", "-2"});
  auto c1 = commit::read_commit(h, *first).value();
  auto c2 = commit::read_commit(h, *second).value();
  ASSERT_TRUE(c1.change_id);
  EXPECT_EQ(c1.change_id->value.size(), 36u);
  // Newest first. Each value ends in its own newline and git log adds another, hence the two after
  // each id.
  EXPECT_EQ(ids, "keep-me\n\n" + c1.change_id->value + "\n\n");
  EXPECT_EQ(c2.message, kept);
  EXPECT_EQ(c1.parents, std::vector<std::string>{base});
  EXPECT_EQ(c2.parents, std::vector<std::string>{*first});
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/agent/branches/work"})), *second);
  r.fsck();
}

TEST(Commit, EmptyRepositoryGivesARootCommitWithTheFallbackIdentity) {
  Repo r;
  // Repo puts an identity into the repository's configuration, so it has to be removed before the
  // fallback can show.
  git_ok(r.path, {"config", "--unset", "user.name"});
  git_ok(r.path, {"config", "--unset", "user.email"});
  auto h = r.open();
  // With neither a branch nor a HEAD commit there is nothing to use as parent, so this becomes a
  // root commit.
  auto id = commit::create_commit_on_branch(h, "x", git::empty_tree_oid(), "root");
  ASSERT_TRUE(id.ok()) << id.error().message;
  auto c = commit::read_commit(h, *id).value();
  EXPECT_TRUE(c.parents.empty());
  EXPECT_EQ(c.author_name, "Virev Ude");
  // The author and committer times must both equal the time read_commit reports.
  EXPECT_EQ(trimmed(git_ok(r.path, {"log", "-1", "--format=%cn|%at|%ct", *id})),
            "Virev Ude|" + std::to_string(c.time) + "|" + std::to_string(c.time));
  r.fsck();
}

TEST(Commit, CommitWithHeadersReplacesOldIdentityLines) {
  Repo r;
  r.commit_file("f", "1\n", "base");
  auto h = r.open();
  // Three spellings of the line: the bare upper-case one and the exact one, with its CRLF, are
  // removed, while the lower-case one stays. The text has no final newline, and the stored message
  // gains one.
  std::string msg = "Title\n\nBody\nCHANGE-ID\nchange-id: low\nChange-Id: old\r\nend";
  commit::CommitHeaders hd{false, change_id::ChangeId{"new"}};
  auto id = commit::create_commit_with_headers(h, ext::head_tree_id_or_empty(h), {}, msg, hd).value();
  auto c = commit::read_commit(h, id).value();
  // The trailer finder takes "change-id: low" as the block's first line.
  EXPECT_EQ(c.message, "Title\n\nBody\n\nChange-Id: new\nchange-id: low\nend\n");
  EXPECT_FALSE(c.conflicted);
  // The same headers with the flag set must add the subject prefix and put the conflict trailer
  // after the Change-Id.
  hd.conflicted = true;
  auto id2 = commit::create_commit_with_headers(h, ext::head_tree_id_or_empty(h), {oid(id)}, "Fix", hd).value();
  auto c2 = commit::read_commit(h, id2).value();
  EXPECT_TRUE(c2.conflicted);
  EXPECT_EQ(c2.change_id->value, "new");
  EXPECT_EQ(c2.message.rfind("[conflict] Fix\n\nChange-Id: new\nStackloom-Conflict: ", 0), 0u);
  r.fsck();
}

TEST(Commit, ReadAndResolveCommitIds) {
  Repo r;
  // The id appears in two paragraphs, and the last one wins.
  std::string a = r.commit_file("f", "1\n", "one\n\nChange-Id: first\n\nChange-Id: last\n");
  auto h = r.open();
  EXPECT_EQ(commit::read_commit(h, a)->change_id->value, "last");
  // This other trailer key marks a commit as conflicted too.
  std::string legacy = r.commit_file("f", "2\n", "old\n\nstackloom-conflicted: yes\n");
  EXPECT_TRUE(commit::read_commit(h, legacy)->conflicted);
  // Moves main back to the first commit, so that the next commit has it as parent and HEAD~1 below
  // names it.
  git_ok(r.path, {"reset", "-q", "--hard", a});
  std::string shortid = a.substr(0, 8);
  // read_commit wants a full id and refuses a short one that resolve_commit_id accepts. The latter
  // also takes revisions such as HEAD~1, and bare names such as "topic" for a ref under
  // refs/agent/branches.
  EXPECT_EQ(commit::read_commit(h, shortid).error().message, "no such commit: " + shortid);
  EXPECT_EQ(*commit::resolve_commit_id(h, shortid), a);
  EXPECT_EQ(*commit::resolve_commit_id(h, "HEAD"), a);
  std::string b = r.commit_file("f", "2\n", "two");
  ASSERT_TRUE(commit::set_reference(h, "refs/agent/branches/topic", oid(a)).ok());
  EXPECT_EQ(*commit::resolve_commit_id(h, "topic"), a);
  EXPECT_EQ(*commit::resolve_commit_id(h, "main"), b);
  EXPECT_EQ(*commit::resolve_commit_id(h, "HEAD~1"), a);
  ASSERT_TRUE(commit::set_reference(h, "refs/agent/branches/feat/x", oid(a)).ok());
  EXPECT_EQ(commit::resolve_commit_id(h, "nope/x").error().message, "could not resolve 'nope/x' to a commit");
  EXPECT_EQ(commit::read_commit(h, std::string(40, 'a')).error().message, "no such commit: " + std::string(40, 'a'));
  // Git's naming rules forbid ".." inside a ref name.
  EXPECT_EQ(commit::set_reference(h, "refs/bad..name", oid(a)).error().message.rfind("invalid ref name refs/bad..name: ", 0), 0u);
}

TEST(Commit, SetReferenceDetachesASymbolicHead) {
  Repo r;
  std::string a = r.commit_file("f", "1\n", "one");
  std::string b = r.commit_file("f", "2\n", "two");
  auto h = r.open();
  // The id is written into HEAD itself and not through it to main, so main stays at the second
  // commit and symbolic-ref fails. HEAD then no longer depends on main, which is deleted next.
  ASSERT_TRUE(commit::set_reference(h, "HEAD", oid(a)).ok());
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "HEAD"})), a);
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", "refs/heads/main"})), b);
  EXPECT_NE(git_in(r.path, {"symbolic-ref", "-q", "HEAD"}).code, 0);
  ASSERT_TRUE(commit::delete_reference(h, "refs/heads/main").ok());
  EXPECT_NE(git_in(r.path, {"rev-parse", "-q", "--verify", "refs/heads/main"}).code, 0);
}

TEST(Conflict, HeaderIsByteExact) {
  // The nine line lengths below add up to 516, and the eight newlines between them make 524, so
  // the header has no newline at its end.
  EXPECT_EQ(conflict::kHeader.size(), 524u);
  std::vector<size_t> lengths;
  for (auto l : types::message_lines(conflict::kHeader)) lengths.push_back(l.size());
  EXPECT_EQ(lengths, (std::vector<size_t>{87, 74, 35, 37, 46, 49, 58, 69, 61}));
}

TEST(Conflict, AddAndStripMarkers) {
  std::string header(conflict::kHeader);
  std::string crlf_header;
  conflict::push_with_line_endings(crlf_header, "\r\n");
  struct Case {
    // An existing prefix is not doubled, and an existing trailer block is continued without a
    // blank line. A CRLF message gets the header in CRLF. Stripping also drops the line ends at
    // the end of the message, so the original text does not come back byte for byte.
    std::string in, marked, stripped;
  } cases[] = {
      {"Add parser\n", "[conflict] Add parser\n\n" + header + "\n", "Add parser"},
      {"Add parser\n\nChange-Id: X\n", "[conflict] Add parser\n\nChange-Id: X\n" + header + "\n",
       "Add parser\n\nChange-Id: X"},
      {"[conflict] Add parser", "[conflict] Add parser\n\n" + header + "\n", "Add parser"},
      {"Add\r\n\r\nbody\r\n", "[conflict] Add\r\n\r\nbody\r\n\r\n" + crlf_header + "\r\n", "Add\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    auto marked = conflict::add_conflict_markers(c.in);
    EXPECT_EQ(marked, c.marked) << c.in;
    EXPECT_TRUE(conflict::message_is_conflicted(marked));
    // Marking a marked message again must change nothing.
    EXPECT_EQ(conflict::add_conflict_markers(marked), marked);
    EXPECT_EQ(conflict::strip_conflict_markers(marked), c.stripped) << c.in;
  }
  // The trailer decides, not the prefix: a prefix alone is left in place, and a trailer-like
  // subject line does not count. The key is matched without regard to case, and a message that has
  // it comes back unchanged, even without the prefix.
  EXPECT_EQ(conflict::strip_conflict_markers("[conflict] plain\n"), "[conflict] plain\n");
  EXPECT_FALSE(conflict::message_is_conflicted("Stackloom-Conflict: x\n"));
  EXPECT_TRUE(conflict::message_is_conflicted("Title\n\nstackloom-conflict: x\n"));
  EXPECT_EQ(conflict::add_conflict_markers("T\n\nSTACKLOOM-CONFLICT: y\n"), "T\n\nSTACKLOOM-CONFLICT: y\n");
  // Edited by hand: everything from the trailer on goes.
  EXPECT_EQ(conflict::strip_conflict_markers("[conflict] T\n\nStackloom-Conflict: edited\n"), "T");
}

TEST(Conflict, GitReadsTheHeaderAsOneTrailerAndTheTreeHasFiveEntries) {
  Repo r;
  std::string c = r.commit_file("src/a.rs", "fn a() {}\n", "base");
  auto marked = conflict::add_conflict_markers("Add parser\n");
  // With --parse git joins continued lines and prints one line per trailer, so a single newline
  // shows that the whole header counts as one.
  auto parsed = git_ok(r.path, {"interpret-trailers", "--parse"}, marked);
  EXPECT_EQ(std::count(parsed.begin(), parsed.end(), '\n'), 1) << parsed;
  EXPECT_EQ(parsed.rfind("Stackloom-Conflict: This is an agent-managed conflicted commit.", 0), 0u);

  auto h = r.open();
  git_oid t = ext::head_tree_id_or_empty(h);
  // One tree can stand for all four sides, as only the layout of the result is checked.
  auto tree = commit::write_conflicted_commit(h, t, t, t, t, {"src/a.rs"});
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  auto top = git_ok(r.path, {"ls-tree", "--name-only", git::hex(*tree)});
  EXPECT_EQ(top, ".auto-resolution\n.conflict-base-0\n.conflict-files\n.conflict-side-0\n.conflict-side-1\n");
  EXPECT_EQ(git_ok(r.path, {"show", git::hex(*tree) + ":.conflict-files/src/a.rs"}), "src/a.rs");
  auto id = commit::create_commit_with_headers(h, *tree, {oid(c)}, "Add parser\n", {true, std::nullopt}).value();
  EXPECT_TRUE(commit::read_commit(h, id)->conflicted);
  // Without conflicted paths the .conflict-files entry still has to exist, as an empty tree.
  auto empty = commit::write_conflicted_commit(h, t, t, t, t, {});
  EXPECT_EQ(trimmed(git_ok(r.path, {"rev-parse", git::hex(*empty) + ":.conflict-files"})),
            git::hex(git::empty_tree_oid()));
  // The ref makes the commit reachable before fsck runs.
  git_ok(r.path, {"update-ref", "refs/keep", id});
  r.fsck();
}
