// Installing from the store and publishing to it, through a real manager against the
// loopback store, with archives written by python3's zipfile.
#include <gtest/gtest.h>

#include <toml++/toml.h>

#include <fstream>

#include "addonstore/install.hpp"
#include "core/process.hpp"
#include "fake_addon_store.hpp"
#include "http_client.hpp"
#include "manager_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeAddonStore;
using testing_support::StoreAnswer;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file. The temporary stream closes at the end of its statement, so the text
// is written out before the next step looks at it.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A zip of the (name, content) pairs in order, written by python3's zipfile; a name ending
// in "/" is a folder entry.
std::string python_zip(const fs::path& work, const Entries& entries) {
  // The entries travel as one JSON argument, so names with backslashes, a leading slash or ".."
  // reach zipfile unchanged.
  core::json::Json list = core::json::Json::array();
  for (const auto& [n, c] : entries) list.push_back(core::json::Json::array({n, c}));
  // Each call overwrites the same made.zip; callers keep the returned bytes, so an earlier archive
  // stays usable.
  const fs::path out = work / "made.zip";
  core::process::Options o;
  o.argv = {"python3", "-c",
            "import sys, json, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
            "for n, c in json.loads(sys.argv[2]):\n"
            "    z.writestr(zipfile.ZipInfo(n), c) if n.endswith('/') else z.writestr(n, c)\n"
            "z.close()\n",
            out.string(), core::json::dump_compact(list)};
  auto r = core::process::run(o);
  // A failed expectation is recorded but does not leave the helper, which still reads whatever
  // file is there.
  EXPECT_TRUE(r.ok() && r->status.success());
  return read(out);
}

// The names of a zip's entries as python3's zipfile lists them.
std::vector<std::string> zip_names(const fs::path& work, const std::string& data) {
  put(work / "check.zip", data);
  core::process::Options o;
  o.argv = {"python3", "-c", "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)",
            (work / "check.zip").string()};
  auto r = core::process::run(o);
  std::vector<std::string> out;
  std::string line;
  for (char c : r.ok() ? r->out : std::string()) {
    // The clear is needed after the move, because a moved-from string has no specified content.
    if (c == '\n') out.push_back(std::move(line)), line.clear();
    else line += c;
  }
  return out;
}

// Each test gets a manager that talks to the loopback store, and its steps run in order against
// one data folder, so later steps build on what earlier ones installed.
class StoreInstall : public ManagerWithFakeTest {
 protected:
  // Must run before the first request. The store is a member and so already exists here, and its
  // address reaches the manager through the environment variable.
  void start() { start_manager(true, {{"TOLVANE_ADDON_STORE_URL", store.base_url()}}); }
  fs::path work() {
    fs::path w = dir() / "work";
    fs::create_directories(w);
    return w;
  }
  // The store describes `name` as `type` ("" answers 404) and serves `archive`.
  void offer(const std::string& path_name, const std::string& type, const std::string& archive) {
    // The route is matched in its escaped form, so callers pass "web%20app" and not "web app".
    if (type.empty()) store.set("GET", "/api/addons/" + path_name, {404, ""});
    else store.set("GET", "/api/addons/" + path_name, {200, R"({"skill":{"type":")" + type + "\"}}"});
    // The download is served even when the description answers 404, which lets a test install an
    // addon the store does not describe.
    store.set("GET", "/api/addons/" + path_name + "/download", {200, archive, "application/zip"});
  }
  // Checks the HTTP status on the way and gives a null value when the body is not JSON, so the
  // caller's field comparisons fail instead of throwing a parse error.
  Json install(const std::string& name, long expect, std::vector<std::string> headers = {}) {
    auto r = send("POST", "/api/addons/" + name + "/install", Json::object(), expect, std::move(headers));
    auto j = core::json::parse(r.body);
    return j ? *j : Json();
  }
  fs::path skills() { return dir() / "config" / "ai" / "skills"; }
  FakeAddonStore store;
};

