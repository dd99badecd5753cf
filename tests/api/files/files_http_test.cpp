// The file API over plain HTTP on a real manager: listings and reads, writes and creation,
// operations on items, opening, folder watches, the finder and the folder picker.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "files_fixture.hpp"

namespace {

// Reads straight from disk rather than through the API, so a write is checked against what is
// really stored and not against the server's own account of it.
std::string text_of(const fs::path& p) { return testing_support::read_file(p); }

// Pins the order of a listing: folders, then files, each group sorted without regard to case. Dot
// folders are listed, while links to files and to folders are left out.
TEST_F(FilesApiTest, ListsFoldersFirstWithoutLinks) {
  launch();
  put(work_ / "l/b.txt", "bb");
  put(work_ / "l/A.txt", "a");
  put(work_ / "l/a.txt", "a");
  fs::create_directories(work_ / "l/Zeta");
  fs::create_directories(work_ / "l/alpha");
  fs::create_directories(work_ / "l/.git");
  fs::create_symlink(work_ / "l/b.txt", work_ / "l/link-file");
  fs::create_symlink(work_ / "l/alpha", work_ / "l/link-folder");

  // The folder is asked for with a final slash. The answer echoes that spelling in its own path,
  // yet the paths of the entries must carry a single slash.
  Json list = get("/api/fs/list?path=" + enc(w("l") + "/"));
  EXPECT_EQ(list["path"], w("l") + "/");
  // Joining the names into one string lets a single comparison check the order, the missing links
  // and that nothing else was listed.
  std::string names;
  for (const auto& e : list["entries"]) {
    names += e["name"].get<std::string>() + " ";
    EXPECT_EQ(e["path"], w("l") + "/" + e["name"].get<std::string>());  // no doubled slash
  }
  // A.txt and a.txt compare equal once lower-cased: they keep the order the folder gave them.
  std::string capital_first = names.find("A.txt") < names.find("a.txt") ? "A.txt a.txt" : "a.txt A.txt";
  EXPECT_EQ(names, ".git alpha Zeta " + capital_first + " b.txt ");
  // Six entries are left: indexes 0 to 2 are the folders and 3 to 5 the files, so index 5 is b.txt
  // with its two bytes.
  EXPECT_EQ(list["entries"][5]["size"], 2);
  EXPECT_EQ(list["entries"][0]["type"], "folder");
  EXPECT_EQ(list["entries"][3]["type"], "file");

  // The contents of /tmp are unknown here, so the check covers just the form of each path; an
  // empty folder would pass too.
  const Json tmp_list = get("/api/fs/list?path=%2Ftmp%2F");
  for (const auto& e : tmp_list["entries"])
    EXPECT_EQ(e["path"], "/tmp/" + e["name"].get<std::string>());
  // Leaving out the path is not a query error. The request reaches the file system and comes back
  // as a 500 with os error 2, for list, read and stat alike.
  EXPECT_EQ(get("/api/fs/list", 500), failed("cannot read folder: No such file or directory (os error 2)"));
  EXPECT_EQ(get("/api/fs/list?path=" + enc(w("l/b.txt")), 500), failed("cannot read folder: Not a directory (os error 20)"));
  EXPECT_EQ(get("/api/fs/read", 500), failed("cannot read file: No such file or directory (os error 2)"));
  EXPECT_EQ(get("/api/fs/stat", 500), failed("cannot stat file: No such file or directory (os error 2)"));
  // A repeated parameter is refused while the query is parsed, before the handler runs. The body
  // is then plain text, not the usual JSON failure, and just its fixed beginning is compared.
  auto twice = send("GET", "/api/fs/list?path=a&path=b", std::nullopt, 400);
  EXPECT_EQ(twice.body.rfind("Failed to deserialize query string", 0), 0u) << twice.body;
}

// The limit is inclusive: 10 * 1024 * 1024 = 10485760 bytes are still read, and one byte more
// gives the too_large answer.
TEST_F(FilesApiTest, ReadsUpToTenMebibytesAndDecodes) {
  launch();
  put(work_ / "big/exact", std::string(10'485'760, 'x'));
  put(work_ / "big/over", std::string(10'485'761, 'x'));
  Json exact = get("/api/fs/read?path=" + enc(w("big/exact")));
  EXPECT_EQ(exact["encoding"], "utf-8");
  EXPECT_EQ(exact["text"].get<std::string>().size(), 10'485'760u);
  // The whole object is compared, so an oversized file must come without text, encoding or
  // modification time. It is still a 200 with ok true, and callers have to look at too_large.
  EXPECT_EQ(get("/api/fs/read?path=" + enc(w("big/over"))), (Json{{"ok", true}, {"too_large", true}, {"size", 10485761}}));

  struct Case {
    std::string bytes, text, encoding;
  };
  // Inputs with zero bytes need an explicit length, or the string would end at the first zero. FF
  // FE 00 00 also starts with the UTF-16 mark FF FE, so the longer mark has to win. The unit 00 D8
  // 00 00 is 0xD800, a lone surrogate, and becomes U+FFFD. Without a mark, "A\0B\0" reads as
  // UTF-16, but the odd length of "A\0B" keeps it UTF-8 with its zero byte intact.
  const Case cases[] = {
      {"\xEF\xBB\xBF", "", "utf-8-bom"},
      {std::string("\xFF\xFE", 2), "", "utf-16le"},
      {std::string("\xFF\xFE\0\0", 4), "", "utf-32le"},
      {std::string("A\0B\0", 4), "AB", "utf-16le"},
      {std::string("\xFF\xFE\0\0\0\xD8\0\0", 8), "\xEF\xBF\xBD", "utf-32le"},
      {std::string("A\0B", 3), std::string("A\0B", 3), "utf-8"},
      {"", "", "utf-8"},
      {std::string("\x89PNG\r\n\x1A", 7), "", "binary"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The files are named enc0, enc1 and so on by their place in the table. enc0 and enc1 are used
    // again further down, so the UTF-8 mark case has to stay first.
    fs::path p = work_ / ("enc" + std::to_string(i++));
    put(p, c.bytes);
    Json r = get("/api/fs/read?path=" + enc(p.string()));
    EXPECT_EQ(r["encoding"], c.encoding) << r.dump();
    EXPECT_EQ(r["text"], c.text) << r.dump();
    EXPECT_EQ(r["binary"], c.encoding == "binary");
    // The size counts stored bytes, not decoded text: the lone UTF-8 mark has size 3 and empty
    // text.
    EXPECT_EQ(r["size"], c.bytes.size());
    EXPECT_GT(r["modified"].get<int64_t>(), 0);
  }
  // Eleven zero bytes at odd offsets of 100 bytes make UTF-16; ten do not.
  for (int zeros : {10, 11}) {
    std::string s(100, 'a');
    // The zeros land at offsets 1, 3, 5 and so on; with eleven of them the last is at offset 21.
    for (int k = 0; k < zeros; ++k) s[1 + 2 * k] = '\0';
    put(work_ / "zeros", s);
    EXPECT_EQ(get("/api/fs/read?path=" + enc(w("zeros")))["encoding"], zeros == 11 ? "utf-16le" : "utf-8");
  }

  fs::create_directories(work_ / "folder");
  fs::create_symlink(work_ / "folder", work_ / "to-folder");
  fs::create_symlink(work_ / "enc0", work_ / "to-file");
  // Reading follows links, although a listing hides them: a link to a folder is refused like the
  // folder itself, and a link to a file gives the content of its target.
  EXPECT_EQ(get("/api/fs/read?path=" + enc(w("to-folder")), 400), failed("Path is a folder"));
  EXPECT_EQ(get("/api/fs/read?path=" + enc(w("to-file")))["encoding"], "utf-8-bom");
  // Before 1970 the modification time reads 0; a folder has its own size.
  struct timeval old[2] = {{-86400, 0}, {-86400, 0}};
  // Sets the time to one day before the epoch. It is an ASSERT because the next check would mean
  // nothing if the time had not changed.
  ASSERT_EQ(::utimes(w("enc1").c_str(), old), 0);
  EXPECT_EQ(get("/api/fs/stat?path=" + enc(w("enc1")))["modified"], 0);
  Json folder = get("/api/fs/stat?path=" + enc(w("folder")));
  EXPECT_EQ(folder["ok"], true);
  EXPECT_GT(folder["size"].get<int64_t>(), 0);
}

// Covers three rules of a save: the parent folder must exist, a non-blank Base64 payload wins over
// the text, and the existing file keeps its identity, meaning its mode, links and names.
TEST_F(FilesApiTest, WritesReplaceTheFileAndKeepItsBits) {
  launch();
  // A bare relative name has an empty parent, which is not an existing folder, so it is refused
  // just like a path below a missing folder.
  EXPECT_EQ(post("/api/fs/write", {{"path", "notes.txt"}, {"content", "x"}}, 400), failed("Parent folder no longer exists"));
  EXPECT_EQ(post("/api/fs/write", {{"path", w("missing/n.txt")}, {"content", "x"}}, 400),
            failed("Parent folder no longer exists"));
  EXPECT_FALSE(fs::exists(work_ / "missing"));

  const std::string f = w("doc.txt");
  // The payload lacks its padding. The save fails as a whole instead of falling back to the valid
  // text beside it, and no file appears.
  Json bad = post("/api/fs/write", {{"path", f}, {"content", "x"}, {"content_base64", "YQ"}}, 400);
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Invalid base64 payload: ", 0), 0u) << bad.dump();
  EXPECT_FALSE(fs::exists(f));
  // White space around the payload is trimmed before decoding; YQ== is the single letter a, which
  // replaces the text x.
  EXPECT_EQ(post("/api/fs/write", {{"path", f}, {"content", "x"}, {"content_base64", "  YQ==\n"}}), ok_only());
  EXPECT_EQ(text_of(f), "a");
  // A payload of nothing but spaces counts as not sent, so the text is saved.
  post("/api/fs/write", {{"path", f}, {"content", "text wins"}, {"content_base64", "   "}});
  EXPECT_EQ(text_of(f), "text wins");
  // The text field is required even when a payload is present, and an explicit null is not
  // accepted as a missing payload. Both requests fail while the body is read, with 422, and leave
  // the file alone.
  send("POST", "/api/fs/write", Json{{"path", f}, {"content_base64", "YQ=="}}, 422);
  send("POST", "/api/fs/write", Json{{"path", f}, {"content", "x"}, {"content_base64", nullptr}}, 422);
  EXPECT_EQ(text_of(f), "text wins");

  // An existing file keeps its permission bits; a link keeps pointing at the saved file; a
  // file with a second hard link stays one file with both names.
  fs::permissions(f, fs::perms(0640));
  post("/api/fs/write", {{"path", f}, {"content", "v2"}});
  EXPECT_EQ(text_of(f), "v2");
  EXPECT_EQ(mode_of(f), 0640u);
  fs::create_symlink(f, work_ / "doc-link");
  // If the save replaced the name it was given, doc-link would turn into a regular file and
  // doc.txt would still hold v2.
  post("/api/fs/write", {{"path", w("doc-link")}, {"content", "through the link"}});
  EXPECT_TRUE(fs::is_symlink(work_ / "doc-link"));
  EXPECT_EQ(text_of(f), "through the link");
  fs::create_hard_link(f, work_ / "doc-hard");
  // Renaming a new file over doc.txt would split the pair: doc-hard would keep the previous text
  // and the link count would drop to 1.
  post("/api/fs/write", {{"path", f}, {"content", "both names"}});
  EXPECT_EQ(text_of(work_ / "doc-hard"), "both names");
  EXPECT_EQ(fs::hard_link_count(f), 2u);
  // No staging file is left behind.
  for (const auto& e : fs::directory_iterator(work_)) EXPECT_EQ(e.path().filename().string().find(".tv-save-"), std::string::npos);
  // The target does not exist yet, so this save creates it. Comparing the raw dump shows that
  // nothing but ok is returned.
  EXPECT_EQ(post("/api/fs/write", {{"path", w("folder-target")}, {"content", "x"}}).dump(), R"({"ok":true})");
  fs::create_directories(work_ / "a-folder");
  EXPECT_EQ(post("/api/fs/write", {{"path", w("a-folder")}, {"content", "x"}}, 500),
            failed("cannot save file: Is a directory (os error 21)"));
}

// Needs the right to mount a file system and is skipped without it. It shows that a save which
// runs out of space reports the error, keeps the old bytes and cleans up after itself.
TEST_F(FilesApiTest, AFullDiskKeepsTheOldContent) {
  fs::path small = work_ / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  // Unmounts on each way out of the test body, before the fixture is torn down. MNT_DETACH takes
  // the mount away even while the running manager still holds something open in it.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{small};
  launch();
  // The sizes matter: 40 KiB fit into the 64 KiB disk, but 70 KiB do not, whether written over the
  // old file or beside it. The write must therefore fail partway.
  const std::string old(40 * 1024, 'o');
  put(small / "keep.txt", old);
  Json r = post("/api/fs/write", {{"path", (small / "keep.txt").string()}, {"content", std::string(70 * 1024, 'n')}}, 500);
  EXPECT_EQ(r, failed("cannot save file: No space left on device (os error 28)"));
  EXPECT_EQ(text_of(small / "keep.txt"), old);
  // Counting the entries catches a partly written staging file under whatever name it has.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(small)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(FilesApiTest, CreatesFilesAndFolders) {
  launch();
  // Unlike a save, creating a file also makes the missing folders new and deep. Spaces around the
  // name are trimmed before it is used.
  Json made = post("/api/fs/file", {{"path", w("new/deep")}, {"name", "  new.txt  "}});
  EXPECT_EQ(made, (Json{{"ok", true}, {"path", w("new/deep") + "/new.txt"}}));
  EXPECT_TRUE(fs::is_regular_file(work_ / "new/deep/new.txt"));
  // Both kinds of slash are refused, and so are the two dot names. The last name is empty once
  // trimmed.
  for (const char* name : {"a/b", "a\\b", "..", ".", "   "})
    EXPECT_EQ(post("/api/fs/file", {{"path", w("")}, {"name", name}}, 400), failed("Invalid file name")) << name;
  fs::create_directories(work_ / "docs");
  // A folder blocks the name just as a file does. An existing file is reported and not emptied,
  // which the content check below confirms.
  EXPECT_EQ(post("/api/fs/file", {{"path", w("")}, {"name", "docs"}}, 400), failed("'docs' already exists"));
  put(work_ / "keep.txt", "content");
  EXPECT_EQ(post("/api/fs/file", {{"path", work_.string()}, {"name", "keep.txt"}}, 400), failed("'keep.txt' already exists"));
  EXPECT_EQ(text_of(work_ / "keep.txt"), "content");

  // Folders: the home folder without a path; failures carry only `error`.
  EXPECT_EQ(post("/api/directories", {{"name", "Projects"}}), (Json{{"ok", true}, {"path", (home_ / "Projects").string()}}));
  EXPECT_TRUE(fs::is_directory(home_ / "Projects"));
  // Creating the same folder twice is an error, not a quiet success. The object is compared whole,
  // so no ok field may be added to failures of this route.
  EXPECT_EQ(post("/api/directories", {{"name", "Projects"}}, 500), (Json{{"error", "File exists (os error 17)"}}));
  // Here a missing parent is not created, in contrast to the file route above.
  EXPECT_EQ(post("/api/directories", {{"path", w("none")}, {"name", "x"}}, 500),
            (Json{{"error", "No such file or directory (os error 2)"}}));
  EXPECT_EQ(post("/api/directories", {{"name", "  "}}, 400), (Json{{"error", "Folder name is required"}}));
  EXPECT_EQ(post("/api/directories", {{"name", ".."}}, 400), (Json{{"error", "Invalid folder name"}}));
}

// Runs a table of renames against one shared folder, so each case sees what the earlier ones left
// behind.
TEST_F(FilesApiTest, RenamesWithinTheFolder) {
  launch();
  put(work_ / "r/a.txt", "a");
  put(work_ / "r/b.txt", "b");
  struct Case {
    std::string path, name;
    long status;
    Json answer;
  };
  // Renaming to the item's own name succeeds and must not trip the check for an existing name. The
  // doubled slash shows that the answer is built from parent and name, not echoed. " b.txt " is
  // trimmed first and then clashes. The root has no final name to replace. The case that really
  // moves a.txt must stay last, because the others need the file.
  const Case cases[] = {
      {w("r/a.txt"), "a.txt", 200, Json{{"ok", true}, {"path", w("r/a.txt")}}},
      {w("r//a.txt"), "a.txt", 200, Json{{"ok", true}, {"path", w("r/a.txt")}}},
      {w("r/a.txt"), " b.txt ", 400, failed("'b.txt' already exists")},
      {w("r/a.txt"), "sub/b.txt", 400, failed("Invalid name")},
      {w("r/gone"), "x", 400, failed("Item no longer exists")},
      {"/", "x", 400, failed("Invalid path")},
      {w("r/a.txt"), "  c.txt ", 200, Json{{"ok", true}, {"path", w("r/c.txt")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/api/fs/rename", {{"path", c.path}, {"name", c.name}}, c.status), c.answer) << c.path;
  EXPECT_EQ(text_of(work_ / "r/c.txt"), "a");
  EXPECT_EQ(text_of(work_ / "r/b.txt"), "b");
}

// A dangling link is an item of the folder too: a rename onto its name is refused and the
// link stays.
TEST_F(FilesApiTest, RenameKeepsALinkOfTheSameName) {
  launch();
  put(work_ / "r/a.txt", "a");
  // The target does not exist, so an existence check that follows links would call the name free,
  // and the rename would then replace the link.
  fs::create_symlink(work_ / "r/nowhere", work_ / "r/link");
  EXPECT_EQ(post("/api/fs/rename", {{"path", w("r/a.txt")}, {"name", "link"}}, 400), failed("'link' already exists"));
  EXPECT_TRUE(fs::is_symlink(work_ / "r/link"));
  EXPECT_EQ(text_of(work_ / "r/a.txt"), "a");
}

// Copy and move share one rule: if the name is taken in the destination, the lowest free number is
// added, and nothing is overwritten.
TEST_F(FilesApiTest, PastesUnderFreeNames) {
  launch();
  put(work_ / "a/x.txt", "x");
  put(work_ / "a/archive.tar.gz", "gz");
  put(work_ / "a/.env", "env");
  put(work_ / "a/d/sub/inner.txt", "inner");
  // The mode is the last part of the route, so copy and move run through the same request and the
  // same checks.
  auto paste = [&](const char* mode, const std::string& from, const std::string& to, long status = 200) {
    return post(std::string("/api/fs/") + mode, {{"from", from}, {"to", to}}, status);
  };
  // The original holds x.txt, so the first copy becomes x (1).txt and the second x (2).txt. The
  // number goes before the last extension alone, and a leading dot does not start an extension.
  EXPECT_EQ(paste("copy", w("a/x.txt"), w("a"))["path"], w("a/x (1).txt"));
  EXPECT_EQ(paste("copy", w("a/x.txt"), w("a"))["path"], w("a/x (2).txt"));
  EXPECT_EQ(paste("copy", w("a/archive.tar.gz"), w("a"))["path"], w("a/archive.tar (1).gz"));
  EXPECT_EQ(paste("copy", w("a/.env"), w("a"))["path"], w("a/.env (1)"));
  fs::create_directories(work_ / "empty");
  EXPECT_EQ(paste("copy", w("a/x.txt"), w("empty"))["path"], w("empty/x.txt"));
  // The free name is chosen while the source still holds its own, so a move into the same folder
  // renames x.txt to the next number, 3.
  EXPECT_EQ(paste("move", w("a/x.txt"), w("a"))["path"], w("a/x (3).txt"));
  EXPECT_FALSE(fs::exists(work_ / "a/x.txt"));

  // The folder itself, a folder below it and the form with a final slash are all refused;
  // otherwise the copy would keep finding its own output.
  for (const std::string& into : {w("a/d"), w("a/d/sub"), w("a/d/")})
    EXPECT_EQ(paste("copy", w("a/d"), into, 400), failed("Cannot paste a folder into itself")) << into;
  EXPECT_EQ(paste("move", w("a/d"), w("a/d/sub"), 400), failed("Cannot paste a folder into itself"));
  // The link lies outside a/d but leads into it. Comparing the paths as text would miss this, so
  // the destination has to be resolved first.
  fs::create_symlink(work_ / "a/d/sub", work_ / "into-sub");
  EXPECT_EQ(paste("copy", w("a/d"), w("into-sub"), 400), failed("Cannot paste a folder into itself"));
  EXPECT_EQ(paste("copy", w("a/d"), w("a"))["path"], w("a/d (1)"));
  EXPECT_EQ(text_of(work_ / "a/d (1)/sub/inner.txt"), "inner");
  EXPECT_EQ(paste("copy", w("a/x (1).txt"), w("a/.env"), 400), failed("Destination is not a folder"));
  EXPECT_EQ(paste("copy", w("a/x (1).txt"), w("nowhere"), 400), failed("Destination is not a folder"));
  EXPECT_EQ(paste("copy", w("a/none"), w("a"), 400), failed("Source no longer exists"));
  // The root holds every destination, so this is caught as pasting into itself before its missing
  // name matters. In the next case the destination lies outside the source, and the name ending in
  // .. is what fails.
  EXPECT_EQ(paste("copy", "/", w("a"), 400), failed("Cannot paste a folder into itself"));
  EXPECT_EQ(paste("copy", w("a/d/.."), w("empty"), 400), failed("Invalid source path"));

  // Links inside a copied tree: a link to a file becomes the file; a link to a folder fails
  // the copy and leaves what was copied.
  put(work_ / "t/real.txt", "real");
  fs::create_symlink(work_ / "t/real.txt", work_ / "t/file-link");
  fs::create_directories(work_ / "t2");
  EXPECT_EQ(paste("copy", w("t"), w("t2"))["path"], w("t2/t"));
  EXPECT_FALSE(fs::is_symlink(work_ / "t2/t/file-link"));
  EXPECT_EQ(text_of(work_ / "t2/t/file-link"), "real");
  // t2/t exists from the copy before, so this attempt goes to t (1). The failed copy is not rolled
  // back, and a later paste of the same name will find t (1) taken.
  fs::create_symlink(work_ / "a", work_ / "t/folder-link");
  EXPECT_EQ(paste("copy", w("t"), w("t2"), 500),
            failed("cannot copy: the source path is neither a regular file nor a symlink to a regular file"));
  EXPECT_TRUE(fs::exists(work_ / "t2/t (1)"));
}

// A dangling link with the pasted item's name: the copy or move fails rather than writing
// the file where the link points (outside the destination) or replacing the link.
TEST_F(FilesApiTest, PasteNeverWritesThroughALink) {
  launch();
  put(work_ / "src/x.txt", "x");
  fs::create_directories(work_ / "dest");
  fs::create_directories(work_ / "elsewhere");
  // The link target is absent, so the search for a free name sees x.txt as available. The refusal
  // must come from the step that creates the file, which has to fail on an existing name instead
  // of opening it.
  fs::create_symlink(work_ / "elsewhere/x.txt", work_ / "dest/x.txt");
  for (const char* mode : {"copy", "move"}) {
    EXPECT_EQ(post(std::string("/api/fs/") + mode, {{"from", w("src/x.txt")}, {"to", w("dest")}}, 500),
              failed(std::string("cannot ") + mode + ": File exists (os error 17)"));
    EXPECT_FALSE(fs::exists(work_ / "elsewhere/x.txt")) << mode;
    EXPECT_TRUE(fs::is_symlink(work_ / "dest/x.txt")) << mode;
    EXPECT_EQ(text_of(work_ / "src/x.txt"), "x") << mode;
  }
}

// A plain rename cannot cross file systems. /dev/shm is normally a separate tmpfs, so the move has
// to copy the tree and then remove the source.
TEST_F(FilesApiTest, MovesAcrossFileSystems) {
  launch();
  auto shm = *core::TempDir::create("tv-files-move", "/dev/shm");
  put(work_ / "m/tree/leaf.txt", "leaf");
  Json moved = post("/api/fs/move", {{"from", w("m/tree")}, {"to", shm.path().string()}});
  EXPECT_EQ(moved, (Json{{"ok", true}, {"path", (shm.path() / "tree").string()}}));
  EXPECT_EQ(text_of(shm.path() / "tree/leaf.txt"), "leaf");
  EXPECT_FALSE(fs::exists(work_ / "m/tree"));
}

// Covers what a delete removes, a link and not its target, and which folders it refuses however
// the path is spelled.
TEST_F(FilesApiTest, DeletesButNeverTheRootHomeOrData) {
  launch();
  put(work_ / "del/tree/a.txt", "a");
  put(work_ / "del/target/keep.txt", "keep");
  fs::create_symlink(work_ / "del/target", work_ / "del/link");
  EXPECT_EQ(post("/api/fs/delete", {{"path", w("del/link")}}), ok_only());
  // Looks at the link itself. A plain existence check follows links and would also report a link
  // as gone when just its target was missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "del/link")));
  EXPECT_EQ(text_of(work_ / "del/target/keep.txt"), "keep");
  EXPECT_EQ(post("/api/fs/delete", {{"path", w("del/tree")}}), ok_only());
  EXPECT_FALSE(fs::exists(work_ / "del/tree"));
  // A second delete of the same path is an error. A dangling link still counts as an item and can
  // be removed.
  EXPECT_EQ(post("/api/fs/delete", {{"path", w("del/tree")}}, 400), failed("Item no longer exists"));
  fs::create_symlink(work_ / "nowhere", work_ / "del/dangling");
  EXPECT_EQ(post("/api/fs/delete", {{"path", w("del/dangling")}}), ok_only());

  // The root, the home folder and the data directory, however they are written, and the
  // folders that hold them.
  put(home_ / "precious.txt", "mine");
  fs::create_symlink(home_, work_ / "home-link");
  // The spellings cover doubled and final slashes, a link that leads home, a step through .. and
  // the folder above both. Comparing text would let several of them through, so the real locations
  // must be compared. The message repeats the path exactly as it was sent.
  const std::string refused[] = {"/", "//", home_.string(), home_.string() + "/", w("home-link") + "/",
                                 data_.string(), (data_ / ".." / "data").string(), box_.string()};
  for (const auto& p : refused) EXPECT_EQ(post("/api/fs/delete", {{"path", p}}, 400), failed("Refusing to delete " + p)) << p;
  EXPECT_EQ(text_of(home_ / "precious.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(data_));
  // A link to the home folder is only a link: removing it leaves the home folder.
  EXPECT_EQ(post("/api/fs/delete", {{"path", w("home-link")}}), ok_only());
  EXPECT_EQ(text_of(home_ / "precious.txt"), "mine");
}

// A link to a folder written with a final "/" names the folder, whose files a delete would
// remove before failing on the link: it is refused, and both stay.
TEST_F(FilesApiTest, DeleteRefusesALinkWithASlash) {
  launch();
  put(work_ / "del/target/keep.txt", "keep");
  fs::create_symlink(work_ / "del/target", work_ / "del/link");
  for (const std::string& p : {w("del/link/"), w("del/link//")})
    EXPECT_EQ(post("/api/fs/delete", {{"path", p}}, 400), failed("Refusing to delete " + p)) << p;
  EXPECT_EQ(text_of(work_ / "del/target/keep.txt"), "keep");
  EXPECT_TRUE(fs::is_symlink(work_ / "del/link"));
  // The same final slash on a real folder is accepted, so the refusal above comes from the link
  // and not from the slash.
  EXPECT_EQ(post("/api/fs/delete", {{"path", w("del/target/")}}), ok_only());
  EXPECT_FALSE(fs::exists(work_ / "del/target"));
}

// Puts a small script in place of the desktop opener and checks which path it receives: the file a
// link leads to, not the link.
TEST_F(FilesApiTest, OpensWithTheDesktopOpener) {
  fs::path bin = dir() / "bin";
  fs::create_directories(bin);
  // The script writes its first argument to a file. printf adds no newline, so the content can be
  // compared exactly.
  put(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (dir() / "opened").string() + "\"\n");
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  // The PATH is set at launch, with the script's folder first so that it is found before any
  // installed xdg-open.
  launch({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  put(work_ / "o/file.txt", "x");
  fs::create_symlink(work_ / "o/file.txt", work_ / "o/link");
  EXPECT_EQ(post("/api/fs/open", {{"path", w("o/link")}}), ok_only());
  // The answer does not wait for the script's output. The shell also creates the file before
  // printf fills it, so existence and content are both polled.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir() / "opened"); }));
  EXPECT_TRUE(eventually([&] { return text_of(dir() / "opened") == w("o/file.txt"); })) << text_of(dir() / "opened");
  EXPECT_EQ(post("/api/fs/open", {{"path", w("o/none")}}, 400), failed("File no longer exists"));
}

// With a PATH that holds one empty folder the opener cannot start. The file does exist, so os
// error 2 here speaks of the program.
TEST_F(FilesApiTest, OpenWithoutAnOpenerFails) {
  fs::path bin = dir() / "empty-bin";
  fs::create_directories(bin);
  launch({{"PATH", bin.string()}});
  put(work_ / "o.txt", "x");
  EXPECT_EQ(post("/api/fs/open", {{"path", w("o.txt")}}, 500),
            failed("failed to open file (xdg-open): No such file or directory (os error 2)"));
}

// Watches are counted per folder: the first holder installs the watch, later ones join it, and it
// ends when the last one leaves. The installed field makes that count visible.
TEST_F(FilesApiTest, WatchesFoldersByHolders) {
  launch();
  fs::create_directories(work_ / "watched");
  // The event stream is opened before the watch and the write, so the change cannot slip by
  // unheard.
  auto events = open_events("/api/events");
  const std::string folder = w("watched");
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder}}), (Json{{"ok", true}, {"watching", true}, {"installed", true}}));
  // The final slash names the same folder, so this adds a second holder and not a second watch.
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder + "/"}}), (Json{{"ok", true}, {"watching", true}, {"installed", false}}));
  put(work_ / "watched/new.txt", "n");
  Json changed = wait_for(*events, "fs.changed", std::chrono::seconds(10));
  ASSERT_TRUE(changed.is_object()) << "no fs.changed";
  EXPECT_NE(changed.dump().find("new.txt"), std::string::npos) << changed.dump();

  const Json stopped{{"ok", true}, {"watching", false}};
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder}, {"unwatch", true}}), stopped);
  // One holder is left: watching again joins it.
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder}})["installed"], false);
  // Two holders exist at this point, the one left over and the one just added. Two unwatch calls
  // bring the count to 0, and the next watch installs anew.
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder}, {"unwatch", true}}), stopped);
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder}, {"unwatch", true}}), stopped);
  EXPECT_EQ(post("/api/fs/watch", {{"path", folder}})["installed"], true);
  // Letting go of a folder that was not watched gives the same answer, so the answer to an unwatch
  // does not tell whether a watch ended.
  EXPECT_EQ(post("/api/fs/watch", {{"path", w("never")}, {"unwatch", true}}), stopped);

  EXPECT_EQ(post("/api/fs/watch", {{"path", w("missing")}}, 500),
            failed("watcher subscribe failed: No such file or directory (os error 2)"));
  EXPECT_EQ(post("/api/fs/watch", {{"path", ""}, {"unwatch", true}}, 400), failed("path is required"));
  send("POST", "/api/fs/watch", Json{{"path", folder}, {"unwatch", "yes"}}, 422);
}

