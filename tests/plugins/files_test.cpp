// Plugin folders and files on real files: the manifest search and reader, tools.json and
// nodes.json, connector files, content counts, the version, alias and name rules, the folder
// copy and archives made by the test with the real zip, tar and python3.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/process.hpp"
#include "plugins/alias.hpp"
#include "plugins/folders.hpp"
#include "plugins/manifest.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using core::json::Json;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class PluginFiles : public testing_support::DataDirTest {
 protected:
  fs::path at(const std::string& rel) { return dir() / rel; }
  void put(const std::string& rel, std::string_view text = "") { write_file(at(rel), text); }
  // argv goes to the program as separate arguments. The ASSERTs leave only this helper, so a test
  // calling it goes on after a failure.
  void run(std::vector<std::string> argv, const fs::path& cwd) {
    core::process::Options o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    auto out = core::process::run(o);
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_TRUE(out->status.success()) << out->err;
  }
  // Writes an archive with python3 from (name, kind, data) members: kind "f" a file with the
  // data as content, "l" a symbolic link to the data ("a": one made on an Atari ST, zip only),
  // "h" a hard link (tar only), "d" a folder.
  fs::path crafted(const std::string& file, const std::vector<std::array<std::string, 3>>& members) {
    // The script takes the archive path and the member list as arguments, the list as JSON, so
    // names with backslashes or quotes need no escaping in the Python text. It writes names such
    // as ../evil as given.
    std::string py = "import sys, io, tarfile, zipfile, json\nms = json.loads(sys.argv[2])\nout = sys.argv[1]\n";
    // In a zip the upper 16 bits of external_attr hold the Unix mode: 0o120777 marks a symbolic
    // link, whose target is the entry's content. create_system names the system that made the
    // entry, 3 for Unix and 5 for Atari ST. A tar member instead has a type of its own and keeps
    // the target in linkname.
    py +=
        "if out.lower().endswith('.zip'):\n"
        "    z = zipfile.ZipFile(out, 'w')\n"
        "    for n, k, d in ms:\n"
        "        i = zipfile.ZipInfo(n)\n"
        "        i.create_system = 5 if k == 'a' else 3\n"
        "        i.external_attr = ((0o120777 if k in 'la' else 0o40755 if k == 'd' else 0o100644) << 16)\n"
        "        z.writestr(i, d)\n"
        "    z.close()\n"
        "else:\n"
        "    t = tarfile.open(out, 'w:gz')\n"
        "    for n, k, d in ms:\n"
        "        i = tarfile.TarInfo(n)\n"
        "        if k == 'l':\n"
        "            i.type = tarfile.SYMTYPE; i.linkname = d; t.addfile(i)\n"
        "        elif k == 'h':\n"
        "            i.type = tarfile.LNKTYPE; i.linkname = d; t.addfile(i)\n"
        "        elif k == 'd':\n"
        "            i.type = tarfile.DIRTYPE; i.mode = 0o755; t.addfile(i)\n"
        "        else:\n"
        "            b = d.encode(); i.size = len(b); t.addfile(i, io.BytesIO(b))\n"
        "    t.close()\n";
    Json list = Json::array();
    for (const auto& m : members) list.push_back(Json::array({m[0], m[1], m[2]}));
    put("make_archive.py", py);
    // The suffix of `file` decides the format: .zip in any case makes a zip, and anything else a
    // gzipped tar.
    run({"python3", at("make_archive.py").string(), at(file).string(), list.dump()}, dir());
    return at(file);
  }
};

// Makes the result relative to base, so expectations don't depend on where the test folder lies.
// No result stays nullopt.
std::optional<std::string> found(const std::optional<fs::path>& p, const fs::path& base) {
  if (!p) return std::nullopt;
  return fs::relative(*p, base).string();
}