TEST_F(StoreInstall, SkillInstallReinstallAndRefusals) {
  start();
  // A 404 description installs a skill; its setup starts against the fake provider.
  offer("weather", "", python_zip(work(), {{"SKILL.md", "---\nname: weather\ndescription: d\n---\npip install x\n"},
                                           {"config.values.json", "{\"k\":1}"}}));
  Json a = install("weather", 200);
  EXPECT_EQ(a, Json::parse(R"({"ok":true,"name":"weather","type":"skill","installing":true})"));
  EXPECT_TRUE(fs::exists(skills() / "weather" / "setup.md"));
  // Covers both the description and the download request: installing sends no credentials.
  for (const auto& r : store.requests()) EXPECT_FALSE(r.has_authorization) << r.path;

  // A reinstall drops the environment and keeps the saved values the archive does not bring.
  put(skills() / "weather" / "env" / "bin" / "python", "x");
  // Stands for a value saved since the install, 2 instead of the archive's 1. The second archive
  // has no config.values.json, so 2 must survive the reinstall.
  put(skills() / "weather" / "config.values.json", "{\"k\":2}");
  offer("weather", "skill", python_zip(work(), {{"SKILL.md", "---\nname: weather\n---\n"}}));
  EXPECT_EQ(install("weather", 200)["installing"], true);
  EXPECT_FALSE(fs::exists(skills() / "weather" / "env" / "bin" / "python"));
  EXPECT_EQ(read(skills() / "weather" / "config.values.json"), "{\"k\":2}");

  // A SKILL.md below the top is refused; its files stay.
  offer("deep", "content", python_zip(work(), {{"sub/SKILL.md", "x"}}));
  // The refusal comes after unpacking, which is why the next check still finds the nested file.
  EXPECT_EQ(install("deep", 400)["error"], "archive has no SKILL.md at root");
  EXPECT_TRUE(fs::exists(skills() / "deep" / "sub" / "SKILL.md"));

  // A name with a space is requested as %20 and keeps its space as a folder.
  store.clear_requests();
  offer("web%20app", "", python_zip(work(), {{"SKILL.md", "---\nname: web app\n---\n"}}));
  EXPECT_EQ(install("web%20app", 200)["name"], "web app");
  EXPECT_TRUE(fs::exists(skills() / "web app" / "SKILL.md"));
  // An assertion, since the next line indexes the second request. The description is asked for
  // first and the download second.
  ASSERT_EQ(store.requests().size(), 2u);
  EXPECT_EQ(store.requests()[1].path, "/api/addons/web%20app/download");

  // Names that are not one folder name never reach the store.
  store.clear_requests();
  // The names decode to "a/b", "a\b" and "..", so the check has to work on the decoded name and
  // not on the escaped one.
  for (const char* bad : {"a%2Fb", "a%5Cb", "%2E%2E"}) EXPECT_EQ(install(bad, 400)["ok"], false) << bad;
  EXPECT_TRUE(store.requests().empty());

  // Download failures.
  store.set("GET", "/api/addons/gone/download", {500, "boom"});
  EXPECT_EQ(install("gone", 502)["error"], "store http 500");
  // 200u << 20 is 209,715,200 bytes, well above the limit of 128 MiB, which is 134,217,728.
  store.set("GET", "/api/addons/huge/download", {200, std::string(200u << 20, 'z'), "application/zip"});
  EXPECT_EQ(install("huge", 502)["error"], "download failed: archive larger than 128 MiB");
  // An archive that fails to download leaves no half-made skill folder.
  EXPECT_FALSE(fs::exists(skills() / "huge"));
}

