// The pack archive: builder limits, entry order as standard readers see it, the workspace
// walk (skip lists, limits, links out of the workspace) and the unpacker's refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "core/process.hpp"
#include "packs/archive.hpp"
#include "packs/registry.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using packs::Json;

// Every test here builds its files under dir(), the directory supplied by the base fixture. The
// helpers hand archives around as byte strings, so one can come from PackBuilder or from Python's
// zipfile and go through the same checks.
class PackArchive : public testing_support::DataDirTest {
 protected:
  // Fills in just the members a manifest cannot do without: format, id and name. The other members
  // keep their defaults.
  static packs::PackManifest manifest() {
    packs::PackManifest m;
    m.format = 1;
    m.id = "p";
    m.name = "P";
    return m;
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A file that is missing reads as an empty string, not as an error, so expectations on non-empty
  // content also prove that the file exists.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a value.
  // If the process cannot be run, the test is marked failed and the caller goes on with a default
  // Output. The exit status is left to the caller to check.
  static core::process::Output run(std::vector<std::string> argv) {
    core::process::Options o;
    o.argv = std::move(argv);
    auto r = core::process::run(o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : core::process::Output{};
  }
  // A zip written by python3's zipfile from (name, content) pairs; ("", size) entries of
  // zeros are streamed so a huge entry costs little memory.
  std::string python_zip(const std::string& body) {
    // The path is the same on every call and mode 'w' overwrites it. Earlier archives stay usable
    // because the bytes are returned, not the path. With -c, the path arrives in the script as
    // sys.argv[1].
    const fs::path out = dir() / "made.zip";
    auto r = run({"python3", "-c",
                  "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" + body +
                      "\nz.close()\n",
                  out.string()});
    EXPECT_TRUE(r.status.success()) << r.err;
    return read(out);
  }
  // Entry names of `data` as python3 zipfile lists them.
  std::vector<std::string> python_names(const std::string& data) {
    // check.zip stays on disk after the call; the entry order test runs unzip on it afterwards.
    write(dir() / "check.zip", data);
    auto r = run({"python3", "-c", "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)",
                  (dir() / "check.zip").string()});
    EXPECT_TRUE(r.status.success()) << r.err;
    std::vector<std::string> out;
    std::string line;
    for (char c : r.out) {
      // The clear() matters: a moved-from string is valid but its content is unspecified. Text
      // after the last newline would be dropped, which is harmless as print ends each name with
      // one.
      if (c == '\n') out.push_back(std::move(line)), line.clear();
      else line += c;
    }
    return out;
  }
  // Walks ws into a fresh builder, so one call's limits cannot affect the next. The names are
  // sorted because directory iteration has no defined order; tests can then compare whole lists.
  std::vector<std::string> walked(const fs::path& ws) {
    packs::PackBuilder b(manifest());
    unsigned count = 0;
    packs::walk(ws, ws, "w1", b, count, 0);
    std::vector<std::string> names;
    for (const auto& [n, c] : b.entries()) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Directory entries are not added by the caller: each parent appears once, before the first file
// that needs it. Files keep the order of the add_file calls, so staff/ comes ahead of files/ here,
// and pack.json leads although nobody added it.
TEST_F(PackArchive, EntryOrderAsStandardReadersSeeIt) {
  packs::PackBuilder b(manifest());
  b.add_file("staff/ana/staff.json", "{}");
  b.add_file("files/w1/docs/a.md", "# a");
  // finish() is called on an rvalue, so the builder counts as used up and b is not touched again.
  auto [zip, skipped] = std::move(b).finish();
  ASSERT_FALSE(zip.empty());
  EXPECT_TRUE(skipped.empty());
  const std::vector<std::string> expected = {"pack.json",  "staff/",   "staff/ana/",     "staff/ana/staff.json",
                                             "files/",     "files/w1/", "files/w1/docs/", "files/w1/docs/a.md"};
  EXPECT_EQ(python_names(zip), expected);
  auto listed = run({"unzip", "-l", (dir() / "check.zip").string()});
  ASSERT_TRUE(listed.status.success()) << listed.err;
  size_t at = 0;
  for (const auto& name : expected) {
    // The leading space and trailing newline make this match a whole name: "staff/" cannot match
    // inside the line for "staff/ana/". Starting at the previous hit plus one forces the names to
    // occur in the expected order.
    size_t found = listed.out.find(" " + name + "\n", at);
    ASSERT_NE(found, std::string::npos) << name << " in order in\n" << listed.out;
    at = found + 1;
  }
  // pack.json is the manifest, indented, and reads back.
  fs::create_directories(dir() / "out");
  ASSERT_TRUE(packs::extract_pack_bytes(zip, dir() / "out").ok());
  EXPECT_NE(read(dir() / "out" / "pack.json").find("\n  \"format\": 1"), std::string::npos);
  auto m = packs::parse_manifest(dir() / "out");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->id, "p");
}

TEST_F(PackArchive, BuilderLimits) {
  packs::PackBuilder b(manifest());
  // 524288 bytes is 512 KiB, and the per-file limit is inclusive: one byte more and the file is
  // refused.
  b.add_file("at-limit", std::string(524288, 'a'));
  b.add_file("over-limit", std::string(524289, 'a'));
  EXPECT_EQ(b.entries().size(), 1u);

  packs::PackBuilder budget(manifest());
  for (int i = 0; i < 31; ++i) budget.add_file("f" + std::to_string(i), std::string(524288, 'x'));
  // The 31 files hold 31 * 524288 = 16252928 bytes, so the filler is 524072 bytes, just below the
  // per-file limit. The total of 16777000 leaves 216 bytes up to 16 MiB (16777216): 300 more do
  // not fit, 200 do. A refused file therefore does not close the builder to later, smaller ones.
  budget.add_file("fill", std::string(16777000 - 31 * 524288, 'x'));
  ASSERT_EQ(budget.total(), 16777000u);
  budget.add_file("three-hundred", std::string(300, 'x'));
  budget.add_file("two-hundred", std::string(200, 'x'));
  EXPECT_EQ(budget.entries().back().first, "two-hundred");
  auto [zip, skipped] = std::move(budget).finish();
  // Files refused for the total and files refused for their own size, as below, are both reported
  // by name in the skipped list.
  EXPECT_EQ(skipped, (std::vector<std::string>{"three-hundred"}));
  packs::PackBuilder b2(manifest());
  b2.add_file("big", std::string(524289, 'a'));
  auto [zip2, skipped2] = std::move(b2).finish();
  EXPECT_EQ(skipped2, (std::vector<std::string>{"big"}));
  EXPECT_EQ(python_names(zip2), (std::vector<std::string>{"pack.json"}));
}

TEST_F(PackArchive, WalkTakesTextFilesAndSkipsBuildOutput) {
  const fs::path ws = dir() / "ws";
  // Two names differ only in case. "notes.MD" shows that the extension is matched without regard
  // to case, while "Build" is walked and "build" is skipped, so directory names are matched
  // exactly. The pair needs a case-sensitive file system, or both would be one directory.
  for (const char* f : {"notes.MD", ".env", "Makefile", "photo.png", "..hidden", "node_modules/x.js", ".git/config.txt",
                        "Build/out.txt", "build/out.txt", "a.txt"})
    write(ws / f, "x");
  write(ws / "exact.txt", std::string(524288, 'a'));
  write(ws / "over.txt", std::string(524289, 'a'));
  EXPECT_EQ(walked(ws), (std::vector<std::string>{"files/w1/.env", "files/w1/Build/out.txt", "files/w1/a.txt",
                                                  "files/w1/exact.txt", "files/w1/notes.MD"}));
}

TEST_F(PackArchive, WalkLimitsCountAndDepth) {
  const fs::path many = dir() / "many";
  fs::create_directories(many);
  // One byte per file keeps the total at 2500 bytes, far below the size budget, so the file count
  // alone can stop the walk. Which 2000 files are taken depends on directory order, hence the
  // check on the number only.
  for (int i = 0; i < 2500; ++i) std::ofstream(many / ("f" + std::to_string(i) + ".txt")) << "x";
  EXPECT_EQ(walked(many).size(), 2000u);

  const fs::path deep = dir() / "deep";
  // The extra "t" puts out.txt below thirteen directories and in.txt below twelve. Twelve levels
  // are still walked, the thirteenth is not.
  fs::path twelve = deep, thirteen = deep / "t";
  for (int i = 0; i < 12; ++i) twelve /= "d" + std::to_string(i);
  for (int i = 0; i < 12; ++i) thirteen /= "d" + std::to_string(i);
  write(twelve / "in.txt", "x");
  write(thirteen / "out.txt", "x");
  auto names = walked(deep);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_NE(names[0].find("in.txt"), std::string::npos);
}

TEST_F(PackArchive, WalkLeavesOutLinksThatLeadOutOfTheWorkspace) {
  const fs::path ws = dir() / "ws";
  const fs::path secret = dir() / "home" / ".ssh";
  // The target has a .txt name, which the walk would normally take, so its absence from the result
  // is due to the link and not to the file type.
  write(secret / "id.txt", "PRIVATE KEY");
  write(ws / "inside.md", "ok");
  fs::create_symlink(secret / "id.txt", ws / "key.txt");
  fs::create_symlink(secret, ws / "ssh");
  fs::create_symlink(ws / "inside.md", ws / "alias.md");  // a link within the workspace stays
  // A link that stays inside is listed under its own name, beside the file it points to.
  EXPECT_EQ(walked(ws), (std::vector<std::string>{"files/w1/alias.md", "files/w1/inside.md"}));
}

TEST_F(PackArchive, UnpackSkipsEntriesThatClimbOrAreMalformed) {
  // The four backslashes become two in the Python source and one in the entry name. Bad names are
  // dropped one by one without failing the extraction, so the good entry at the end must still
  // come out.
  std::string zip = python_zip(
      "for n in ['../evil.txt', 'a/../b.txt', 'a\\\\b.txt', '/etc/x', 'a//b.txt', '../up/', 'files/w1/a.md']:\n"
      "    z.writestr(zipfile.ZipInfo(n), 'x')");
  // The destination sits one level below the scanned directory, so "../evil.txt" would land in
  // out/ and show up in the scan. "../up/" would create a directory, which the regular-file filter
  // ignores; that is why it gets its own check at the end.
  const fs::path out = dir() / "out" / "dest";
  fs::create_directories(out);
  ASSERT_TRUE(packs::extract_pack_bytes(zip, out).ok());
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dir() / "out"))
    if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dir() / "out").string());
  EXPECT_EQ(found, (std::vector<std::string>{"dest/files/w1/a.md"}));
  EXPECT_FALSE(fs::exists(dir() / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir() / "out" / "up"));
}