TEST_F(PluginFiles, ManifestSearchPrefersFolderOrderAndGoesOneLevelDeep) {
  put("a/.claude-plugin/plugin.json", "{}");
  put("a/.codex-plugin/plugin.json", "{}");
  put("b/.codex-plugin/plugin.json", "{}");
  put("c/inner/.vazav-plugin/plugin.json", "{}");
  put("d/one/two/.claude-plugin/plugin.json", "{}");
  fs::create_directories(at("e/.claude-plugin/plugin.json"));  // a folder of that name
  // The folder a holds two manifests and .claude-plugin wins. For c the search goes one folder
  // down; d has its manifest two folders down, which is too deep. A missing folder gives nullopt
  // and no exception.
  EXPECT_EQ(found(plugins::find_plugin_manifest(at("a")), at("a")), ".claude-plugin/plugin.json");
  EXPECT_EQ(found(plugins::find_plugin_manifest(at("b")), at("b")), ".codex-plugin/plugin.json");
  EXPECT_EQ(found(plugins::find_plugin_manifest(at("c")), at("c")), "inner/.vazav-plugin/plugin.json");
  EXPECT_EQ(plugins::find_plugin_manifest(at("d")), std::nullopt);
  EXPECT_EQ(plugins::find_plugin_manifest(at("e")), std::nullopt);
  EXPECT_EQ(plugins::find_plugin_manifest(at("missing")), std::nullopt);
}

// A name of blanks is refused, but " p " keeps its spaces. A missing or blank title falls back to
// the name, and the runtime is "none" unless a type is given. Unknown keys are ignored, while a
// repeated key is an error, as is giving both spellings of one field even with equal values. null
// is accepted for ui but not for version, tolvane or runtime. The last row gives the fields by
// position in arrays.
TEST_F(PluginFiles, ManifestReadingTable) {
  // The defaults let a refused row stop after ok.
  struct Case {
    const char* text;
    bool ok;
    const char* name = "";
    const char* title = "";
    const char* runtime = "";
    const char* alias = "";
  } cases[] = {
      {R"({"name":"p"})", true, "p", "p", "none", ""},
      {R"({"name":"  "})", false},
      {R"({"name":" p ","tolvane":{"title":"  "}})", true, " p ", " p ", "none", ""},
      {R"({"name":"p","tolvane":{"title":" T ","runtime":{"entry":"x.js"}}})", true, "p", " T ", "none", ""},
      {R"({"name":"p","tolvane":{"runtime":{"type":" ","entry":"x"}}})", true, "p", "p", " ", ""},
      {R"({"name":"p","tolvane":{"apiAlias":"crm/"}})", true, "p", "p", "none", "crm/"},
      {R"({"name":"p","tolvane":{"api_alias":"crm/"}})", true, "p", "p", "none", "crm/"},
      {R"({"name":"p","tolvane":{"api_alias":"crm","apiAlias":"crm"}})", false},
      {R"({"name":"p","tolvane":{"ui":{"label_key":"a","labelKey":"a"}}})", false},
      {R"({"name":"p","tolvane":{"ui":null}})", true, "p", "p", "none", ""},
      {R"({"name":"p","version":null})", false},
      {R"({"name":"p","version":2})", false},
      {R"({"name":"p","tolvane":null})", false},
      {R"({"name":"p","tolvane":{"runtime":null}})", false},
      {R"({"name":"p"} x)", false},
      {"{\"name\":\"p\"} \t\r\n", true, "p", "p", "none", ""},
      {R"({"name":"p","name":"q"})", false},
      {R"({"name":"p","other":[1,{"x":null}],"tolvane":{"more":true,"runtime":{"type":"quickjs","z":1}}})", true, "p",
       "p", "quickjs", ""},
      {R"(["p","1.0","d","i",["T",["node","main.js"],"/x"]])", true, "p", "T", "node", "/x"},
  };
  // The same file is rewritten for each row, so a row can't lean on the one before it.
  for (const auto& c : cases) {
    put("m/plugin.json", c.text);
    auto m = plugins::read_plugin_manifest(at("m/plugin.json"));
    // An ASSERT, because a wrongly refused manifest would leave nothing to read the fields from.
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->name, c.name) << c.text;
    EXPECT_EQ(m->title, c.title) << c.text;
    EXPECT_EQ(m->runtime, c.runtime) << c.text;
    EXPECT_EQ(m->api_alias, c.alias) << c.text;
    // The reader leaves dir empty although it was given the path.
    EXPECT_TRUE(m->dir.empty());
  }
  // The byte 0xff can't occur in UTF-8, so this checks the encoding and not the JSON syntax.
  put("m/plugin.json", std::string("{\"name\":\"p\xff\"}"));
  EXPECT_FALSE(plugins::read_plugin_manifest(at("m/plugin.json")));
  put("m/plugin.json", R"({"name":"p","tolvane":{"ui":{"route":"/crm","labelKey":"nav.crm"}}})");
  auto m = plugins::read_plugin_manifest(at("m/plugin.json"));
  ASSERT_TRUE(m && m->ui);
  // labelKey is read but written back as label_key, and fields that were absent come out as empty
  // strings.
  EXPECT_EQ(m->ui->to_json().dump(),
            R"({"route":"/crm","label_key":"nav.crm","label":"","icon":"","after":"","page":""})");
}