TEST_F(StoreInstall, ToolServerAndPack) {
  start();
  const fs::path mcp = dir() / "config" / "ai" / "mcp";
  // The config lies in a subfolder and is still found, unlike a SKILL.md, which has to be at the
  // top. It is stored under the addon's name, so sub/server.toml becomes files.toml.
  offer("files", "mcp", python_zip(work(), {{"a.txt", "x"}, {"sub/server.toml", "command = \"true\"\n"}}));
  Json a = install("files", 200);
  EXPECT_EQ(a["type"], "mcp");
  // The command "true" exits at once without speaking the protocol, so the install succeeds while
  // the connection does not.
  EXPECT_EQ(a["connected"], false);
  EXPECT_EQ(read(mcp / "files.toml"), "command = \"true\"\n");
  EXPECT_FALSE(fs::exists(dir() / "tmp" / "store-mcp-files"));

  offer("readme", "mcp", python_zip(work(), {{"README.md", "x"}}));
  EXPECT_EQ(install("readme", 400)["error"], "archive contains no .toml MCP config");
  // The unpacking folder goes away after a refusal as well as after a success.
  EXPECT_FALSE(fs::exists(dir() / "tmp" / "store-mcp-readme"));

  // A pack is staged for the wizard.
  offer("kit", "pack", python_zip(work(), {{"pack.json", R"({"format":1,"id":"kit","name":"Kit"})"}}));
  Json p = install("kit", 200);
  EXPECT_EQ(p["needs_wizard"], true);
  EXPECT_EQ(p["manifest"]["id"], "kit");
  // The zip's name is taken from the answer, not assumed. Its unpacked copy lies beside it in a
  // folder with the same stem.
  const fs::path staged = p["archive_path"].get<std::string>();
  EXPECT_EQ(staged.parent_path(), dir() / "tmp" / "packs");
  EXPECT_EQ(staged.extension(), ".zip");
  EXPECT_TRUE(fs::is_regular_file(staged));
  EXPECT_TRUE(fs::exists(staged.parent_path() / staged.stem() / "pack.json"));

  offer("nopack", "pack", python_zip(work(), {{"x.txt", "x"}}));
  Json bad = install("nopack", 400);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("not a valid pack: ")) << bad;
  // The two entries are the zip and the folder staged for "kit"; the refused pack added neither.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "tmp" / "packs"), fs::directory_iterator()), 2);
}

