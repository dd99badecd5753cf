/*
 * Drives the updater against a fake HTTPS maker, with a recording application handle and a
 * simulated clock in place of the real ones. A typical test sets the feed answer or writes the
 * state file, calls check_for_update or install_update, and then looks at the result, the stored
 * state, the emitted events and the requests received. The updater finds the maker, the running
 * image and the temporary folder through environment variables, which belong to the whole process,
 * so the fixture records old values and puts them back. The elevation tests also narrow PATH to a
 * folder of stub tools whose log shows what was run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <thread>
#include <mutex>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/tempfile.hpp"
#include "fake_maker.hpp"
#include "stores/json_files.hpp"
#include "test_deb.hpp"
#include "test_support.hpp"
#include "updater/updater.hpp"

namespace {

using core::json::Json;
using testing_support::FakeMaker;
using testing_support::MakerAnswer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock that moves `step` on every reading and jumps to the deadline of every wait, so
// the progress spacing and the restart pause can be measured without real waiting.
class SteppingClock final : public core::Clock {
 public:
  explicit SteppingClock(duration step) : step_(step) {}
  // Reading the clock is what moves it, so the time is mutable and changes under a lock even in
  // this const method. The step is added first: with a 10 ms step, the first reading is one hour
  // plus 10 ms.
  time_point now() const override {
    std::lock_guard g(mu_);
    t_ += step_;
    return t_;
  }
  // Returns at once, with the clock moved to the deadline, so an 800 ms pause costs no real time
  // but still shows in later readings. A deadline already past leaves the time alone, which keeps
  // the clock from running backwards. The condition variable, lock and stop token play no part.
  bool wait_until(std::condition_variable_any&, std::unique_lock<std::mutex>&, std::stop_token, time_point deadline,
                  const std::function<bool()>& pred) override {
    {
      // The lock ends with this block, before pred runs: a predicate that read this clock would
      // otherwise lock the same non-recursive mutex twice.
      std::lock_guard g(mu_);
      if (deadline > t_) t_ = deadline;
    }
    return pred();
  }

 private:
  duration step_;
  mutable std::mutex mu_;
  mutable time_point t_{std::chrono::hours(1)};
};

// Stands in for the application and keeps what the updater does to it. Two separate times are
// served: ticks measures spacing and pauses, and utc is the calendar time compared with stored
// stamps, which stays put until a test changes it.
class RecordingApp final : public updater::AppHandle {
 public:
  std::string running = "1.20.0";
  fs::path folder;
  std::shared_ptr<core::Clock> ticks = std::make_shared<SteppingClock>(10ms);
  std::chrono::system_clock::time_point utc = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 12h;
  std::vector<std::pair<std::string, Json>> events;
  // Filled together with events in emit, so index i in both belongs to the same event. A test that
  // clears events alone loses that match.
  std::vector<core::Clock::time_point> event_times;
  std::vector<std::string> opened;
  // Empty until restart is called, so it tells both whether a restart happened and when.
  std::optional<core::Clock::time_point> restarted_at;

  std::string version() const override { return running; }
  std::optional<fs::path> state_folder() const override { return folder; }
  void emit(const std::string& e, const Json& p) override {
    events.emplace_back(e, p);
    event_times.push_back(ticks->now());
  }
  void restart() override { restarted_at = ticks->now(); }
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::shared_ptr<core::Clock> clock() const override { return ticks; }
  std::chrono::system_clock::time_point utc_now() const override { return utc; }

  // Expects a string under "phase" in every recorded payload.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& [e, p] : events) out.push_back(p["phase"].get<std::string>());
    return out;
  }
};

class UpdaterTest : public testing_support::DataDirTest {
 protected:
  FakeMaker maker{FakeMaker::Tls::On};
  RecordingApp app;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;

  // Notes the previous value before changing it; nullopt removes the variable, which differs from
  // setting it to an empty string. Repeated calls for one name are fine, because each adds its own
  // record for TearDown to undo.
  void set_env(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_env.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }

  // The base class goes first because the paths below are built from dir(). APPIMAGE is removed so
  // that a value inherited from the shell cannot steer the choice of package, and TMPDIR gets a
  // folder of its own so that leftovers can be counted.
  void SetUp() override {
    DataDirTest::SetUp();
    app.folder = dir() / "appdata" / "app.tolvane.desktop";
    set_env("TOLVANE_MAKER_API_URL", maker.base_url());
    set_env("TOLVANE_MAKER_WEB_URL", "https://web.example");
    set_env("TOLVANE_CA_FILE", FakeMaker::ca_file());
    set_env("APPIMAGE", std::nullopt);
    set_env("TMPDIR", (dir() / "tmp").string());
    fs::create_directories(dir() / "tmp");
  }
  void TearDown() override {
    // Undone in reverse so that the oldest value wins. APPIMAGE, for example, is removed in SetUp
    // and set again in some tests: the later record restores "unset", then the earlier one
    // restores what the shell had.
    for (auto it = saved_env.rbegin(); it != saved_env.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
    DataDirTest::TearDown();
  }

  fs::path state() { return app.folder / "update_state.json"; }
  Json state_doc() { return Json::parse(testing_support::read_file(state())); }
  // Counts since the maker started, so a test with several rounds has to compare differences.
  size_t feed_calls() { return maker.count("GET", "/api/desktop/update/latest"); }
  void write_state(const Json& doc) {
    fs::create_directories(app.folder);
    testing_support::write_file(state(), doc.dump());
  }
  std::string iso(std::chrono::system_clock::time_point t) {
    return stores::format_iso(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  // Counts the top-level entries of the private TMPDIR; zero after an install means the download
  // and its folder are gone.
  size_t temp_entries() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir() / "tmp")) ++n;
    return n;
  }
};

// The table fixes how odd parts are read. Trailing letters are dropped (2x gives 2), but a part
// with letters before its last digit, such as 3-rc1 or v1, gives 0. Missing, empty and overflowing
// parts also give 0, a leading plus is accepted, and a fourth part is ignored.
TEST(UpdaterUnits, VersionTuples) {
  struct Case {
    const char* text;
    updater::VersionTuple want;
  };
  for (const Case& c : {Case{"1.20.0", {1, 20, 0}}, Case{"1.21.0-beta.2", {1, 21, 0}}, Case{"1.21", {1, 21, 0}},
                        Case{"1.21.0.5", {1, 21, 0}}, Case{"1.2x.3", {1, 2, 3}}, Case{"1.2.3-rc1", {1, 2, 0}},
                        Case{"v1.21.0", {0, 21, 0}}, Case{"", {0, 0, 0}}, Case{"+2..7", {2, 0, 7}},
                        Case{"99999999999999999999.1.1", {0, 1, 1}}}) {
    auto got = updater::parse_version_tuple(c.text);
    EXPECT_EQ(got, c.want) << c.text << " -> " << got.major << "." << got.minor << "." << got.patch;
  }
}

// The restart after an update starts the new file: an AppImage through its image, else the
// program's path even once the update has renamed a new file over it (the kernel then names
// the running one "… (deleted)").
TEST(UpdaterUnits, RestartStartsTheReplacedFile) {
  EXPECT_EQ(updater::restart_program_from("/home/u/TolVane.AppImage", fs::path("/tmp/.mount_x/usr/bin/tolvane")),
            "/home/u/TolVane.AppImage");
  EXPECT_EQ(updater::restart_program_from("", fs::path("/usr/bin/tolvane")), "/usr/bin/tolvane");
  EXPECT_EQ(updater::restart_program_from(nullptr, std::nullopt), "/proc/self/exe");

  // The rest uses a real process, so the link text with its suffix comes from the kernel and not
  // from a string written into the test.
  auto dir = core::TempDir::create("restart");
  ASSERT_TRUE(dir.ok());
  const fs::path prog = dir->path() / "prog";
  fs::copy_file("/bin/sleep", prog);
  core::process::Options opts;
  opts.argv = {prog.string(), "30"};
  opts.out = opts.err = core::process::Stdio::Null;
  auto child = core::process::spawn(opts);
  ASSERT_TRUE(child.ok()) << child.error().message;
  std::error_code ec;
  fs::path link;
  // Until the child has executed the copy, its exe link can name another program, so the link is
  // polled for up to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && (link = fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec)) != prog; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(link, prog);
  // The new file is written beside the old one and renamed over it. Writing into a running
  // executable would be refused by the kernel, while a rename leaves the old file alive for the
  // process and marks its link as deleted.
  fs::copy_file("/bin/true", dir->path() / "new");
  fs::rename(dir->path() / "new", prog);
  link = fs::read_symlink("/proc/" + std::to_string(child->pid()) + "/exe", ec);
  EXPECT_EQ(link.string(), prog.string() + " (deleted)");
  EXPECT_EQ(updater::restart_program_from(nullptr, link), prog.string());
  // The child would otherwise sleep for 30 seconds; the wait that follows reaps it.
  child->kill_group(SIGKILL);
  (void)child->wait();
}

TEST_F(UpdaterTest, FeedAnswers) {
  struct Case {
    MakerAnswer feed;
    bool available;
    Json version;
    std::string status;
    Json assets;
  };
  // The string "true" does not count as an offer, although its version is still reported. The
  // numeric "size" entry is left out of the assets because it is not an address. In the last case
  // the feed says yes, but its version equals the running one, so the answer becomes up to date
  // with a null version.
  const std::vector<Case> cases = {
      {{204, ""}, false, nullptr, "up-to-date", Json::object()},
      {{200, R"({"update_available":"true","version":"1.21.0"})"}, false, "1.21.0", "up-to-date", Json::object()},
      {{200, R"({"update_available":true,"version":"1.21.0","assets":{"deb":"https://d/p.deb","size":5}})"}, true,
       "1.21.0", "available", Json{{"deb", "https://d/p.deb"}}},
      {{200, R"({"update_available":true})"}, true, nullptr, "available", Json::object()},
      // The running version offered again.
      {{200, R"({"update_available":true,"version":"1.20.0","url":"https://d/u","notes":"n"})"}, false, nullptr,
       "up-to-date", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed.body);
    maker.set_feed(c.feed);
    // Passing true asks the feed although the previous round has just recorded a check; without it
    // the later cases would fall inside the throttle window.
    auto r = updater::check_for_update(app, std::nullopt, true);
    ASSERT_TRUE(r.ok()) << r.error().message;
    Json j = updater::to_json(*r);
    EXPECT_EQ(j["available"], c.available);
    EXPECT_EQ(j["version"], c.version);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["assets"], c.assets);
    EXPECT_EQ(j["platform"], "linux-x86_64");
    EXPECT_EQ(j["downloadProgress"], nullptr);
    EXPECT_EQ(state_doc()["last_result"], j);  // stored as answered
  }
  // The maker still gives the last case's answer, so this shows that address and notes survive
  // when the version is withdrawn.
  Json last = updater::to_json(*updater::check_for_update(app, "fa", true));
  EXPECT_EQ(last["url"], "https://d/u");
  EXPECT_EQ(last["notes"], "n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.items()) keys.push_back(k);
  // Compared as a list, so the order of the keys is part of the expected answer, not just their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "notes", "url", "assets", "force", "platform",
                                            "downloadProgress", "status"}));
  auto q = maker.requests().front();
  EXPECT_EQ(q.query, "os=linux&arch=x86_64&channel=stable&version=1.20.0");
  EXPECT_EQ(q.accept, "application/json");
}

// A failed check still records its time but stores no result. Ten minutes later, inside the
// six-hour window, the next call therefore answers "throttled" without a request, and not
// "cached", as there is nothing stored to return.
TEST_F(UpdaterTest, FailedCheckKeepsTheOldRecordAndStartsTheWindow) {
  maker.set_feed({502, "<html>bad gateway</html>"});
  auto r = updater::check_for_update(app, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("bad update json: ", 0), 0u) << r.error().message;
  EXPECT_TRUE(state_doc().contains("last_check_at"));
  EXPECT_FALSE(state_doc().contains("last_result"));
  app.utc += 10min;
  auto t = updater::check_for_update(app, std::nullopt, false);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(updater::to_json(*t),
            Json::parse(R"({"available":false,"version":null,"notes":null,"url":null,"assets":{},"force":false,
                            "platform":"linux-x86_64","downloadProgress":null,"status":"throttled"})"));
  EXPECT_EQ(feed_calls(), 1u);
}

TEST_F(UpdaterTest, Throttle) {
  const auto now = app.utc;
  Json offer = Json::parse(R"({"available":true,"version":"1.21.0","status":"available"})");
  struct Case {
    std::string stamp;
    bool due;
  };
  // The window is 21,600 seconds, or six hours. Exactly six hours is due and 100 ms less is not,
  // so the age must not be rounded up. Stamps with an offset are converted to UTC before
  // comparing, a future stamp holds the check back, and an unreadable one counts as due.
  const std::vector<Case> cases = {
      {iso(now - 21'600s), true},
      {iso(now - 21'599'900ms), false},
      {"2026-03-01T09:30:00+03:30", true},   // 06:00 UTC: six hours before now
      {"2026-03-01T11:30:00+03:30", false},  // 08:00 UTC: four hours before now
      {iso(now + 1h), false},
      {"yesterday", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    // Rewritten for each case, because a check that was due replaces both the stamp and the stored
    // offer.
    write_state(Json{{"last_check_at", c.stamp}, {"last_result", offer}});
    size_t before = feed_calls();
    maker.set_feed({204, ""});
    auto r = updater::check_for_update(app, std::nullopt, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(feed_calls() - before, c.due ? 1u : 0u);
    // The stored offer says "available"; a throttled answer replaces that status with "cached",
    // which tells it apart from a fresh one.
    EXPECT_EQ(r->status, c.due ? "up-to-date" : "cached");
    if (!c.due) {
      EXPECT_EQ(state_doc()["last_check_at"], c.stamp);  // a throttled call writes nothing
    }
  }
  // Six hours after a future stamp the check is due again.
  write_state(Json{{"last_check_at", iso(now + 1h)}});
  app.utc = now + 7h;
  EXPECT_TRUE(updater::should_check(app, state()));
  app.utc = now;
  write_state(Json{{"last_check_at", iso(now)}, {"last_result", offer}});
  // A stored offer that now runs reads as up to date.
  app.running = "1.21.0";
  // The stored record still says 1.21.0 is available, and the stamp is fresh, so no request
  // corrects it. The answer has to come from comparing the stored version with the running one.
  auto r = updater::check_for_update(app, std::nullopt, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, "up-to-date");
  EXPECT_FALSE(r->available);
  EXPECT_FALSE(r->version);
  // A state file that is not an object, or a null record, counts as nothing stored.
  testing_support::write_file(state(), "[1,2]");
  EXPECT_TRUE(updater::should_check(app, state()));
  // The stamp is valid here, so the check is throttled, but the null record gives nothing to
  // return as cached.
  write_state(Json{{"last_check_at", iso(now)}, {"last_result", nullptr}});
  EXPECT_EQ(updater::check_for_update(app, std::nullopt, false)->status, "throttled");
}

// Follows a whole install through the image road: feed, download, replacing the file named by
// APPIMAGE, events and restart. The maker does not serve none.deb, so choosing the deb asset would
// end in a failed download.
TEST_F(UpdaterTest, ApplicationImageInstalledWithProgressAndRestart) {
  fs::create_directories(dir() / "apps");
  fs::path running = dir() / "apps" / "TolVane.AppImage";
  testing_support::write_file(running, "old image");
  set_env("APPIMAGE", running.string());
  const std::string image(200'000, 'i');
  maker.serve_file("/files/TolVane-1.21.0.AppImage", image);
  maker.set_feed({200, Json{{"update_available", true},
                            {"version", "1.21.0"},
                            {"assets", {{"appimage", maker.base_url() + "/files/TolVane-1.21.0.AppImage"},
                                        {"deb", maker.base_url() + "/files/none.deb"}}}}
                           .dump()});
  auto r = updater::install_update(app);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(testing_support::read_file(running), image);
  // The file written by the test starts with ordinary permissions; the installed image must be
  // executable or the restart could not run it.
  EXPECT_EQ(fs::status(running).permissions() & fs::perms::mask, fs::perms(0755));
  for (const auto& e : fs::directory_iterator(dir() / "apps")) EXPECT_EQ(e.path(), running);  // nothing staged left
  EXPECT_EQ(temp_entries(), 0u);

  auto phases = app.phases();
  // At least four events are needed before indexing from the end: two or more for the download,
  // then "installing" and "restarting" as the last two.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front(), "downloading");
  EXPECT_EQ(phases[phases.size() - 2], "installing");
  EXPECT_EQ(phases.back(), "restarting");
  EXPECT_EQ(app.events.back().second, Json::parse(R"({"phase":"restarting","downloaded":1,"total":1,"percent":1.0})"));
  EXPECT_EQ(app.events[phases.size() - 2].second, Json::parse(R"({"phase":"installing","downloaded":0,"total":0,"percent":0.0})"));
  // The third event from the end closes the download and reports the full size, whatever the
  // spacing rule held back before it.
  const Json& final_dl = app.events[phases.size() - 3].second;
  EXPECT_EQ(final_dl["downloaded"], image.size());
  EXPECT_EQ(final_dl["total"], image.size());
  EXPECT_EQ(final_dl["percent"], 1.0);
  // The bound leaves out the last three events. With seven events, i runs from 1 to 3 and compares
  // events 0 to 3, while the closing download event at index 4 may follow its predecessor sooner
  // than 120 ms.
  for (size_t i = 1; i + 3 < phases.size(); ++i)  // the spacing of all but the final event
    EXPECT_GE(app.event_times[i] - app.event_times[i - 1], 120ms);
  ASSERT_TRUE(app.restarted_at);
  // The pause is measured from the "restarting" event to the restart call on the simulated clock,
  // which the wait itself moves forward.
  EXPECT_GE(*app.restarted_at - app.event_times.back(), 800ms);
  EXPECT_EQ(app.events.front().first, "update://progress");
  // The fresh offer was stored.
  EXPECT_EQ(state_doc()["last_result"]["version"], "1.21.0");
}

TEST_F(UpdaterTest, DownloadWithoutLengthReportsTotalZero) {
  fs::path running = dir() / "TolVane.AppImage";
  testing_support::write_file(running, "old");
  set_env("APPIMAGE", running.string());
  // The last argument makes the maker send the file without announcing its length.
  maker.serve_file("/files/a.AppImage", std::string(50'000, 'c'), true);
  // This record has no check time, so a check would be due; the install must still go by the
  // stored offer and ask nothing.
  write_state(Json{{"last_result", {{"available", true}, {"version", "1.21.0"}, {"url", maker.base_url() + "/files/a.AppImage"}}}});
  const std::string before = testing_support::read_file(state());
  auto r = updater::install_update(app);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(feed_calls(), 0u);  // the stored offer is used as it is
  EXPECT_EQ(testing_support::read_file(state()), before);
  size_t downloading = 0;
  for (const auto& [e, p] : app.events)
    if (p["phase"] == "downloading") ++downloading;
  ASSERT_GE(downloading, 2u);
  // Without a length, total and percent stay at zero while bytes arrive. The last download event
  // is left out here, because by then the size is known: it reports the 50,000 bytes received and
  // 1.0.
  for (size_t i = 0; i + 1 < downloading; ++i) {
    EXPECT_EQ(app.events[i].second["total"], 0);
    EXPECT_EQ(app.events[i].second["percent"], 0.0);
  }
  EXPECT_EQ(app.events[downloading - 1].second["total"], 50'000);
  EXPECT_EQ(app.events[downloading - 1].second["percent"], 1.0);
}

// The steps share one application handle and state file, so their order matters. A stored "up to
// date" record does not keep the next install from asking the feed, but a stored offer would be
// reused, which is why the state file is removed before the later steps.
TEST_F(UpdaterTest, RefusalsRedirectAndUpToDate) {
  // Nothing offered: no event.
  maker.set_feed({204, ""});
  EXPECT_EQ(*updater::install_update(app), Json::parse(R"({"status":"up-to-date"})"));
  // Only a capitalised kind and no address: the download page.
  maker.set_feed({200, R"({"update_available":true,"version":"1.21.0","assets":{"AppImage":"https://x/y"}})"});
  EXPECT_EQ(*updater::install_update(app), Json::parse(R"({"status":"redirect","url":"https://web.example/en/download/"})"));
  EXPECT_EQ(app.opened, std::vector<std::string>{"https://web.example/en/download/"});
  EXPECT_TRUE(app.events.empty());
  // A plain-http package address is refused before anything is written.
  maker.set_feed({200, R"({"update_available":true,"version":"1.21.0","url":"http://127.0.0.1:1/p.deb"})"});
  fs::remove(state());  // a stored offer would be used without asking
  auto r = updater::install_update(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download failed: only https addresses are allowed, not http");
  // A missing package.
  maker.set_feed({200, Json{{"update_available", true}, {"version", "1.21.0"}, {"url", maker.base_url() + "/files/gone.deb"}}.dump()});
  fs::remove(state());
  r = updater::install_update(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download failed: HTTP 404 Not Found");
  // An unknown kind is downloaded and then refused.
  maker.serve_file("/files/p.tar.gz", "tarball");
  maker.set_feed({200, Json{{"update_available", true}, {"version", "1.21.0"}, {"url", maker.base_url() + "/files/p.tar.gz"}}.dump()});
  fs::remove(state());
  r = updater::install_update(app);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "install failed: unsupported package kind: gz");
  // The kind is refused in the install step, after the download, so both phases have been reported
  // by then.
  EXPECT_TRUE(app.events.size() >= 2 && app.phases().back() == "installing");
  // Covers the whole test: none of the steps above may have led to a restart.
  EXPECT_FALSE(app.restarted_at);
  EXPECT_EQ(temp_entries(), 0u);
}

// The choice depends on the machine as well as on the offer. With APPIMAGE unset, a Debian system
// gets the deb; once the variable exists, even empty, the image is preferred. With no assets, the
// kind comes from the end of the address, and an address without an extension gives "bin".
TEST_F(UpdaterTest, AssetChoiceAndExtensions) {
  updater::UpdateInfo i;
  i.assets = {{"deb", "https://d/p.deb"}, {"appimage", "https://d/p.AppImage"}};
  EXPECT_EQ(updater::pick_linux_asset(i)->first, "deb");  // this machine is Debian
  set_env("APPIMAGE", "");
  EXPECT_EQ(updater::pick_linux_asset(i)->first, "appimage");
  updater::UpdateInfo u;
  u.url = "https://d/TolVane.AppImage";
  EXPECT_EQ(updater::pick_linux_asset(u)->first, "appimage");
  u.url = "https://d/pkg";
  EXPECT_EQ(updater::pick_linux_asset(u)->first, "bin");
  // The query is cut off before the extension is read, so the dot in a.b does not count, but a
  // fragment stays attached. The result is in lower case.
  EXPECT_EQ(updater::ext_from_url("https://d/pkg.deb?x=a.b"), "deb");
  EXPECT_EQ(updater::ext_from_url("https://d/pkg.DEB#top"), "deb#top");
}

// Package tools behind stubs on PATH: `id` says the user is not root, so pkexec or sudo
// carries the tool.
class ElevationTest : public UpdaterTest {
 public:
  fs::path stubs() { return dir() / "stubs"; }
  // Writes an executable script that logs its name and arguments before running the body, so a
  // stub that fails still leaves its line. The exit status of the body becomes that of the tool.
  void stub(const std::string& name, const std::string& body) {
    fs::create_directories(stubs());
    testing_support::write_file(stubs() / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + (dir() / "runs.log").string() +
                                                    "'\n" + body + "\n");
    fs::permissions(stubs() / name, fs::perms(0755));
  }
  // A missing log means that no stub has run, which reads as empty text.
  std::string runs() { return fs::exists(dir() / "runs.log") ? testing_support::read_file(dir() / "runs.log") : ""; }
  std::vector<std::pair<std::string, fs::path>> shell_tools;
  void SetUp() override {
    UpdaterTest::SetUp();
    // The real shell has to be looked up before PATH is narrowed to the stubs, as it could not be
    // found there afterwards.
    for (const char* tool : {"sh"}) shell_tools.emplace_back(tool, core::process::find_program(tool));
    make_stubs();
    set_env("PATH", stubs().string());
  }
  // Only the stubs and the shell: no real pkexec, sudo or package tool is found.
  void make_stubs() {
    // Clearing the whole folder keeps a tool stubbed for one case from being found in the next,
    // and a fresh log keeps their runs apart.
    fs::remove_all(stubs());
    fs::remove(dir() / "runs.log");
    fs::create_directories(stubs());
    for (const auto& [name, real] : shell_tools) fs::create_symlink(real, stubs() / name);
    stub("id", "echo 1000");
  }
  // The offer gives a plain address without assets, so the file's extension decides which package
  // tools are tried.
  void offer(const std::string& file) {
    maker.serve_file("/files/" + file, "package bytes");
    maker.set_feed({200, Json{{"update_available", true}, {"version", "1.21.0"}, {"url", maker.base_url() + "/files/" + file}}.dump()});
  }
};

// Each case stubs a set of tools and checks both the outcome and the exact order of runs, because
// falling back to the wrong tool could still end in the right message.
TEST_F(ElevationTest, Roads) {
  struct Case {
    const char* name;
    std::function<void(ElevationTest&)> tools;
    const char* file;
    std::string error;  // "" for success
    std::vector<std::string> runs;  // the first word and the tool of each run, in order
  };
  // Status 126 from pkexec means the user dismissed the prompt, and nothing else may be tried
  // after it. In the second case the stub succeeds for apt-get alone, so dpkg fails and the repair
  // makes the install succeed. In the sudo case each tool is tried through sudo -n and then
  // directly, and the error names the last attempt. With neither launcher present, the tool runs
  // directly.
  const std::vector<Case> cases = {
      {"pkexec dismissed", [](ElevationTest& t) { t.stub("pkexec", "exit 126"); }, "p.deb", "install failed: update cancelled",
       {"pkexec dpkg"}},
      {"dpkg fails, apt-get repairs", [](ElevationTest& t) { t.stub("pkexec", "[ \"$1\" = apt-get ]"); }, "p.deb", "",
       {"pkexec dpkg", "pkexec apt-get"}},
      {"pkexec tool fails", [](ElevationTest& t) { t.stub("pkexec", "exit 1"); t.stub("dnf", "exit 0"); }, "p.rpm",
       "install failed: dnf via pkexec exited with 1", {"pkexec dnf"}},
      {"sudo -n then direct", [](ElevationTest& t) { t.stub("sudo", "exit 1"); t.stub("apt-get", "exit 100"); t.stub("dpkg", "exit 2"); },
       "p.deb", "install failed: apt-get via direct exited with 100", {"sudo -n", "dpkg -i", "sudo -n", "apt-get -f"}},
      {"zypper without dnf", [](ElevationTest& t) { t.stub("zypper", "exit 0"); }, "p.rpm", "", {"zypper --no-gpg-checks"}},
      {"rpm last", [](ElevationTest& t) { t.stub("rpm", "exit 0"); }, "p.rpm", "", {"rpm -U"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_stubs();
    fs::remove(state());  // each case asks the feed afresh
    c.tools(*this);
    offer(c.file);
    // The handle lives through all the cases, so an earlier restart would otherwise pass for one
    // of this case.
    app.events.clear();
    app.restarted_at.reset();
    auto r = updater::install_update(app);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message;
      EXPECT_TRUE(app.restarted_at);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    }
    std::string log = runs();
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < log.size()) {
      size_t nl = log.find('\n', pos);
      std::string line = log.substr(pos, nl - pos);
      // The stub writes a space after its name even without arguments, so this prefix matches any
      // run of id. Those lines are dropped because asking for the user is not part of the road.
      if (line.rfind("id ", 0) != 0) {
        // the launcher and its next word
        size_t sp = line.find(' ');
        size_t sp2 = line.find(' ', sp + 1);
        // Keeps the first two words: "sudo -n dpkg -i file" becomes "sudo -n", which leaves the
        // changing temporary path out of the comparison.
        lines.push_back(line.substr(0, sp2));
      }
      pos = nl + 1;
    }
    EXPECT_EQ(lines, c.runs) << log;
    EXPECT_EQ(temp_entries(), 0u);
  }
}

// Runs the real package tool on a package built for the test, so it changes the machine's package
// database and is skipped without root. The version is then read back from the installed package,
// not from the updater's answer.
TEST_F(UpdaterTest, DebianPackageInstalledByRealDpkg) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  testing_support::TestDeb pkg(dir(), "1.21.0");
  ASSERT_FALSE(pkg.file().empty()) << pkg.error();
  maker.serve_file("/files/p.deb", testing_support::read_file(pkg.file()));
  maker.set_feed({200, Json{{"update_available", true}, {"version", "1.21.0"}, {"assets", {{"deb", maker.base_url() + "/files/p.deb"}}}}.dump()});
  auto r = updater::install_update(app);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(pkg.installed_version(), "1.21.0");
  EXPECT_TRUE(app.restarted_at);
}

}  // namespace
