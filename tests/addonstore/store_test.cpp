// The add-on store endpoints through a real manager against the loopback store.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>

#include "fake_addon_store.hpp"
#include "http_client.hpp"
#include "manager_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeAddonStore;
using testing_support::StoreAnswer;

// Starting the manager is left to start(), so a test can write configuration files first and
// choose which store address the manager sees.
class AddonStoreManager : public ManagerWithFakeTest {
 protected:
  void put(const fs::path& p, const std::string& text) {
    // An output stream does not create missing folders, so they are made first. The temporary
    // stream closes at the end of its statement, which leaves the file complete before the next
    // request.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void start(const std::string& store_url) { start_manager(false, {{"TOLVANE_ADDON_STORE_URL", store_url}}); }
  // A body that does not parse comes back as a null value, which then fails the caller's
  // comparisons.
  Json get(const std::string& path, long expect) {
    auto r = send("GET", path, std::nullopt, expect);
    auto j = core::json::parse(r.body);
    return j ? *j : Json();
  }
  // This may be called while the manager is running: ItemRelays signs in after start() and expects
  // the next requests to carry the token.
  void sign_in() { put(dir() / "config" / "auth.json", R"({"api_token":"tok-1"})"); }
  void sign_out() { fs::remove(dir() / "config" / "auth.json"); }
  FakeAddonStore store;
};

TEST_F(AddonStoreManager, ListingPathsItemsAndUpdates) {
  // The installed 1.2.0 is the baseline for the weather update checks further down.
  put(dir() / "config" / "ai" / "skills" / "weather" / "SKILL.md",
      "---\nname: weather\ndescription: forecasts\nversion: 1.2.0\n---\nbody\n");
  put(dir() / "config" / "ai" / "mcp" / "files.toml", "name = \"files\"\nversion = \"0.3.1\"\n");
  // The .disable suffix keeps this server out of installed_mcp, which is later expected to hold
  // just files.
  put(dir() / "config" / "ai" / "mcp" / "off.toml.disable", "version = \"9\"\n");
  put(dir() / "config" / "companies.json",
      R"({"default":{"id":"default","name":"Default","created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z"},
          "acme":{"id":"acme","name":"Acme","created_at":"2025-01-02T00:00:00Z","updated_at":"2025-01-02T00:00:00Z"}})");
  // Skills of a company other than the default live in a folder suffixed with its id, so radar
  // belongs to acme alone.
  put(dir() / "config" / "ai" / "skills-acme" / "radar" / "SKILL.md", "---\nname: radar\nversion: 1.0\n---\n");
  start(store.base_url());