TEST_F(PackArchive, UnpackFailuresAndLimits) {
  const fs::path out = dir() / "dest";
  fs::create_directories(out);
  auto not_zip = packs::extract_pack_bytes("this is not a zip", out);
  ASSERT_FALSE(not_zip.ok());
  EXPECT_FALSE(not_zip.error().message.empty());

  // An archive without entries is valid and writes nothing. The emptiness check has to come before
  // the oversized archive below, which leaves a file behind.
  EXPECT_TRUE(packs::extract_pack_bytes(python_zip("pass"), out).ok());
  EXPECT_TRUE(fs::is_empty(out));

  // An empty name is not skipped like the malformed ones above: extraction fails, with the
  // system's text for EISDIR.
  auto empty_name = packs::extract_pack_bytes(python_zip("z.writestr(zipfile.ZipInfo(''), 'x')"), out);
  ASSERT_FALSE(empty_name.ok());
  EXPECT_EQ(empty_name.error().message, "Is a directory");

  // A gigabyte of zeros deflates to about a megabyte; the unpacker stops at 64 MiB.
  std::string bomb = python_zip(
      "z.compresslevel = 1\n"
      "with z.open('files/w1/zeros.txt', 'w', force_zip64=True) as f:\n"
      "    block = bytes(1 << 20)\n"
      "    for _ in range(1024): f.write(block)");
  // Makes sure the input itself is small, so that the refusal is about the unpacked size and not
  // the archive's length.
  ASSERT_LT(bomb.size(), 8u << 20);
  auto refused = packs::extract_pack_bytes(bomb, out);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "pack archive too large");
  // A refused archive is not rolled back: the partly written file remains, cut at the entry limit.
  // This file_size overload throws if the file is missing, so its existence is checked too.
  EXPECT_LE(fs::file_size(out / "files" / "w1" / "zeros.txt"), packs::kMaxUnpackEntryBytes);

  // These entries carry no data, so the refusal comes from their number. The message is the same
  // as for too many bytes.
  auto many = packs::extract_pack_bytes(python_zip("for i in range(20001): z.writestr('d/%d.txt' % i, '')"), out);
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().message, "pack archive too large");
}