TEST_F(StoreInstall, PluginsAndTheirContent) {
  start();
  // The stream is opened before the install so that the skill.installed event cannot pass unseen.
  auto events = open_events("/api/events");
  // The alias carries slashes on both sides here, while the rival plugin below writes plain
  // "acme". Both count as "/acme", so the conflict shows that aliases are compared in a normalized
  // form.
  const std::string manifest = R"({"name":"acme","version":"1.0.0","tolvane":{"apiAlias":"/acme/"}})";
  offer("acme-store", "plugin",
        python_zip(work(), {{".claude-plugin/plugin.json", manifest},
                            {"skills/deploy/SKILL.md", "---\nname: acme-deploy\n---\nDeploys.\n"},
                            {"skills/deploy/run.py", "print(1)"},
                            {"commands/release.md", "Release it.\n"},
                            {"agents/reviewer.md", "---\nname: r\n---\nReview.\n"},
                            {".mcp.json", R"({"mcpServers":{
                               "my db":{"command":"npx","args":["-y",5,"srv"]},
                               "remote":{"url":"http://127.0.0.1:1/x"},
                               "odd":{"command":"run \"it\"\\now","args":["a\"b"]}}})"}}));
  Json a = install("acme-store", 200);
  // The answer carries the manifest's name "acme" and not the store's "acme-store"; the temporary
  // folder checked below uses the store's name.
  EXPECT_EQ(a, Json::parse(R"({"ok":true,"name":"acme","type":"plugin","installing":false})"));
  EXPECT_TRUE(fs::exists(dir() / "config" / "plugins" / "acme" / ".claude-plugin" / "plugin.json"));
  EXPECT_FALSE(fs::exists(dir() / "tmp" / "store-plugin-acme-store"));
  std::vector<std::string> deploy;
  for (const auto& e : fs::directory_iterator(skills() / "acme-deploy")) deploy.push_back(e.path().filename());
  // Only SKILL.md lands in the skills folder; run.py, its neighbour in the plugin, is not copied
  // there.
  EXPECT_EQ(deploy, (std::vector<std::string>{"SKILL.md"}));
  Json ev = wait_for(*events, "skill.installed");
  EXPECT_EQ(ev.dump(), R"({"skill":"acme-deploy","status":"installed"})");

  const fs::path agents = dir() / "config" / "ai" / "agents";
  // A command without front matter gets one made from the plugin's name and the file's name:
  // "acme" and "release" give acme-release.
  EXPECT_EQ(read(agents / "acme-release.md"),
            "---\nname: acme-release\ndescription: acme commands release\n---\n\nRelease it.\n");
  // An agent that brings its own front matter is copied unchanged. Only the file name gains the
  // plugin's prefix; the name inside stays "r".
  EXPECT_EQ(read(agents / "acme-reviewer.md"), "---\nname: r\n---\nReview.\n");
  const fs::path mcp = dir() / "config" / "ai" / "mcp";
  // The space in "my db" becomes a hyphen in the file name, and the number 5 is dropped from the
  // arguments because it is not a string; the other two keep their order.
  EXPECT_EQ(read(mcp / "acme-my-db.toml"), "command = \"npx\"\nargs = [\"-y\", \"srv\"]\ntype = \"stdio\"\n");
  // A server given by a url instead of a command gets no file.
  EXPECT_FALSE(fs::exists(mcp / "acme-remote.toml"));
  // Quotes and backslashes stay inside their strings: no key can be slipped in.
  auto odd = toml::parse_file((mcp / "acme-odd.toml").string());
  EXPECT_EQ(odd["command"].value<std::string>(), std::optional<std::string>("run \"it\"\\now"));
  EXPECT_EQ(odd["args"][0].value<std::string>(), std::optional<std::string>("a\"b"));
  // Exactly command, args and type. A quote that ended its string early could have added a key or
  // broken the parse.
  EXPECT_EQ(odd.size(), 3u);

  // Another plugin claiming the same alias is refused; the owner itself reinstalls.
  offer("other", "plugin", python_zip(work(), {{"p/.claude-plugin/plugin.json",
                                                R"({"name":"other","tolvane":{"apiAlias":"acme"}})"}}));
  EXPECT_EQ(install("other", 400)["error"],
            "plugin install failed: plugin 'acme' already owns the API alias '/acme' — every addon needs a unique "
            "tolvane.apiAlias in its .claude-plugin/plugin.json");
  // The same alias is accepted here because the plugin that holds it is the one being installed.
  EXPECT_EQ(install("acme-store", 200)["name"], "acme");

  // The two manifests use different folder names, .claude-plugin and .codex-plugin, so both kinds
  // have to count as a plugin for this refusal.
  offer("two", "plugin", python_zip(work(), {{"a/.claude-plugin/plugin.json", R"({"name":"a"})"},
                                             {"b/.codex-plugin/plugin.json", R"({"name":"b"})"}}));
  EXPECT_EQ(install("two", 400)["error"],
            "plugin install failed: source contains multiple plugins — install them one at a time");
  offer("blank", "plugin", python_zip(work(), {{".codex-plugin/plugin.json", R"({"name":"my tool"})"}}));
  EXPECT_EQ(install("blank", 400)["error"], "plugin install failed: unsafe plugin name 'my tool'");
  offer("codex", "plugin", python_zip(work(), {{".codex-plugin/plugin.json", R"({"name":"codex-one"})"},
                                               {"SKILL.md", "---\nname: codex-one\n---\n"},
                                               {".git/HEAD", "x"}, {"node_modules/m.js", "x"}}));
  EXPECT_EQ(install("codex", 200)["name"], "codex-one");
  // A plugin with a SKILL.md at its top is installed as a skill too, under the plugin's name.
  EXPECT_TRUE(fs::exists(skills() / "codex-one" / "SKILL.md"));
  // Version control data, installed packages and the manifest folder are left out of that skill
  // copy.
  for (const char* gone : {".git", "node_modules", ".codex-plugin"})
    EXPECT_FALSE(fs::exists(skills() / "codex-one" / gone)) << gone;
}

// Adds publishing to the install fixture: the manager packs a local addon, uploads it as a
// multipart form and passes on the store's answer.
class StorePublish : public StoreInstall {
 protected:
  Json publish(const Json& body, long expect) {
    auto j = core::json::parse(send("POST", "/api/addons/publish", body, expect).body);
    return j ? *j : Json();
  }
  // The multipart parts of the last upload.
  std::vector<testing_support::StorePart> last_upload() {
    auto reqs = store.requests();
    EXPECT_FALSE(reqs.empty());
    // The expectation above does not return by itself, and back() on an empty list would be
    // undefined.
    if (reqs.empty()) return {};
    EXPECT_TRUE(reqs.back().content_type.starts_with("multipart/form-data; boundary="));
    return reqs.back().parts;
  }
  // What the manager left in its temporary folder.
  size_t tmp_entries() {
    // Reads the test's own environment and falls back to /tmp. Counting by name prefix keeps other
    // programs' files out of the result.
    const char* t = std::getenv("TMPDIR");
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(t ? t : "/tmp"))
      if (e.path().filename().string().starts_with("tolvane-store")) ++n;
    return n;
  }
};

