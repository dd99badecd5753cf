/*
 * Checks that dispatch_command routes command names and JSON arguments to the services and hands
 * back their result or an error. Harness starts from unavailable_services(), overrides a few
 * callbacks to record what they receive, and its call() turns the reply callback into a return
 * value. Tests that need more, such as the updater, replace further services before calling.
 */
#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/tempfile.hpp"
#include "fake_maker.hpp"

namespace {

using namespace desktop;

struct Harness {
  CommandServices svc = unavailable_services();
  std::vector<std::pair<std::string, std::string>> notes;
  std::optional<app_state::BrowserDisplay> display_set;
  std::filesystem::path dir;

  // These callbacks capture this, so a Harness must stay where it was built: the svc of a copy
  // would still write into the notes of the original.
  Harness() {
    svc.notify = [this](const std::string& t, const std::string& b) { notes.emplace_back(t, b); };
    svc.open_url_external = [](const std::string&) -> core::Status { return core::fail("No such file"); };
    // Reads dir when the command runs, so a test can set it after construction.
    svc.data_dir = [this] { return dir; };
    svc.set_browser_display = [this](app_state::BrowserDisplay d) -> core::Status {
      display_set = d;
      return {};
    };
  }

  // Runs a command and returns (handled, answer).
  std::pair<bool, core::Result<Json>> call(const std::string& name, Json args = Json::object()) {
    // The reply lambda writes to this local, so the answer has to arrive before dispatch_command
    // returns; the check below reports a command that was handled but did not reply.
    std::optional<core::Result<Json>> got;
    bool handled = dispatch_command(name, args, [&](core::Result<Json> r) { got.emplace(std::move(r)); }, svc);
    // Callers tell an unknown command from a failed one by the bool; this error only fills the
    // second place.
    if (!handled) return {false, core::fail("unhandled")};
    EXPECT_TRUE(got.has_value()) << name;
    return {true, got ? std::move(*got) : core::Result<Json>(core::fail("no answer"))};
  }
};

TEST(Commands, UnknownNamesAndLetterCaseAreNotHandled) {
  Harness h;
  EXPECT_FALSE(h.call("Notify_system").first);
  EXPECT_FALSE(h.call("notify_systemx").first);
  EXPECT_FALSE(h.call("open_window").first);
}

TEST(Commands, NotifyNeedsBothTextsAndAnswersNull) {
  Harness h;
  auto [handled, r] = h.call("notify_system", {{"title", "T"}});
  ASSERT_TRUE(handled);
  // A missing body gives an error answer, not an unhandled command, and nothing reaches notify.
  EXPECT_FALSE(r);
  EXPECT_TRUE(h.notes.empty());
  auto [h2, ok] = h.call("notify_system", {{"title", "T"}, {"body", "B"}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is_null());
  ASSERT_EQ(h.notes.size(), 1u);
  EXPECT_EQ(h.notes[0].second, "B");
  // Here y is the string "2"; it is not converted to a number, so the whole call fails.
  auto [h3, bad] = h.call("browser_view_sync", {{"x", 1}, {"y", "2"}, {"width", 3}, {"height", 4}, {"visible", true}});
  EXPECT_FALSE(bad);
}

TEST(Commands, BrowserDisplayModes) {
  Harness h;
  // The mode is trimmed and compared without regard to case, and sidebar is accepted as another
  // word for docked, as undocked is for window.
  auto [a, r1] = h.call("browser_display_set", {{"mode", "  SideBar "}});
  ASSERT_TRUE(r1);
  EXPECT_EQ(h.display_set, app_state::BrowserDisplay::Docked);
  auto [b, r2] = h.call("browser_display_set", {{"mode", "UNDOCKED"}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(h.display_set, app_state::BrowserDisplay::Window);
  auto [c, r3] = h.call("browser_display_set", {{"mode", ""}});
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message, "Unknown browser display mode \"\" — use docked | hidden | window");
  // Quotes and backslashes in the echoed mode are escaped, so the quoted part of the message stays
  // unambiguous.
  EXPECT_EQ(unknown_display_mode("a\"b\\"), "Unknown browser display mode \"a\\\"b\\\\\" — use docked | hidden | window");
  auto [d, r4] = h.call("browser_display_get");
  ASSERT_TRUE(r4);
  // Still docked although window was set above: the harness setter only records into display_set,
  // and the getter is not replaced.
  EXPECT_EQ(*r4, Json("docked"));
}

TEST(Commands, WithoutTheAgentBrowserTheCommandsSaySo) {
  Harness h;
  for (const char* name : {"browser_view_reload", "browser_pick_start", "browser_pick_stop"}) {
    auto [handled, r] = h.call(name);
    ASSERT_TRUE(handled);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "Browser is not running");
  }
  // Unlike the three commands above, hiding succeeds when there is no browser.
  auto [hh, hide] = h.call("browser_view_hide");
  EXPECT_TRUE(hide);
  auto [uh, upd] = h.call("check_for_update", {{"force", nullptr}});
  EXPECT_FALSE(upd);
  auto [oh, open] = h.call("open_url_external", {{"url", "x"}});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, "No such file");
}

TEST(Commands, UpdateCommandsReachTheUpdater) {
  auto data = core::TempDir::create("updater-home-");
  ASSERT_TRUE(data.ok());
  testing_support::FakeMaker maker;
  // A 204 without a body means the feed has nothing newer, so both commands below answer
  // up-to-date.
  maker.set_feed({204, ""});
  const char* names[] = {"XDG_DATA_HOME", "TOLVANE_MAKER_API_URL"};
  // The environment belongs to the whole process, so the old values are kept for the loop at the
  // end; nullopt marks a variable that was unset and has to be unset again.
  std::vector<std::optional<std::string>> old;
  for (const char* n : names) old.push_back(std::getenv(n) ? std::optional<std::string>(std::getenv(n)) : std::nullopt);
  ::setenv("XDG_DATA_HOME", data->path().c_str(), 1);
  ::setenv("TOLVANE_MAKER_API_URL", maker.base_url().c_str(), 1);
  Harness h;
  std::vector<std::string> events;
  add_updater_services(h.svc, [&](const std::string& e, const Json&) { events.push_back(e); }, [] {});
  auto [a, checked] = h.call("check_for_update", {{"force", true}});
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ((*checked)["status"], "up-to-date");
  EXPECT_EQ((*checked)["platform"], "linux-x86_64");
  EXPECT_TRUE(std::filesystem::exists(data->path() / "app.tolvane.desktop" / "update_state.json"));
  auto [b, installed] = h.call("install_update");
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(*installed, Json::parse(R"({"status":"up-to-date"})"));
  EXPECT_TRUE(events.empty());
  // One request for each command: install_update asks the feed again instead of reusing the answer
  // of the check.
  EXPECT_EQ(maker.count("GET", "/api/desktop/update/latest"), 2u);
  for (size_t i = 0; i < 2; ++i) {
    if (old[i]) ::setenv(names[i], old[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

TEST(Commands, CheckForUpdateHandsOverAbsentArgumentsAsAbsent) {
  Harness h;
  // Starts as true so that the nullopt expected below proves the callback overwrote it.
  std::optional<bool> force = true;
  std::optional<std::string> lang;
  h.svc.check_for_update = [&](std::optional<std::string> l, std::optional<bool> f) -> core::Result<Json> {
    lang = l;
    force = f;
    return Json{{"available", false}};
  };
  auto [a, r] = h.call("check_for_update", {{"lang", "fa"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(lang, "fa");
  EXPECT_EQ(force, std::nullopt);
  auto [b, r2] = h.call("check_for_update_startup");
  ASSERT_TRUE(r2);
  // The startup command passes an explicit false, where a missing force argument arrives as
  // nullopt.
  EXPECT_EQ(force, false);
}

TEST(Commands, BackendBootErrorReadsTheLastNonBlankLogLine) {
  auto dir = core::TempDir::create("desk-cmd");
  ASSERT_TRUE(dir);
  Harness h;
  h.dir = dir->path();
  {
    auto [a, r] = h.call("backend_boot_error");
    ASSERT_TRUE(r);
    // With no log file yet the answer is null, not an error.
    EXPECT_TRUE(r->is_null());
  }
  // The last line holds only spaces and the one before it ends in a carriage return, so the reader
  // has to skip the first and strip the second.
  std::ofstream(dir->path() / "backend-error.log", std::ios::binary)
      << "[2026-01-01 10:00:00] first\n[2026-01-01 10:00:01] second\r\n   \n";
  auto [b, r] = h.call("backend_boot_error");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json("[2026-01-01 10:00:01] second"));
}

}  // namespace