TEST_F(PackArchive, UnpackWritesRegularFilesOnlyEvenOverALink) {
  const fs::path out = dir() / "dest";
  const fs::path outside = dir() / "outside.txt";
  write(outside, "keep");
  fs::create_directories(out / "files");
  // Opening this path for writing would follow the link and overwrite outside.txt. The unpacker
  // has to replace the link with a file of its own.
  fs::create_symlink(outside, out / "files" / "a.md");
  // A link entry (Unix mode of a symbolic link) comes out as a plain file with the text.
  std::string zip = python_zip(
      "z.writestr('files/a.md', 'new')\n"
      "i = zipfile.ZipInfo('files/link')\ni.external_attr = 0o120777 << 16\nz.writestr(i, '/etc/passwd')");
  ASSERT_TRUE(packs::extract_pack_bytes(zip, out).ok());
  EXPECT_EQ(read(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "files" / "a.md"));
  EXPECT_EQ(read(out / "files" / "a.md"), "new");
  // is_symlink looks at the entry itself, whereas read() would follow a link and return the
  // target's content.
  EXPECT_FALSE(fs::is_symlink(out / "files" / "link"));
  EXPECT_EQ(read(out / "files" / "link"), "/etc/passwd");
}

TEST_F(PackArchive, ManifestMessages) {
  const fs::path f = dir() / "m";
  fs::create_directories(f);
  EXPECT_EQ(packs::parse_manifest(f).error().message, "pack.json missing at archive root");
  write(f / "pack.json", R"({"format":2,"id":"p","name":"P"})");
  EXPECT_EQ(packs::parse_manifest(f).error().message, "unsupported pack format 2 (expected 1)");
  // An id of blanks counts as missing, though the member is present and is a string.
  write(f / "pack.json", R"({"format":1,"id":"  ","name":"P"})");
  EXPECT_EQ(packs::parse_manifest(f).error().message, "pack.json needs id and name");
  write(f / "pack.json", R"({"id":"p","name":"P"})");
  // Column 21 is the closing brace, the point where the object ends without the field having been
  // seen.
  EXPECT_EQ(packs::parse_manifest(f).error().message, "invalid pack.json: missing field `format` at line 1 column 21");
}