// Runs signed out first, then writes a token and publishes a skill and a tool server, then has the
// store refuse, and last asks for addons that do not exist locally.
TEST_F(StorePublish, SignedOutSkillMcpAndStoreAnswers) {
  start();
  const fs::path weather = skills() / "weather";
  put(weather / "SKILL.md", "---\nname: weather\ndescription: forecasts\nversion: \"1.2\"\n---\n");
  // From here on the tree gains entries that must not be uploaded: the environment, endpoint
  // state, saved values, a file named env in a subfolder, and links.
  put(weather / "env" / "bin" / "python", "x");
  put(weather / "server" / "endpoints" / "x.js", "x");
  put(weather / "server" / "state.json", "{\"session\":\"secret\"}");
  put(weather / "config.values.json", "{\"password\":\"hunter2\"}");
  put(weather / "notes" / "env", "x");
  put(dir() / "outside.txt", "private");
  // One link leads to a file outside the skill and the other back to the skill itself. Following
  // the first would pack foreign content, and following the second would recurse without end.
  fs::create_symlink(dir() / "outside.txt", weather / "leak.txt");
  fs::create_directory_symlink(weather, weather / "loop");

  EXPECT_EQ(publish(Json{{"name", "weather"}}, 401),
            Json::parse(R"({"ok":false,"error":"not_logged_in","login_required":true})"));
  // The missing login is noticed before anything is sent to the store.
  EXPECT_TRUE(store.requests().empty());
  // Written while the manager runs; the next publish uses the token without a restart.
  put(dir() / "config" / "auth.json", R"({"api_token":"tok-1"})");

  // A 201 counts as success just like a 200, and its JSON body comes back nested under "result".
  store.set("POST", "/api/addons/", {201, R"({"id":7})"});
  EXPECT_EQ(publish(Json{{"name", "weather"}}, 200), Json::parse(R"({"ok":true,"result":{"id":7}})"));
  EXPECT_EQ(store.requests().back().authorization, "Bearer tok-1");
  auto parts = last_upload();
  // Four form fields and the file; the fixed indexes below depend on this count.
  ASSERT_EQ(parts.size(), 5u);
  std::vector<std::string> values;
  for (size_t i = 0; i < 4; ++i) values.push_back(parts[i].name + "=" + parts[i].content);
  EXPECT_EQ(values, (std::vector<std::string>{"name=weather", "type=skill", "description=forecasts", "version=1.2"}));
  EXPECT_EQ(parts[4].filename, "weather.zip");
  EXPECT_EQ(parts[4].content_type, "application/zip");
  auto names = zip_names(work(), parts[4].content);
  // The order inside the archive depends on how the folder was listed, so the names are sorted
  // before comparing.
  std::sort(names.begin(), names.end());
  // "notes/" is present without notes/env, so the name env is left out at any depth and also for a
  // plain file. "server/" keeps its endpoints but loses state.json.
  EXPECT_EQ(names, (std::vector<std::string>{"SKILL.md", "notes/", "server/", "server/endpoints/",
                                             "server/endpoints/x.js"}));
  EXPECT_EQ(tmp_entries(), 0u);

  put(dir() / "config" / "ai" / "mcp" / "github.toml", "command = \"gh\"\n");
  store.set("POST", "/api/addons/", {200, "published", "text/plain"});
  // An answer that is not JSON is passed on as a plain string.
  EXPECT_EQ(publish(Json{{"name", "github"}, {"type", "mcp"}}, 200)["result"], "published");
  parts = last_upload();
  ASSERT_EQ(parts.size(), 5u);
  // A tool server has neither a description nor a version here, yet both fields are still sent,
  // empty.
  EXPECT_EQ(parts[2].content + parts[3].content, "");
  EXPECT_EQ(zip_names(work(), parts[4].content), (std::vector<std::string>{"github.toml"}));

  store.set("POST", "/api/addons/", {403, ""});
  // The store's refusal reaches the caller as a 502 with the store's own status in the text, so a
  // 403 from the store is not taken for one from the manager.
  EXPECT_EQ(publish(Json{{"name", "weather"}}, 502)["error"], "store http 403");
  // The temporary archive is removed after a failed upload too.
  EXPECT_EQ(tmp_entries(), 0u);

  store.clear_requests();
  EXPECT_EQ(publish(Json{{"name", "notes"}, {"type", "plugin"}}, 404)["error"],
            "'notes' not found locally as a plugin (expected .claude-plugin/plugin.json)");
  // A name that leads out of the skills folder gets the ordinary not-found answer.
  EXPECT_EQ(publish(Json{{"name", "../weather"}}, 404)["error"],
            "'../weather' not found locally as a skill (expected SKILL.md)");
  EXPECT_TRUE(store.requests().empty());
}