  // The kind chooses the store path; anything else lists everything.
  store.set("GET", "/api/addons", {200, R"({"skills":[]})"});
  for (const char* t : {"skill", "mcp", "plugin", "pack"})
    store.set("GET", std::string("/api/addons/") + (std::string(t) == "skill" ? "skills"
                                                    : std::string(t) == "mcp" ? "mcp"
                                                    : std::string(t) == "plugin" ? "plugins" : "packs"),
              {200, R"({"skills":[]})"});
  sign_in();  // the listing never sends the token
  for (const char* q : {"?type=skill", "?type=mcp", "?type=plugin", "?type=pack", "?type=Skill", "?type=skills", ""})
    get(std::string("/api/addons") + q, 200);
  std::vector<std::string> paths;
  for (const auto& r : store.requests()) {
    paths.push_back(r.path);
    EXPECT_FALSE(r.has_authorization) << r.path;
  }
  // The match on type is exact: Skill and skills both fall back to the plain path. The comparison
  // also proves one store request per listing, in the order asked.
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/addons/skills", "/api/addons/mcp", "/api/addons/plugins",
                                             "/api/addons/packs", "/api/addons", "/api/addons", "/api/addons"}));
  // A repeated type parameter is refused rather than resolved to one of its values.
  send("GET", "/api/addons?type=skill&type=mcp", std::nullopt, 400);

  // `skills` wins over `addons`; elements that do not read are left out.
  store.set("GET", "/api/addons", {200, R"({"addons":[{"name":"x"}],"skills":[
      {"name":"weather","version":"1.10.0"},{"name":"bad","downloads":12.5},{"description":"no name"},
      {"name":"files","type":"mcp","version":"0.4"},{"name":"weather","type":"pack","version":"9"}]})"});
  Json list = get("/api/addons", 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : list.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "skills", "count", "installed", "installed_plugins", "installed_mcp",
                                            "updates", "updates_count"}));
  // Five elements arrive under skills; the fractional downloads and the missing name remove two.
  // The pack also named weather stays, as type and name together tell items apart.
  EXPECT_EQ(list["count"], 3);
  // A sparse store item is filled out to the complete set of keys before it is returned.
  EXPECT_EQ(list["skills"][0].size(), 18u);
  // Membership is enough here, so further skills in the default company would not break the test.
  EXPECT_NE(std::find(list["installed"].begin(), list["installed"].end(), "weather"), list["installed"].end());
  EXPECT_EQ(list["installed_mcp"], Json::parse(R"(["files"])"));
  EXPECT_EQ(list["installed_plugins"], Json::array());
  // Update keys join type and name. Weather has no type and counts as a skill, and 1.10.0 beats
  // 1.2.0 because 10 exceeds 2. The pack at version 9 yields no update, although a skill of that
  // name is installed.
  EXPECT_EQ(list["updates"], Json::parse(R"({
      "skill:weather":{"type":"skill","installed_version":"1.2.0","store_version":"1.10.0"},
      "mcp:files":{"type":"mcp","installed_version":"0.3.1","store_version":"0.4"}})"));
  EXPECT_EQ(list["updates_count"], 2);

  struct Case {
    const char* store_version;
    bool update;
  };
  for (const Case& c : {Case{"1.2", false}, Case{"1.2.0.1", true}, Case{"", false}, Case{"1.2.0", false}}) {
    store.set("GET", "/api/addons",
              {200, std::string(R"({"addons":[{"name":"weather","version":")") + c.store_version + "\"}]}"});
    Json l = get("/api/addons", 200);
    EXPECT_EQ(l["count"], 1);
    EXPECT_EQ(l["updates"].contains("skill:weather"), c.update) << c.store_version;
  }

  // Another company's skills are listed and compared for a request naming it.
  store.set("GET", "/api/addons", {200, R"({"skills":[{"name":"weather","version":"1.3"}]})"});
  // Acme has no weather skill, so the store's 1.3 is no update for it, while the same answer gives
  // the default company one. The MCP servers are shared by both.
  Json acme = core::json::parse(send("GET", "/api/addons", std::nullopt, 200, {"x-company-id: acme"}).body).value();
  EXPECT_EQ(acme["installed"], Json::parse(R"(["radar"])"));
  EXPECT_EQ(acme["updates"], Json::object());
  EXPECT_EQ(acme["installed_mcp"], Json::parse(R"(["files"])"));
  EXPECT_EQ(get("/api/addons", 200)["updates_count"], 1);

  // Valid JSON without readable items is an empty listing with status 200, not a store failure.
  store.set("GET", "/api/addons", {200, "[1,2]"});
  Json bare = get("/api/addons", 200);
  EXPECT_EQ(bare["count"], 0);
  EXPECT_EQ(bare["skills"], Json::array());
}

TEST_F(AddonStoreManager, ListingFailuresAre502) {
  start(store.base_url());
  store.set("GET", "/api/addons", {500, "maintenance\n", "text/plain"});
  // The store's own error text becomes the message, with its trailing newline trimmed. The client
  // sees 502 whatever failing status the store gave.
  EXPECT_EQ(get("/api/addons", 502), Json::parse(R"({"ok":false,"error":"maintenance"})"));
  store.set("GET", "/api/addons", {200, "<html><body>hi</body></html>", "text/html"});
  Json html = get("/api/addons", 502);
  EXPECT_EQ(html["ok"], false);
  // Just the prefix is checked, since the rest depends on the parser's wording.
  EXPECT_TRUE(html["error"].get<std::string>().starts_with("bad store json: ")) << html;
  store.set("GET", "/api/addons", {404, ""});
  // With an empty error body there is no text to pass on, so the message is built from the status.
  EXPECT_EQ(get("/api/addons", 502)["error"], "store http 404");

  // A 20 MiB answer is not read past 16 MiB.
  store.set("GET", "/api/addons", {200, R"({"skills":[],"pad":")" + std::string(20u << 20, 'a') + "\"}"});
  EXPECT_EQ(get("/api/addons", 502)["error"], "store answer larger than 16 MiB");
  store.set("GET", "/api/addons/web%20app", {200, R"({"pad":")" + std::string(20u << 20, 'a') + "\"}"});
  // The item relay has the same size limit as the listing, so it needs its own oversized answer.
  EXPECT_EQ(get("/api/addons/web%20app/detail", 502)["error"], "store answer larger than 16 MiB");
}

TEST_F(AddonStoreManager, UnreachableStoreAndRefusedAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves the port at 0, which asks the kernel for a free one; getsockname then
  // reads back which port was given.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);  // nothing listens there now
  // The manager starts after the socket is closed, so its connections meet a port that had just
  // been free.
  start("http://127.0.0.1:" + std::to_string(port) + "/api/addons");
  for (const char* path : {"/api/addons", "/api/addons/x/detail"}) {
    Json j = get(path, 502);
    EXPECT_EQ(j["ok"], false);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("store unreachable: ")) << j;
  }
}

