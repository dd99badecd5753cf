// Network-level web-app channels over in-memory skills and application records, with the real
// endpoint host running the scripts of a skill folder in the data directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_state/app_state.hpp"
#include "connectors/manager.hpp"
#include "connectors/runtime/network_skill.hpp"
#include "skills/embedded/state.hpp"
#include "skills/embedded/ws.hpp"
#include "stores/companies.hpp"
#include "test_support.hpp"

namespace {

using connectors::Channel;
using core::json::Json;
using secretary::webapp::WebApp;
using skills::types::Skill;
namespace ns = connectors::network_skill;

// Polls a condition that a session's background work will make true. It tries every 10 ms, so with
// a time scale of 1 it gives up after about 10 seconds and returns false; the condition may run
// many times.
template <class F>
bool eventually(F&& f) {
  for (int i = 0; i < 1000 * testing_support::kTimeScale; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The skills and the application records of each company, as the tests put them in.
class Neighbours final : public ns::Neighbours {
 public:
  // Keys are company and name joined by a slash, as in "default/webapp-bale". The caller gets a
  // copy, so a later change to the map shows up only at the next lookup.
  std::optional<Skill> skill(const std::string& company, const std::string& name) override {
    auto it = skills.find(company + "/" + name);
    if (it == skills.end()) return std::nullopt;
    return it->second;
  }
  std::optional<WebApp> webapp_for(const std::string& company, const std::string& app) override {
    auto it = apps.find(company + "/" + app);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }
  // A channel without a company passes an empty string to the normalizer, and the tests rely on
  // that giving "default", since bale_channel() sets no company. A missing webapp gives an empty
  // application id.
  std::pair<std::string, std::string> channel_owner(const Channel& ch) override {
    std::string company = companies::normalize_company_id(core::json::get_string(ch.config, "company").value_or(""));
    return {company, core::json::get_string(ch.config, "webapp").value_or("")};
  }
  // Only the record's own manager_peer is translated. For any other recipient the empty result
  // leaves the address as the caller gave it, which is why "u1" reaches the script unchanged.
  std::optional<std::string> resolve_send_recipient(const WebApp& app, const std::string& to) override {
    if (to == app.manager_peer) return std::string("@boss");
    return std::nullopt;
  }
  std::map<std::string, Skill> skills;
  std::map<std::string, WebApp> apps;
};

// One interface for each kind of binding: search and attach name a server endpoint, lookup
// describes an HTTP request, and browse has only a page script and so no network binding. The
// order is not alphabetical, which lets the capabilities test prove the sorting.
constexpr const char* kAdapter = R"({
  "network": {"transport": "socket"},
  "interfaces": {
    "search": {"title": "", "server": "echo", "args": [{"name": "q", "description": "What", "required": true}]},
    "attach": {"title": "Attach", "server": "send_file"},
    "lookup": {"title": "Look up", "api": {"method": "GET", "url_template": "https://x.test/{q}"}},
    "browse": {"title": "Only a page", "adapter": "browse.js"}
  }
})";

class NetworkSkillTest : public testing_support::DataDirTest {
 protected:
  // The doubles must be registered as a service before any network_skill call, because those calls
  // look up skills and records through it.
  void SetUp() override {
    DataDirTest::SetUp();
    app = app_state::AppState::new_in_dir(dir());
    channels = connectors::manager::of(app->services);
    ASSERT_TRUE(app->services
                    .add(app_state::Service::of<ns::Neighbours>(std::string(ns::kNeighboursService), doubles))
                    .ok());
    skill.name = "webapp-bale";
    skill.dir = dir() / "config" / "ai" / "skills" / "webapp-bale";
    skill.adapter = skills::adapter::WebAdapter::read(kAdapter).value();
    // Echoes both its arguments and the session object, so tests can see exactly what a script is
    // handed.
    script("echo", "return {ok: true, args: args, ctx: session};");
    script("send_message", "return {ok: true, result: 'to ' + args.to, args: args};");
    script("send_file", "return {ok: true, name: args.file_name || null, b64: args.file_b64};");
    // Never connects: it counts its runs in the channel's saved state and reports "down". A
    // session therefore settles in "reconnecting (down)", and the counter n tells how often a
    // connection was tried.
    script("connect", "const n = (tv.state.get('n') || 0) + 1; tv.state.set('n', n); return {error: 'down'};");
    // Stores a copy. A test that wants the lookup to see a changed skill must change the entry in
    // doubles, not the fixture's own member.
    doubles->skills["default/webapp-bale"] = skill;
    record.id = "bale";
    record.title = "Bale";
    record.url = "https://web.bale.ai";
    record.manager_peer = "+989121234567";
    record.self_peer = "me";
    record.manager_name = "Boss";
    // The first input repeats an id that network channels have built in, to show that the built-in
    // title wins over "dup"; the second is a new id and is added.
    record.inputs = {{"message.received", "dup", "", ""}, {"message.received.group", "Group", "In groups", ""}};
    doubles->apps["default/bale"] = record;
    // No test moves this clock forward, so a wait measured by it does not run out and the number
    // of connection attempts stays predictable.
    clock = std::make_shared<core::ManualClock>();
    skills::embedded::set_ws_clock(clock);
  }
  // Ends the session of the usual channel while its clock and data directory still exist. A test
  // that starts sessions under other ids has to remove those itself.
  void TearDown() override {
    ns::remove_channel(*app, "secretary-bale");
    skills::embedded::set_ws_clock(nullptr);
    DataDirTest::TearDown();
  }
  // Endpoints are found by file name in the skill's server/endpoints folder, so writing a name
  // again replaces that endpoint for the calls that follow.
  void script(const std::string& name, const std::string& body) {
    testing_support::write_file(skill.dir / "server" / "endpoints" / (name + ".js"), body);
  }
  // Returns a copy taken inside the store's access callback; changes to it reach the store only
  // through put().
  std::optional<Channel> stored(const std::string& id) {
    return channels->with_store([&](const connectors::store::ChannelStore& s) { return s.get(id); });
  }
  void put(const Channel& ch) {
    channels->with_store([&](connectors::store::ChannelStore& s) { s.put(ch); });
  }
  Channel bale_channel(const std::string& id = "secretary-bale") {
    return Channel::discovered(id, "webapp-network", "Bale", {{"webapp", "bale"}});
  }