// The unpacker's entry table: what climbs out, uses "\" or names endpoint state is not written.
class ZipBytes : public testing_support::DataDirTest {};

TEST_F(ZipBytes, EntriesThatAreNotWritten) {
  const fs::path dest = dir() / "out";
  fs::create_directories(dest / "skills" / "x" / "server");
  // The file exists beforehand, so the test can tell an entry that was skipped from one that
  // replaced it.
  put(dest / "skills" / "x" / "server" / "state.json", "kept");
  std::string zip = python_zip(dir(), {{"ok.txt", "ok"}, {"../evil.txt", "e"}, {"a\\b.txt", "b"}, {"/abs.txt", "a"},
                                       {"../up/", ""}, {"skills/x/server/state.json", "new"},
                                       {"server/state.json", "new"}, {"docs/", ""}});
  // Skipped entries do not make the extraction fail; the remaining ones are still written.
  ASSERT_TRUE(addonstore::extract_zip_bytes(zip, dest).ok());
  std::vector<std::string> found;
  // The walk starts one level above dest, so an entry that climbed out with "../" would appear in
  // the list.
  for (const auto& e : fs::recursive_directory_iterator(dir()))
    if (e.is_regular_file()) found.push_back(e.path().lexically_relative(dir()).string());
  std::sort(found.begin(), found.end());
  // made.zip is listed because python_zip was given the data folder itself as its work folder.
  EXPECT_EQ(found, (std::vector<std::string>{"made.zip", "out/ok.txt", "out/skills/x/server/state.json"}));
  EXPECT_EQ(read(dest / "skills" / "x" / "server" / "state.json"), "kept");
  EXPECT_TRUE(fs::is_directory(dest / "docs"));
  // Bytes that are no zip at all give an error, unlike an archive whose entries were merely
  // skipped.
  EXPECT_FALSE(addonstore::extract_zip_bytes("not a zip", dest).ok());
}

}  // namespace