TEST_F(AddonStoreManager, PlainHttpElsewhereIsRefusedBeforeTheTokenLeaves) {
  sign_in();
  // Plain http is accepted for the loopback store in the other tests, but not for this address.
  start("http://10.255.255.1/api/addons");
  Json j = get("/api/addons/x/detail", 502);
  // Connection failures share the "store unreachable: " prefix, so the longer text is needed to
  // show that the address rule stopped the request.
  EXPECT_TRUE(j["error"].get<std::string>().starts_with("store unreachable: the add-on store address must use https"))
      << j;
}

TEST_F(AddonStoreManager, ItemRelays) {
  start(store.base_url());
  // The fake store is keyed by the percent-encoded path, so these entries match only if the
  // manager keeps or restores the encoding when it relays a name.
  store.set("GET", "/api/addons/web%20app", {200, R"({"name":"web app","comments":[]})"});
  store.set("GET", "/api/addons/%C3%A9t%C3%A9", {200, "OK", "text/plain"});
  store.set("POST", "/api/addons/weather/rate", {200, R"({"saved":true})"});
  store.set("POST", "/api/addons/weather/comment", {204, ""});
  store.set("POST", "/api/addons/weather/report", {403, "  {\"error\":\"forbidden\"}\n", "application/json"});
  store.set("DELETE", "/api/addons/weather/comments/-1", {200, "{}"});

  // Signed out: no Authorization header at all.
  EXPECT_EQ(get("/api/addons/web%20app/detail", 200),
            Json::parse(R"({"ok":true,"result":{"name":"web app","comments":[]}})"));
  // A successful answer that is not JSON is relayed as a string instead of being treated as an
  // error.
  EXPECT_EQ(get("/api/addons/%C3%A9t%C3%A9/detail", 200), Json::parse(R"({"ok":true,"result":"OK"})"));
  EXPECT_EQ(get("/api/addons/missing/detail", 502), Json::parse(R"({"ok":false,"error":"store http 404"})"));

  sign_in();
  auto rate = send("POST", "/api/addons/weather/rate", Json::parse(R"({"stars":0})"), 200);
  EXPECT_EQ(core::json::parse(rate.body).value(), Json::parse(R"({"ok":true,"result":{"saved":true}})"));
  auto comment = send("POST", "/api/addons/weather/comment", Json::parse(R"({"text":"nice","x":1})"), 200);
  // A 204 has no body, and the result is then an empty string rather than null or a missing key.
  EXPECT_EQ(core::json::parse(comment.body).value(), Json::parse(R"({"ok":true,"result":""})"));
  auto report = send("POST", "/api/addons/weather/report", Json::object(), 502);
  // Even a JSON error body is passed on as text, trimmed of surrounding whitespace, so error stays
  // a string.
  EXPECT_EQ(core::json::parse(report.body).value(),
            Json::parse(R"({"ok":false,"error":"{\"error\":\"forbidden\"}"})"));
  // Comment ids are signed whole numbers: -1 goes through, while 12abc below is refused.
  send("DELETE", "/api/addons/weather/comments/-1", std::nullopt, 200);

  // Refused locally, nothing sent.
  send("DELETE", "/api/addons/weather/comments/12abc", std::nullopt, 400);
  send("POST", "/api/addons/weather/rate", Json::parse(R"({"stars":256})"), 422);
  // This call is built by hand to give valid JSON the wrong content type, so the 415 comes from
  // the header and not the body.
  test_client::Call text;
  text.method = "POST";
  text.url = url("/api/addons/weather/rate");
  text.headers = {"Content-Type: text/plain"};
  text.body = R"({"stars":1})";
  text.send_body = true;
  EXPECT_EQ(test_client::request(text).status, 415);

  auto seen = store.requests();
  // Three details, then rate, comment, report and delete. The missing item still reached the store
  // and holds index 2; the three local refusals added nothing.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0].path, "/api/addons/web%20app");
  EXPECT_FALSE(seen[0].has_authorization);
  EXPECT_EQ(seen[3].body, R"({"stars":0})");
  EXPECT_EQ(seen[3].authorization, "Bearer tok-1");
  EXPECT_EQ(seen[3].content_type, "application/json");
  // The unknown x is gone because the manager sends the fields it read, not the caller's bytes.
  // For the same reason the empty report below goes out with both of its fields.
  EXPECT_EQ(seen[4].body, R"({"text":"nice"})");
  EXPECT_EQ(seen[5].body, R"({"reason":"","description":""})");
  EXPECT_EQ(seen[6].method, "DELETE");
  EXPECT_EQ(seen[6].path, "/api/addons/weather/comments/-1");
  // A delete carries the token but neither a body nor a content type.
  EXPECT_EQ(seen[6].body, "");
  EXPECT_EQ(seen[6].content_type, "");
  EXPECT_EQ(seen[6].authorization, "Bearer tok-1");
}

}  // namespace