  std::shared_ptr<Neighbours> doubles = std::make_shared<Neighbours>();
  std::shared_ptr<app_state::AppState> app;
  std::shared_ptr<connectors::manager::ConnectorManager> channels;
  std::shared_ptr<core::ManualClock> clock;
  Skill skill;
  WebApp record;
};

TEST_F(NetworkSkillTest, CapabilitiesListTheNetworkBoundInterfacesInNameOrder) {
  auto caps = ns::capabilities_for(record, skill);
  // The interfaces come out as attach, lookup, search, and browse is missing for lack of a network
  // binding. Empty titles fall back to the name, as for search and its argument q, whose type
  // defaults to string. An output's title is the interface name, so it reads "attach" and not
  // "Attach".
  EXPECT_EQ(core::json::dump_compact(caps.to_json()),
            R"({"inputs":[{"id":"message.received","title":"Message received","description":"An inbound message arrived on this app (realtime socket).","interface":null},)"
            R"({"id":"message.received.group","title":"Group","description":"In groups","interface":null}],)"
            R"("interfaces":[{"name":"attach","title":"Attach","description":"","args":[]},)"
            R"({"name":"lookup","title":"Look up","description":"","args":[]},)"
            R"({"name":"search","title":"search","description":"","args":[{"name":"q","title":"q","type":"string","description":"What","required":true}]}],)"
            R"("outputs":[{"id":"action.attach","title":"attach","description":"","interface":"attach"},)"
            R"({"id":"action.lookup","title":"lookup","description":"","interface":"lookup"},)"
            R"({"id":"action.search","title":"search","description":"","interface":"search"}]})");
  Skill bare = skill;
  bare.adapter.reset();
  EXPECT_TRUE(ns::capabilities_for(record, bare).interfaces.empty());
  EXPECT_EQ(ns::endpoint_for(skill, "search"), std::optional<std::string>("echo"));
  // An interface described by an HTTP request has no script of its own and maps to the shared
  // "request" endpoint.
  EXPECT_EQ(ns::endpoint_for(skill, "lookup"), std::optional<std::string>("request"));
  EXPECT_EQ(ns::endpoint_for(skill, "browse"), std::nullopt);
  // Interface names match by exact letter case.
  EXPECT_EQ(ns::endpoint_for(skill, "Search"), std::nullopt);
  EXPECT_EQ(ns::endpoint_for(bare, "search"), std::nullopt);
}

TEST_F(NetworkSkillTest, CreateChannelMakesOrUpdatesTheApplicationsChannel) {
  // A blank company means the default one, as the stored config below shows.
  ns::create_channel(*app, " ", record, skill);
  auto ch = stored("secretary-bale");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->connector, "webapp-network");
  EXPECT_EQ(ch->workspace, "builtin-secretary");
  EXPECT_EQ(core::json::dump_compact(ch->config), R"({"webapp":"bale","company":"default","home_url":"https://web.bale.ai"})");
  EXPECT_EQ(ch->routing.mode, "staff");
  EXPECT_EQ(ch->routing.default_staff, "secretary");
  EXPECT_EQ(ch->capabilities, ns::capabilities_for(record, skill));

  // Changes a bit of everything before the second create_channel, to separate what an update
  // overwrites from what it leaves to the user.
  ch->enabled = false;
  ch->config["token"] = "old";
  ch->routing.default_staff = "anna";
  ch->ignore_peer_with_aliases("spam", "", {});
  ch->connector = "secretary-webapp";
  put(*ch);
  record.title = "Bale Web";
  ns::create_channel(*app, "default", record, skill);
  auto again = stored("secretary-bale");
  // The update enables the channel again, takes title and connector from the application and
  // rebuilds the config, which drops the extra token. The routing choice and the ignore list
  // survive.
  EXPECT_TRUE(again->enabled);
  EXPECT_EQ(again->title, "Bale Web");
  EXPECT_EQ(again->connector, "webapp-network");
  EXPECT_EQ(core::json::dump_compact(again->config), R"({"webapp":"bale","company":"default","home_url":"https://web.bale.ai"})");
  EXPECT_EQ(again->routing.default_staff, "anna");
  EXPECT_EQ(again->ignore.size(), 1u);

  // An application with a channel id of its own keeps it.
  record.channel_id = "my-bale";
  ns::create_channel(*app, "default", record, skill);
  EXPECT_TRUE(stored("my-bale"));
  // Creating channels started no session here, so the status is offline; the channel id reported
  // is the record's own one.
  EXPECT_EQ(ns::app_status_json(*app, "default", record).dump(),
            R"({"network":true,"session":"offline","channel_id":"my-bale","manager_peer":"+989121234567"})");
}

// Stores one channel for each way start-up can treat it: migrated and refreshed, disabled, without
// a usable binding, already up to date, and with its application record missing.
TEST_F(NetworkSkillTest, StartAllMigratesRefreshesAndStartsSessions) {
  Channel wa = bale_channel();
  wa.connector = "secretary-webapp";
  put(wa);
  Channel off = bale_channel("off");
  off.connector = "secretary-webapp";
  off.enabled = false;
  put(off);
  // The webapp value is a number, which does not count as a binding, so this channel is left as it
  // is.
  put(Channel::discovered("numeric", "secretary-webapp", "", {{"webapp", 5}}));
  Channel same = bale_channel("same");
  // Connector and capabilities already match, so this channel must add no line to the log checked
  // below.
  same.capabilities = ns::capabilities_for(record, skill);
  put(same);
  // The skill exists but no application record does. That is enough to migrate the channel, but
  // not to refresh its capabilities or start a session.
  doubles->skills["default/webapp-gone"] = skill;
  put(Channel::discovered("gone", "secretary-webapp", "", {{"webapp", "gone"}}));

  testing::internal::CaptureStderr();
  ns::start_all(app);
  // The sessions' own lines ("… session dropped: …") may come in between.
  std::string err;
  std::istringstream lines(testing::internal::GetCapturedStderr());
  for (std::string line; std::getline(lines, line);)
    if (line.find(" at boot") != std::string::npos) err += line + "\n";
  // The lines follow the order of channel ids, and for one channel the migration comes before the
  // refresh.
  EXPECT_EQ(err,
            "[network-skill] 'gone' migrated to the webapp-network runtime at boot\n"
            "[network-skill] 'secretary-bale' migrated to the webapp-network runtime at boot\n"
            "[network-skill] 'secretary-bale' capabilities refreshed from the app record at boot\n");
  EXPECT_EQ(stored("secretary-bale")->connector, "webapp-network");
  EXPECT_EQ(stored("secretary-bale")->capabilities, ns::capabilities_for(record, skill));
  EXPECT_EQ(stored("off")->connector, "secretary-webapp");
  EXPECT_EQ(stored("numeric")->connector, "secretary-webapp");
  // The channel whose record is gone got no session (no binding), the others one each.
  EXPECT_EQ(ns::session_state("gone"), "offline");
  // The session connects in the background, so its state has to be waited for.
  EXPECT_TRUE(eventually([&] { return ns::session_state("secretary-bale") == "reconnecting (down)"; }));
  // TearDown removes only the usual channel, so this second session is ended here.
  ns::remove_channel(*app, "same");
  EXPECT_EQ(ns::session_state("same"), "offline");
  EXPECT_FALSE(stored("same"));
}

TEST_F(NetworkSkillTest, EnsureSessionStartsOneSessionPerChannel) {
  Channel ch = bale_channel();
  put(ch);
  ns::ensure_session(app, ch);
  ASSERT_TRUE(eventually([&] { return ns::session_state(ch.id) == "reconnecting (down)"; }));
  // A session for this id already runs, so the second call must leave it alone. The counter below
  // proves it: connect ran once, where a second session would have raised n to 2.
  ns::ensure_session(app, ch);
  EXPECT_EQ(ns::session_state(ch.id), "reconnecting (down)");
  EXPECT_EQ(skills::embedded::skill_state_load(skill)["ch:secretary-bale"]["n"], 1);
  // A transport other than exactly "socket" never gets a session.
  doubles->skills["default/webapp-bale"].adapter->network->transport = "Socket";
  Channel other = bale_channel("other");
  ns::ensure_session(app, other);
  EXPECT_EQ(ns::session_state("other"), "offline");
  ns::remove_channel(*app, ch.id);
  EXPECT_EQ(ns::session_state(ch.id), "offline");
  // Removing what is not there still writes the store file.
  std::filesystem::remove(dir() / "data" / "channels.json");
  ns::remove_channel(*app, "never");
  EXPECT_TRUE(std::filesystem::exists(dir() / "data" / "channels.json"));
}

TEST_F(NetworkSkillTest, EndpointRepliesBecomeResultsOrFailures) {
  Channel ch = bale_channel();
  struct Case {
    std::string body, want;
  };
  // Success needs the boolean true, so the text 'true' fails, while a true ok wins even with an
  // error beside it. An error that is text is passed on, even when empty; a number there, or a
  // reply that is no object, gives the general message.
  const std::vector<Case> cases = {
      {"return {ok: 'true'};", "ERR endpoint failed"},
      {"return {ok: true, error: 'kept'};", R"({"ok":true,"error":"kept"})"},
      {"return {ok: false, error: ''};", "ERR "},
      {"return {ok: false, error: 3};", "ERR endpoint failed"},
      {"return [1];", "ERR endpoint failed"},
  };
  for (const auto& c : cases) {
    script("rule", c.body);
    // The same endpoint name is used for every case, so each round relies on the script just
    // written being the one that runs.
    auto r = ns::run_endpoint(*app, ch, "rule", Json::object());
    EXPECT_EQ(r ? core::json::dump_compact(*r) : "ERR " + r.error().message, c.want) << c.body;
  }
  auto unbound = ns::run_endpoint(*app, Channel::discovered("x", "webapp-network", "", Json::object()), "rule", {});
  EXPECT_EQ(unbound.error().message, "channel 'x' has no webapp binding");
  // The record exists but no "default/webapp-lost" skill does, which gets past the record lookup
  // and stops at the skill.
  doubles->apps["default/lost"] = record;
  doubles->apps["default/lost"].id = "lost";
  auto skill_less = ns::run_endpoint(*app, Channel::discovered("y", "webapp-network", "", {{"webapp", "lost"}}), "rule", {});
  EXPECT_EQ(skill_less.error().message, "webapp 'lost' has no network-level skill installed");

  // By company and application: blanks are the default company; a missing record comes first.
  auto by_app = ns::call_app_endpoint(*app, "  ", "bale", "echo", {{"a", 1}});
  ASSERT_TRUE(by_app) << by_app.error().message;
  // The script's session object holds just the application's identity and its manager, with no
  // channel or company in it.
  EXPECT_EQ(core::json::dump_compact((*by_app)["ctx"]),
            R"({"app":{"id":"bale","self_peer":"me","manager_peer":"+989121234567","manager_name":"Boss"}})");
  EXPECT_EQ(ns::call_app_endpoint(*app, "default", "zz", "echo", {}).error().message, "webapp 'zz' not found");
}

TEST_F(NetworkSkillTest, SendAndInterfaceCallsRunTheirEndpoints) {
  Channel ch = bale_channel();
  auto sent = ns::send(*app, ch, "+989121234567", "hi", "  77 ", "");
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, "to @boss");  // the manager's own chat handle
  script("send_message", "return {ok: true, result: {n: 1}, args: args};");
  // The script's result is an object here, and only a text result is handed back as such, so the
  // caller gets the plain word "sent".
  EXPECT_EQ(*ns::send(*app, ch, "u1", "hi", "   ", "1700"), "sent");

  script("send_message", "return {ok: true, result: JSON.stringify(args)};");
  // The reply id and date are trimmed before the script sees them.
  EXPECT_EQ(*ns::send(*app, ch, "u1", "hi", " 77 ", " 1700 "), R"({"to":"u1","text":"hi","reply_to":"77","reply_date":"1700"})");
  // A reply date without a reply id means nothing, so both are left out of the arguments.
  EXPECT_EQ(*ns::send(*app, ch, "u1", "hi", "", "1700"), R"({"to":"u1","text":"hi"})");

  auto found = ns::call_interface(*app, ch, "search", {{"q", "x"}});
  ASSERT_TRUE(found) << found.error().message;
  // The ok flag is taken off a successful reply; what remains is returned as JSON text.
  EXPECT_TRUE(found->starts_with(R"({"args":{"q":"x"},"ctx":)")) << *found;
  EXPECT_EQ(ns::call_interface(*app, ch, "browse", {}).error().message, "interface 'browse' has no network binding");
}

TEST_F(NetworkSkillTest, SendFileReadsOnlyBoundedRegularFiles) {
  Channel ch = bale_channel();
  const auto small = dir() / "note.txt";
  testing_support::write_file(small, "hello");
  auto ok = ns::call_interface(*app, ch, "attach", {{"file_path", small.string()}});
  ASSERT_TRUE(ok) << ok.error().message;
  // The script never gets the path: it receives the file's base name and its content in base64,
  // where "hello" becomes aGVsbG8=.
  EXPECT_EQ(*ok, R"({"name":"note.txt","b64":"aGVsbG8="})");
  // A path that is not text is not read at all. The script then finds no file name and answers
  // null, and the undefined b64 disappears from the JSON.
  EXPECT_EQ(*ns::call_interface(*app, ch, "attach", {{"file_path", 5}}), R"({"name":null})");

  const auto big = dir() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  // 60 MiB is 62914560 bytes, above the limit of 50 MiB or 52428800 bytes.
  ASSERT_EQ(::truncate(big.c_str(), 60l << 20), 0);  // sparse: no 60 MiB written to disk
  EXPECT_EQ(ns::call_interface(*app, ch, "attach", {{"file_path", big.string()}}).error().message,
            "send_file: cannot read '" + big.string() + "': larger than 50 MiB");
  // A device has no end and no meaningful size, so the kind of file has to be checked and not only
  // its length.
  EXPECT_EQ(ns::call_interface(*app, ch, "attach", {{"file_path", "/dev/zero"}}).error().message,
            "send_file: cannot read '/dev/zero': not a regular file");
  EXPECT_EQ(ns::call_interface(*app, ch, "attach", {{"file_path", dir().string()}}).error().message,
            "send_file: cannot read '" + dir().string() + "': not a regular file");
  const auto fifo = dir() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening it must not wait for a writer
  EXPECT_EQ(ns::call_interface(*app, ch, "attach", {{"file_path", fifo.string()}}).error().message,
            "send_file: cannot read '" + fifo.string() + "': not a regular file");
  // When the file cannot be found, the system's own error text becomes the reason.
  auto missing = ns::call_interface(*app, ch, "attach", {{"file_path", "/nonexistent/x"}});
  EXPECT_EQ(missing.error().message, "send_file: cannot read '/nonexistent/x': No such file or directory");
}

}  // namespace