TEST_F(PluginFiles, ToolsAndNodesAreTakenWholeOrNotAtAll) {
  // Rewrites tools.json and loads it again, so each call stands for a fresh plugin.
  auto tools = [&](const char* text) {
    put("p/tools.json", text);
    return plugins::load_tools(at("p"));
  };
  // Nothing has been written yet: even the folder p is missing, and the result is simply empty.
  EXPECT_TRUE(plugins::load_tools(at("p")).empty());
  // The second entry has no name, so the good ones around it are lost as well. A single object
  // instead of a list, a wrongly typed flag and a null name have the same effect.
  EXPECT_TRUE(tools(R"([{"name":"a"},{"description":"no name"},{"name":"c"}])").empty());
  EXPECT_TRUE(tools(R"({"name":"a"})").empty());
  EXPECT_TRUE(tools(R"([{"name":"a","sensitive":"yes"}])").empty());
  EXPECT_TRUE(tools(R"([{"name":null}])").empty());
  // Covers three forms at once: defaults with an unknown key, all fields given, and an entry by
  // position. Parameters left out stay null and don't become an empty object; given ones keep
  // their key order, with b before a.
  auto t = tools(R"([{"name":"a","extra":{"k":1}},{"name":"b","parameters":{"type":"object","b":1,"a":2},"sensitive":true},["c","d"]])");
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].description, "");
  EXPECT_TRUE(t[0].parameters.is_null());
  EXPECT_FALSE(t[0].sensitive);
  EXPECT_EQ(t[1].parameters.dump(), R"({"type":"object","b":1,"a":2})");
  EXPECT_TRUE(t[1].sensitive);
  EXPECT_EQ(t[2].name, "c");
  EXPECT_EQ(t[2].description, "d");

  auto nodes = [&](const char* text) {
    put("p/nodes.json", text);
    return plugins::load_nodes(at("p"));
  };
  // outputs is a second spelling of routes. fields and defaults take any JSON, even a bare false.
  // An empty routes list is fine, but the key itself is required, as the later cases show.
  auto n = nodes(R"([{"kind":"k","outputs":["ok","err"],"fields":[1,"x"],"defaults":false},{"kind":"j","routes":[]}])");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].routes, (std::vector<std::string>{"ok", "err"}));
  EXPECT_EQ(n[0].fields.dump(), R"([1,"x"])");
  EXPECT_EQ(n[0].defaults.dump(), "false");
  EXPECT_TRUE(n[1].routes.empty());
  // Both spellings together count as the same field given twice, even with equal lists.
  EXPECT_TRUE(nodes(R"([{"kind":"k","routes":["a"],"outputs":["a"]}])").empty());
  EXPECT_TRUE(nodes(R"([{"kind":"k"}])").empty());
  EXPECT_TRUE(nodes(R"([{"kind":"k","routes":[1]}])").empty());
  EXPECT_TRUE(nodes(R"([["k","t"]])").empty());  // positional: the required routes are missing
  // routes is the seventh position, so the optional fields before it have to be filled, here with
  // null.
  EXPECT_EQ(nodes(R"([["k","t","c","i",null,null,["out"]]])").size(), 1u);
}