// Paths are scored relative to the search root, so the choice of root changes both the path and
// the score of the same file.
TEST_F(FilesApiTest, FindsByFuzzyScore) {
  const fs::path proj = box_ / "proj";
  put(proj / "src/main.rs", "fn main() {}");
  put(proj / "README.md", "r");
  put(proj / "docs/readme.md", "r");
  put(proj / ".git/config", "c");
  fs::create_symlink(proj / "src", proj / "src-link");
  launch();
  auto find = [&](const std::string& q) { return get("/api/find/file?" + q); };
  const std::string root = "&root=" + enc(proj.string());
  // The default root is the folder that holds the data directory.
  Json main = find("query=main");
  ASSERT_FALSE(main.empty()) << main.dump();
  // main.rs scores 4.0 under the longer path proj/src/main.rs and 4.741 as src/main.rs below.
  EXPECT_EQ(main[0], (Json{{"path", "proj/src/main.rs"}, {"type", "file"}, {"score", 4.0}}));
  EXPECT_EQ(find("query=main" + root)[0], (Json{{"path", "src/main.rs"}, {"type", "file"}, {"score", 4.741}}));
  Json readme = find("query=readme" + root);
  ASSERT_EQ(readme.size(), 2u) << readme.dump();
  // The match in the shorter path comes first although its capitals cost it something; the same
  // name in lower case scores 8.174.
  EXPECT_EQ(readme[0], (Json{{"path", "README.md"}, {"type", "file"}, {"score", 7.652}}));
  EXPECT_EQ(readme[1]["path"], "docs/readme.md");
  EXPECT_EQ(find("query=config" + root)[0]["path"], ".git/config");
  // Folders end in "/"; a linked folder is a folder, with nothing inside it visited.
  std::string paths;
  for (const auto& f : find("query=src&type=directory" + root)) paths += f["path"].get<std::string>() + " ";
  EXPECT_EQ(paths, "src/ src-link/ ");
  // A single hit also proves that the linked folder was not entered, or src-link/main.rs would be
  // a second one.
  EXPECT_EQ(find("query=main.rs&type=file" + root).size(), 1u);
  // The type is compared with its case. An unknown type yields an empty list, not an error.
  EXPECT_EQ(find("query=main&type=File" + root), Json::array());
  EXPECT_EQ(find("query=s&limit=0" + root), Json::array());
  EXPECT_EQ(find("query=s&limit=2" + root).size(), 2u);
  // The root itself is a candidate under the path "/", and with a limit of 1 it beats the folders
  // whose names end in a slash.
  EXPECT_EQ(find("query=%2F&type=directory&limit=1" + root)[0], (Json{{"path", "/"}, {"type", "directory"}, {"score", 1.9}}));
  // A root that is missing or is a file gives an empty list with status 200.
  EXPECT_EQ(find("query=main&root=" + enc(w("none"))), Json::array());
  EXPECT_EQ(find("query=main&root=" + enc((proj / "README.md").string())), Json::array());
  // An empty query keeps everything at score 0: files in walk order, then folders from "/".
  Json all = find("query=&limit=1000&root=" + enc((proj / "src").string()));
  EXPECT_EQ(all, (Json::array({Json{{"path", "main.rs"}, {"type", "file"}, {"score", 0.0}},
                               Json{{"path", "/"}, {"type", "directory"}, {"score", 0.0}}})));
  // In turn: no query at all, a negative limit, a limit that is not a number and a repeated key.
  // An empty query is allowed, a missing one is not.
  for (const char* q : {"root=x", "query=a&limit=-1", "query=a&limit=ten", "query=a&query=b"}) {
    auto r = send("GET", std::string("/api/find/file?") + q, std::nullopt, 400);
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << q << ": " << r.body;
  }
}

