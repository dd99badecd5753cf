/*
 * Exercises the choice of the data directory, the parsers and request reader that face loose
 * input, and the state object built over a data directory. The plain tests need no state; those
 * that change environment variables hold an EnvGuard first, so later tests find the old values.
 * The fixture tests build AppState under dir() and look at both its getters and the files it
 * leaves. Persistence is shown by opening the state twice over one directory, with the first
 * instance destroyed before the second is made. The price test compares the lookup given to the
 * session store with the model table itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "llm/modelinfo.hpp"
#include "app_state/app_state.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Restores a variable in the destructor, so a failed ASSERT that returns early still puts it back.
// A variable that was unset is held as nullopt and unset again, which is different from one set to
// an empty string. The name pointer is kept, not copied, so it must outlive the guard; string
// literals do.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because a later setenv may overwrite the storage getenv points to.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDir, EnvironmentBlankOrWithBlanksAround) {
  EnvGuard g("TOLVANE_DATA_DIR");
  ::setenv("TOLVANE_DATA_DIR", " /x/y ", 1);
  // A value with something in it is used verbatim, blanks included. One made of blanks and tabs
  // alone, as set next, is not taken as a path.
  EXPECT_EQ(app_state::resolve_data_dir(), fs::path(" /x/y "));
  ::setenv("TOLVANE_DATA_DIR", "  \t ", 1);
  EXPECT_NE(app_state::resolve_data_dir(), fs::path("  \t "));
}

TEST(DataDir, PortableFolderOrPerUserFallback) {
  auto tmp = core::TempDir::create("tolvane-exe-");
  ASSERT_TRUE(tmp.ok());
  auto data = app_state::portable_data_dir(tmp->path());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, tmp->path() / "data");
  // The folder is tested for writing by creating something in it, so an empty folder shows that
  // the test cleans up after itself.
  EXPECT_TRUE(fs::is_empty(*data));  // the probe file is gone

  if (::geteuid() != 0) {  // root writes anywhere; the refusal needs an ordinary user
    fs::path ro = tmp->path() / "ro";
    fs::create_directories(ro);
    ::chmod(ro.c_str(), 0555);
    // The warning is printed during the call, so capturing has to begin before it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(app_state::portable_data_dir(ro));
    std::string err = testing::internal::GetCapturedStderr();
    // The whole text is compared: the executable's folder carries a trailing slash, while the
    // refused data folder is quoted without one.
    EXPECT_EQ(err, "TolVane: the folder of the executable (" + ro.string() +
                       "/) is not writable — using the per-user data location instead of the portable \"" +
                       (ro / "data").string() + "\"\n");
  }
  // A file where the folder should be cannot become a data folder.
  fs::path blocked = tmp->path() / "blocked";
  fs::create_directories(blocked);
  // Unlike mode bits, a regular file in the way stops root too, so this part needs no check of the
  // user.
  testing_support::write_file(blocked / "data", "file");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app_state::portable_data_dir(blocked));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is not writable"), std::string::npos);

  // The guard must exist before HOME is changed, or it would remember the changed value.
  EnvGuard home("HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(app_state::default_user_data_dir(), fs::path("/home/someone/.tolvane"));
}

TEST(Surface, ParsersFoldCaseAndTrim) {
  using app_state::Surface;
  EXPECT_EQ(app_state::surface::parse("  WEB "), Surface::Web);
  EXPECT_EQ(app_state::surface::parse("cli"), Surface::Cli);
  EXPECT_EQ(app_state::surface::parse("Manager"), Surface::Manager);
  // The surface parser has no failure result: empty and unknown words give Desktop. The display
  // parser below returns no value for them, so its callers can tell a bad word from a choice.
  for (const char* s : {"desktop", "", "other"}) EXPECT_EQ(app_state::surface::parse(s), Surface::Desktop);
  using app_state::BrowserDisplay;
  EXPECT_EQ(app_state::browser_display::parse("SideBar-Docked"), BrowserDisplay::Docked);
  EXPECT_EQ(app_state::browser_display::parse("headless"), BrowserDisplay::Hidden);
  EXPECT_EQ(app_state::browser_display::parse(" undocked "), BrowserDisplay::Window);
  EXPECT_FALSE(app_state::browser_display::parse(""));
  EXPECT_FALSE(app_state::browser_display::parse("side"));
}

TEST(AgentWriteRequest, NameRequiredOthersDefaultEmpty) {
  auto none = app_state::AgentWriteRequest::from_json(core::json::Json{{"title", "t"}});
  ASSERT_FALSE(none.ok());
  // An absent name is an error, while absent title and body become empty strings and unknown
  // members such as extra are ignored.
  EXPECT_EQ(none.error().message, "missing field `name`");
  auto only = app_state::AgentWriteRequest::from_json(core::json::Json{{"name", "a"}, {"extra", 1}});
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->name, "a");
  EXPECT_EQ(only->title, "");
  EXPECT_EQ(only->body, "");
  // The strict parse accepts the repeated key and keeps it visible, so it is from_json that
  // refuses it. A parse that silently kept the last value would hide the duplicate.
  auto twice = core::json::parse_strict(R"({"name":"a","name":"b"})");
  ASSERT_TRUE(twice.ok());
  auto dup = app_state::AgentWriteRequest::from_json(*twice);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message, "duplicate field `name`");
}

class AppStateTest : public testing_support::DataDirTest {};

TEST_F(AppStateTest, BuildsFoldersAndStartsAsApp) {
  // Nothing here creates "fresh" beforehand; new_in_dir makes it together with its subfolders.
  auto st = app_state::AppState::new_in_dir(dir() / "fresh");
  for (const char* sub : {"config", "secretary", "activity"}) EXPECT_TRUE(fs::is_directory(dir() / "fresh" / sub));
  EXPECT_EQ(st->role.get(), "app");
  EXPECT_EQ(st->server_base_url.get(), "http://127.0.0.1:8090");
  EXPECT_EQ(st->surface.get(), app_state::Surface::Desktop);
  EXPECT_EQ(st->bus().data_dir(), dir() / "fresh");

  EXPECT_TRUE(st->drain_pipeline_notes("k").empty());
  st->push_pipeline_note("k", "one");
  st->push_pipeline_note("k", "two");
  // Draining returns the notes in the order pushed and empties the key, so the second drain finds
  // nothing. A key without notes gives an empty list, not an error.
  EXPECT_EQ(st->drain_pipeline_notes("k"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(st->drain_pipeline_notes("k").empty());
}

TEST_F(AppStateTest, UncreatableDataDirIsReportedAndTolerated) {
  // A path below a regular file cannot be created by any user, so the failure does not depend on
  // permissions.
  testing_support::write_file(dir() / "file", "x");
  testing::internal::CaptureStderr();
  auto st = app_state::AppState::new_in_dir(dir() / "file" / "sub");
  std::string err = testing::internal::GetCapturedStderr();
  // The system's own reason stands between the dash and the closing advice and is left unchecked,
  // as its wording may vary.
  EXPECT_NE(err.find("TolVane: cannot create data dir " + (dir() / "file" / "sub").string() + " — "), std::string::npos);
  EXPECT_NE(err.find(". Set TOLVANE_DATA_DIR or move the app to a writable folder.\n"), std::string::npos);
  EXPECT_EQ(st->role.get(), "app");
}

}  // namespace

namespace {

class AppStateStoresTest : public testing_support::DataDirTest {};

TEST_F(AppStateStoresTest, OpensEveryStoreOverTheDataDirectory) {
  {
    // The block ends this instance before the next one opens the directory, so what the second
    // sees must have come from disk.
    auto st = app_state::AppState::new_in_dir(dir());
    EXPECT_TRUE(fs::exists(dir() / "config" / "companies.json"));  // the default company is written
    // Without a settings file the browser is headless; the file written further down turns that
    // off for the second instance.
    EXPECT_TRUE(st->webapp_browser_headless());
    std::string sid = st->sessions.with([](stores::sessions::SessionStore& s) {
      return s.create_session("hello", "", "/tmp").id;
    });
    EXPECT_TRUE(fs::exists(dir() / "activity" / "sessions" / (sid + ".json")));
    st->secrets.with([](secrets::FileSecrets& s) { s.set("api", "k"); });
    // Declared after st, so it is destroyed first and lets go of the store before the state itself
    // goes away.
    auto held = st->companies.lock();
    EXPECT_TRUE(held->get("default").has_value());
  }
  testing_support::write_file(dir() / "config" / "settings.json", R"({"debug":{"browser_headless":false}})");
  auto again = app_state::AppState::new_in_dir(dir());
  EXPECT_EQ(again->sessions.with([](stores::sessions::SessionStore& s) { return s.list_sessions("").size(); }), 1u);
  EXPECT_EQ(again->secrets.with([](secrets::FileSecrets& s) { return s.get("api"); }), std::optional<std::string>("k"));
  EXPECT_FALSE(again->webapp_browser_headless());
}

}  // namespace

namespace {

TEST(Prices, SessionStoreGetsTheModelTable) {
  auto lookup = app_state::session_price_lookup();
  // A model missing from the table gets the default prices 2, 8, 0.5 and 2 rather than zeros, so
  // its use still has a cost.
  auto unknown = lookup("no-such-model-id");
  EXPECT_EQ(unknown.input, 2);
  EXPECT_EQ(unknown.output, 8);
  EXPECT_EQ(unknown.cache_read, 0.5);
  EXPECT_EQ(unknown.cache_write, 2);
  // Expected prices come from the table, so a price change does not break the test. The last check
  // does need the input price of this model to differ from the default of 2.
  auto known = modelinfo::lookup("gpt-4o");
  auto via = lookup("gpt-4o");
  EXPECT_EQ(via.input, known.input_price);
  EXPECT_EQ(via.output, known.output_price);
  EXPECT_NE(via.input, unknown.input);  // a table row, not the default
}

}  // namespace