TEST_F(PackArchive, PlaceholdersAndConnectors) {
  Json v = Json::parse(R"({"a":"pack:workspace:w1","b":["x",{"c":"pack:workspace:w1"}],"d":"pack:workspace:w2",
                          "pack:workspace:w1":1,"e":"see pack:workspace:w1","n":3})");
  Json untouched = v;
  packs::rewrite_workspace_refs(untouched, {});
  EXPECT_EQ(untouched, v);
  // A placeholder is replaced only where it is the entire string value, at any depth shown here.
  // Object keys, longer strings that contain it and keys absent from the map, such as w2, stay as
  // they are.
  packs::rewrite_workspace_refs(v, {{"w1", "abc"}});
  EXPECT_EQ(v["a"], "abc");
  EXPECT_EQ(v["b"][1]["c"], "abc");
  EXPECT_EQ(v["d"], "pack:workspace:w2");
  EXPECT_TRUE(v.contains("pack:workspace:w1"));
  EXPECT_EQ(v["e"], "see pack:workspace:w1");

  write(dir() / "data" / "channels.json",
        R"({"c1":{"workspace":"w1","connector":"x"},"c2":{"workspace":"w1","connector":"x"},
            "c3":{"workspace":"","connector":"y"},"c4":{"workspace":"w9","connector":"z"}})");
  // c1 and c2 share a connector, which is reported once. A missing channels.json gives an empty
  // list instead of an error.
  EXPECT_EQ(packs::connectors_for_workspaces(dir(), {"w1"}), (std::vector<std::string>{"x"}));
  fs::remove(dir() / "data" / "channels.json");
  EXPECT_TRUE(packs::connectors_for_workspaces(dir(), {"w1"}).empty());
}

TEST_F(PackArchive, RegistryListsNewestFirstAndKeepsADamagedFileAside) {
  auto rec = [](std::string company, std::string at) {
    packs::PackInstallRecord r;
    r.pack = "p";
    r.name = "P";
    r.company_id = std::move(company);
    r.installed_at = std::move(at);
    return r;
  };
  packs::add_install_record(dir(), "old", rec("c1", "2025-03-01T10:00:00Z"));
  packs::add_install_record(dir(), "new", rec("c1", "2025-03-02T10:00:00Z"));
  // This record has the latest date but another company, so it must not appear in the list for c1.
  packs::add_install_record(dir(), "other", rec("c2", "2025-03-03T10:00:00Z"));
  auto listed = packs::list_installed_for(dir(), "c1");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, "new");
  EXPECT_EQ(listed[1].first, "old");

  // The registry is discarded as a whole in each case: an array instead of an object, broken JSON,
  // and one record that lacks company_id.
  for (const char* damaged : {"[1,2]", "{broken", R"({"x":{"pack":"p","name":"P"}})"}) {
    // Removes the copy set aside in the previous round, so that the content found below belongs to
    // this one.
    for (const auto& e : fs::directory_iterator(dir() / "data"))
      if (e.path().filename().string().find("corrupt") != std::string::npos) fs::remove(e.path());
    write(packs::registry_path(dir()), damaged);
    EXPECT_TRUE(packs::load_registry(dir()).empty()) << damaged;
    packs::add_install_record(dir(), "fresh", rec("c1", "2025-04-01T00:00:00Z"));
    EXPECT_EQ(packs::load_registry(dir()).size(), 1u);
    // Stays empty if no copy was set aside, which fails the comparison, as none of the damaged
    // texts is empty.
    std::string kept;
    for (const auto& e : fs::directory_iterator(dir() / "data"))
      if (e.path().filename().string().find("corrupt") != std::string::npos) kept = read(e.path());
    EXPECT_EQ(kept, damaged) << "the unreadable registry is kept aside";
  }
}

}  // namespace