// The folder picker hides dot entries as well as links, whereas the file listing shows dot
// folders.
TEST_F(FilesApiTest, BrowsesVisibleEntries) {
  launch();
  // The names b and C tell the sort orders apart: by byte value C would come first, without regard
  // to case b does.
  fs::create_directories(work_ / "p/b");
  fs::create_directories(work_ / "p/C");
  put(work_ / "p/A.txt", "a");
  put(work_ / "p/.env", "e");
  fs::create_symlink(work_ / "p/b", work_ / "p/link");
  Json r = get("/api/directories/browse?path=" + enc(w("p") + "/"));
  EXPECT_EQ(r, (Json{{"path", w("p") + "/"},
                     {"home", home_.string()},
                     {"platform", "linux"},
                     {"entries", Json::array({Json{{"name", "b"}, {"path", w("p/b")}, {"type", "folder"}},
                                              Json{{"name", "C"}, {"path", w("p/C")}, {"type", "folder"}},
                                              Json{{"name", "A.txt"}, {"path", w("p/A.txt")}, {"type", "file"}}})},
                     {"drives", Json::array()}}));
  put(home_ / "in-home.txt", "h");
  Json home = get("/api/directories/browse");
  EXPECT_EQ(home["path"], home_.string());
  EXPECT_EQ(home["home"], home_.string());
  // The count relies on a home folder with no other visible entry, so a manager that starts
  // writing a visible file there will break it.
  EXPECT_EQ(home["entries"].size(), 1u);
  // A folder that cannot be read is shown as empty with status 200, while the file listing answers
  // 500 for the same path.
  EXPECT_EQ(get("/api/directories/browse?path=" + enc(w("none")))["entries"], Json::array());
  EXPECT_EQ(get("/api/paths/home"), (Json{{"home", home_.string()}}));
}

}  // namespace