TEST_F(PluginFiles, ConnectorFoldersCapabilitiesAndVersions) {
  put("p/connectors/plain.txt", "x");
  fs::create_directories(at("p/connectors/empty"));
  put("p/connectors/chat/connector.toml",
      "name = \"chat\"\nversion = \"1.2.0\"\n[capabilities]\ninputs = []\noutputs = []\ninterfaces = []\n");
  auto list = plugins::load_connectors(at("p"));
  // Of the three entries, the plain file and the folder without a connector.toml are passed over.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "chat");
  EXPECT_EQ(list[0].dir, at("p/connectors/chat"));
  EXPECT_TRUE(plugins::connector_capabilities(list[0]).has_value());
  // list[0] was loaded before this rewrite, yet the calls below follow the new text, so
  // capabilities are read from the file at each call. The inline table counts the same as the
  // section.
  put("p/connectors/chat/connector.toml", "name = \"chat\"\ncapabilities = { inputs = [], outputs = [], interfaces = [] }\n");
  EXPECT_TRUE(plugins::connector_capabilities(list[0]).has_value());
  put("p/connectors/chat/connector.toml", "name = \"chat\"\n");
  EXPECT_FALSE(plugins::connector_capabilities(list[0]).has_value());

  // A missing version gives "", while a version that isn't a string, a broken file and a missing
  // file give nullopt, so callers can tell them apart. A wrong type in name doesn't matter here.
  struct Case {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {{"version = \"1.2.0\"\nname = 3\n", "1.2.0"},
               {"version = 2\n", std::nullopt},
               {"name = \"x\"\n", ""},
               {"version = [\n", std::nullopt}};
  for (const auto& c : cases) {
    put("v.toml", c.text);
    EXPECT_EQ(plugins::read_connector_version(at("v.toml")), c.version) << c.text;
  }
  EXPECT_EQ(plugins::read_connector_version(at("none.toml")), std::nullopt);
}

TEST_F(PluginFiles, ContentComponentsCountsMarkdownHooksAndServers) {
  // An existing but empty folder reports zeros for all five kinds.
  fs::create_directories(at("p"));
  EXPECT_EQ(plugins::content_components(at("p")).dump(), R"({"skills":0,"commands":0,"agents":0,"hooks":0,"mcp":0})");
  put("p/skills/one/SKILL.md");
  put("p/skills/two.md");
  put("p/skills/three/a.md");
  put("p/skills/three/b.txt");
  put("p/skills/four.MD");
  put("p/SKILL.md");
  put("p/commands/review.md");
  put("p/commands/review/x.md");  // the folder beside review.md counts once more
  put("p/agents/notes.txt");
  // The folder alone is enough for hooks to count as 1; it holds no file.
  fs::create_directories(at("p/hooks"));
  put("p/.mcp.json", "{}");
  // agents stays 0 because notes.txt is not Markdown.
  EXPECT_EQ(plugins::content_components(at("p")).dump(), R"({"skills":4,"commands":2,"agents":0,"hooks":1,"mcp":1})");
}

TEST_F(PluginFiles, BundledFoldersComeOnceAndSkipAFileInTheVariable) {
  fs::create_directories(at("w/addons"));
  fs::create_directories(at("w/sub"));
  fs::create_directories(at("addons"));
  fs::create_symlink("../addons", at("w/sub/addons"));  // the same folder as ../addons
  put("not-a-folder");
  // The working folder and the environment belong to the whole process. Both are put back before
  // the first assertion, so a failing one can't leave them changed for later tests.
  const fs::path old = fs::current_path();
  fs::current_path(at("w/sub"));
  ::setenv("TOLVANE_PLUGINS_DIR", at("not-a-folder").c_str(), 1);
  // The variable names a file, so it adds nothing. addons is reached from w/sub, from w and from
  // the folder above; the first two are one folder through the link, which leaves two results.
  auto dirs = plugins::bundled_plugin_dirs();
  ::setenv("TOLVANE_PLUGINS_DIR", at("addons").c_str(), 1);
  auto with_env = plugins::bundled_plugin_dirs();
  ::unsetenv("TOLVANE_PLUGINS_DIR");
  fs::current_path(old);
  // Found folders come back with links resolved, so the expected paths are resolved as well.
  const fs::path w = fs::canonical(at("w/addons")), top = fs::canonical(at("addons"));
  EXPECT_EQ(dirs, (std::vector<fs::path>{w, top}));
  ASSERT_FALSE(with_env.empty());
  EXPECT_EQ(with_env.front(), at("addons"));  // the variable's path as given, first
}

TEST(PluginRules, VersionAliasAndNameTables) {
  // Parts compare as numbers, so 1.10 beats 1.9. When one version is the start of the other, the
  // longer wins: 1.2.0 beats 1.2, and 1 beats an empty text. "v2", "1. 2" and a number of twenty
  // nines, too large for 64 bits, are not greater than 1, while "+3" counts as 3.
  struct V {
    const char* a;
    const char* b;
    bool gt;
  } versions[] = {{"1.10", "1.9", true},     {"1.2.0", "1.2", true},  {"1.2", "1.2.0", false},
                  {"1.0.0-beta", "1.0", false}, {"v2", "1", false},   {"+3", "2", true},
                  {"1.2.3", "1.2.3", false}, {"1.10.0", "1.2.0", true}, {"1.2.0", "1.10.0", false},
                  {"99999999999999999999", "1", false}, {"1. 2", "1", false}, {"1", "", true}};
  for (const auto& v : versions) EXPECT_EQ(plugins::version_gt(v.a, v.b), v.gt) << v.a << " > " << v.b;

  // Blanks around the alias and slashes at its end go, and a leading slash is added if there is
  // none. Slashes alone shrink to "/", but a double slash at the front stays. Case is kept.
  struct A {
    const char* in;
    const char* out;
  } aliases[] = {{"", ""}, {"   ", ""}, {"crm", "/crm"}, {" /crm/ ", "/crm"}, {"///", "/"}, {"//crm", "//crm"},
                 {"CRM", "/CRM"}};
  for (const auto& a : aliases) EXPECT_EQ(plugins::normalize_alias(a.in), a.out) << a.in;
  // Conflicts are judged on the normalised forms: both sides become /crm. Two empty aliases don't
  // clash, since they claim no path, and differing case makes them distinct.
  EXPECT_TRUE(plugins::aliases_conflict("crm", "/crm//"));
  EXPECT_FALSE(plugins::aliases_conflict("", ""));
  EXPECT_TRUE(plugins::aliases_conflict("/", "///"));
  EXPECT_FALSE(plugins::aliases_conflict("CRM", "crm"));

  EXPECT_TRUE(plugins::is_safe_name("my-plugin_2"));
  // 63 characters is the longest name accepted; 64 is refused below.
  EXPECT_TRUE(plugins::is_safe_name(std::string(63, 'a')));
  for (std::string bad : {std::string(), std::string("a.b"), std::string("a b"), std::string("caf\xc3\xa9"),
                          std::string(64, 'a'), std::string("../x")})
    EXPECT_FALSE(plugins::is_safe_name(bad)) << bad;
}

TEST_F(PluginFiles, CopyLeavesOutDependencyFoldersAndOverwrites) {
  put("src/a.txt", "new");
  put("src/env", "file named env");
  put("src/sub/node_modules/x.js", "x");
  put("src/sub/keep.js", "k");
  put("src/.git/HEAD", "ref");
  put("src/setup.log", "log");
  ::chmod(at("src/a.txt").c_str(), 0750);
  // The target already holds files, so the test can tell overwriting and merging from replacing
  // the whole folder.
  put("dst/a.txt", "old");
  put("dst/only-here.txt", "stays");
  ASSERT_TRUE(plugins::copy_recursive(at("src"), at("dst")).ok());
  EXPECT_EQ(read_file(at("dst/a.txt")), "new");
  // The mode is copied along with the content, even onto a file that existed before.
  EXPECT_EQ(fs::status(at("dst/a.txt")).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  EXPECT_EQ(read_file(at("dst/.git/HEAD")), "ref");
  EXPECT_EQ(read_file(at("dst/sub/keep.js")), "k");
  EXPECT_TRUE(fs::exists(at("dst/only-here.txt")));
  // Skipping goes by name: env is left out although it is a plain file here, and node_modules
  // although it lies a level down. .git is copied.
  EXPECT_FALSE(fs::exists(at("dst/env")));
  EXPECT_FALSE(fs::exists(at("dst/setup.log")));
  EXPECT_FALSE(fs::exists(at("dst/sub/node_modules")));
  EXPECT_FALSE(plugins::copy_recursive(at("nowhere"), at("dst")).ok());
  // The target's parent folder doesn't exist yet, so the copy has to create both levels.
  ASSERT_TRUE(plugins::copy_plugin_dir(at("src"), at("fresh/deep")).ok());
  EXPECT_EQ(read_file(at("fresh/deep/a.txt")), "new");
}

TEST_F(PluginFiles, ExtractArchiveByNameWithTheRealTools) {
  put("content/p/.claude-plugin/plugin.json", R"({"name":"p"})");
  put("content/p/bin/tool", "#!/bin/sh\n");
  // Packed from inside content, so the entries start with p/. The upper-case suffixes check that
  // the format is recognised whatever the case.
  run({"zip", "-qr", at("P.ZIP").string(), "p"}, at("content"));
  run({"tar", "-czf", at("P.TGZ").string(), "p"}, at("content"));
  run({"tar", "-czf", at("p.tar.gz").string(), "p"}, at("content"));
  for (const char* name : {"P.ZIP", "P.TGZ", "p.tar.gz"}) {
    const fs::path out = at(std::string("out-") + name);
    fs::create_directories(out);
    auto st = plugins::extract_archive(at(name), out);
    ASSERT_TRUE(st.ok()) << name << ": " << st.error().message;
    EXPECT_EQ(read_file(out / "p/.claude-plugin/plugin.json"), R"({"name":"p"})") << name;
  }
  for (const char* name : {"p.tar", "p.gz", "plugin"}) {
    put(name, "x");
    // These names are turned down with a fixed message about the format. The existing output
    // folder is reused, since nothing should be written.
    auto st = plugins::extract_archive(at(name), at("out-P.ZIP"));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, "archive must be a .zip or .tar.gz") << name;
  }
  put("broken.zip", "PK\x03\x04 this is not a zip archive");
  auto st = plugins::extract_archive(at("broken.zip"), at("out-P.ZIP"));
  ASSERT_FALSE(st.ok());
  // With an accepted suffix the failure comes from the content. Only the prefix is compared; the
  // detail after it is left open.
  EXPECT_EQ(st.error().message.rfind("extract failed: ", 0), 0u) << st.error().message;
  put("broken.tgz", "not gzip");
  st = plugins::extract_archive(at("broken.tgz"), at("out-P.ZIP"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message.rfind("extract failed: ", 0), 0u) << st.error().message;
}

TEST_F(PluginFiles, ArchivesReachingOutsideTheFolderAreRefusedBeforeUnpacking) {
  // bad is the entry that the error has to name. Many rows put a harmless ok.txt first, so an
  // unpacker that stops only on reaching the bad entry would already have left a file behind.
  struct Case {
    const char* file;
    std::vector<std::array<std::string, 3>> members;
    const char* bad;
  } cases[] = {
      {"up.tgz", {{"ok.txt", "f", "x"}, {"../evil", "f", "x"}}, "../evil"},
      {"inner.tgz", {{"a/../b", "f", "x"}}, "a/../b"},
      {"abs.tgz", {{"ok.txt", "f", "x"}, {"/tmp/x", "f", "x"}}, "/tmp/x"},
      {"etc.tgz", {{"ok.txt", "f", "x"}, {"etc", "l", "/etc"}}, "etc"},
      {"hard.tgz", {{"ok.txt", "f", "x"}, {"pw", "h", "../../pw"}}, "pw"},
      // A link to a folder above its own, then a link through it that climbs out.
      {"chain.tgz", {{"a/s", "l", ".."}, {"a/s/l", "l", "../escape"}}, "a/s/l"},
      {"through.tgz", {{"out", "l", "."}, {"out/w", "l", "../w"}}, "out/w"},
      {"up.zip", {{"ok.txt", "f", "x"}, {"../evil", "f", "x"}}, "../evil"},
      {"etc.zip", {{"ok.txt", "f", "x"}, {"etc", "l", "/etc"}}, "etc"},
      // unzip takes the link mode of an entry made on another system (here Atari ST) as well.
      {"atari.zip", {{"ok.txt", "f", "x"}, {"etc", "a", "/etc"}}, "etc"},
      {"back.zip", {{"ok.txt", "f", "x"}, {"..\\evil", "f", "x"}}, "..\\evil"},
  };
  // In chain.tgz, a/s points to the target folder itself, so a/s/l really lands at its top and
  // ../escape leads out, although the names alone suggest a/escape, which is inside. through.tgz
  // does the same with a link to ".". The check therefore has to follow links that come earlier in
  // the archive. a/../b is refused even though it would end up inside.
  for (const auto& c : cases) {
    // The target is one level down in a folder of its own, so ../evil would land beside inner,
    // where the count below would notice it.
    const fs::path dest = at(std::string("dest-") + c.file + "/inner");
    fs::create_directories(dest);
    auto st = plugins::extract_archive(crafted(c.file, c.members), dest);
    ASSERT_FALSE(st.ok()) << c.file;
    EXPECT_EQ(st.error().message, std::string("extract failed: unsafe entry ") + c.bad) << c.file;
    EXPECT_TRUE(fs::is_empty(dest)) << c.file;
    // Exactly one entry, inner itself, may be in the parent folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest.parent_path()), fs::directory_iterator()), 1) << c.file;
  }
  // Links that stay inside are unpacked as links.
  for (const char* file : {"fine.tgz", "fine.zip"}) {
    const fs::path dest = at(std::string("dest-") + file);
    fs::create_directories(dest);
    // The link's target contains "..", but from bin it leads to lib/x.js inside the target folder,
    // so it is allowed.
    auto st = plugins::extract_archive(
        crafted(file, {{"lib/x.js", "f", "x"}, {"bin/", "d", ""}, {"bin/x", "l", "../lib/x.js"}}), dest);
    ASSERT_TRUE(st.ok()) << file << ": " << st.error().message;
    // Reading through the link proves that its target was unpacked too; the next check proves that
    // it wasn't replaced by a copy.
    EXPECT_EQ(read_file(dest / "bin/x"), "x") << file;
    EXPECT_TRUE(fs::is_symlink(dest / "bin/x")) << file;
  }
}

}  // namespace
