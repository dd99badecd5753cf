// The Zaderurud's DevTools backend and browser pool in a real headless chromium against the
// loopback messenger (FakeWebApp), whose server log tells what really happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "driver_steps.hpp"
#include "fake_webapp.hpp"
#include "secretary/browser_pool.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/daemon.hpp"
#include "secretary/manager.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace pool = secretary::browser_pool;
using secretary::cdp::CdpBackend;
using secretary::manager::SecretaryManager;
using secretary::webapp::WebAppSpec;
using testing_support::kTimeScale;

namespace {

bool has_chromium() { return fs::exists("/usr/bin/chromium"); }

// Processes whose command line names `needle` (the browsers of one profile folder).
std::vector<pid_t> processes_naming(const std::string& needle) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos) out.push_back(pid_t(std::stol(name)));
  }
  return out;
}

// Waits (bounded) until no process names the folder.
bool none_left(const fs::path& profile) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10 * kTimeScale);
  while (std::chrono::steady_clock::now() < until) {
    if (processes_naming("--user-data-dir=" + profile.string()).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The number of the first snapshot line that shows element `tag` with `text` (an attribute) in it.
std::optional<std::string> index_of(const std::string& snapshot, const std::string& tag, const std::string& text) {
  std::string n = testing_support::snapshot_index_of(snapshot, tag, text);
  if (n.empty()) return std::nullopt;
  return n;
}

// Polls `pred` for up to a few seconds.
template <class F>
bool eventually(F pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5 * kTimeScale);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

bool log_has(const testing_support::FakeWebApp& web, const std::string& line) {
  for (const auto& l : web.log())
    if (l == line) return true;
  return false;
}

class SecretaryBrowser : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
    m_ = std::make_unique<SecretaryManager>(dir());
    policy_.executable_path = "/usr/bin/chromium";
    spec_ = WebAppSpec{"fake", "Fake", web_.url("/"), web_.url("/")};
  }
  void TearDown() override {
    if (m_) secretary::daemon::shutdown_all(*m_);
    m_.reset();
    DataDirTest::TearDown();
  }
  pool::Backend acquire() {
    auto b = pool::acquire_browser(*m_, policy_, "default", spec_, false);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().message);
    return b.ok() ? *b : nullptr;
  }
  // Signs in through the page as a user would: phone, code, password.
  void sign_in(CdpBackend& b) {
    for (const char* value : {"09120000000", "12345", "secret-pass"}) {
      auto snap = b.snapshot();
      ASSERT_TRUE(snap.ok()) << snap.error().message;
      auto field = index_of(*snap, "input", "id=field");
      auto next = index_of(*snap, "button", "id=next");
      ASSERT_TRUE(field && next) << *snap;
      ASSERT_TRUE(b.fill(*field, value).ok());
      auto clicked = b.click("[" + *next + "]");
      ASSERT_TRUE(clicked.ok()) << clicked.error().message;
      EXPECT_EQ(*clicked, "Clicked <button>");
      // Wait for the page's answer before the next step.
      ASSERT_TRUE(eventually([&] {
        auto log = web_.log();
        return !log.empty() && log.back().find(" ok") != std::string::npos &&
               std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.find(" ok") != std::string::npos; }) >=
                   (std::string(value) == "09120000000" ? 1 : std::string(value) == "12345" ? 2 : 3);
      })) << testing::PrintToString(web_.log());
    }
    ASSERT_TRUE(eventually([&] { return b.current_url().find("/chats") != std::string::npos; })) << b.current_url();
  }

  testing_support::FakeWebApp web_;
  std::unique_ptr<SecretaryManager> m_;
  pool::LaunchPolicy policy_;
  WebAppSpec spec_;
};

TEST_F(SecretaryBrowser, BackendSignsInAndSendsAMessage) {
  auto b = acquire();
  ASSERT_TRUE(b);
  EXPECT_NE(b->current_url().find("/login"), std::string::npos) << "a fresh browser opens the app's home";
  sign_in(*b);
  ASSERT_TRUE(eventually([&] { return b->snapshot().value_or("").find("Write a message") != std::string::npos; }));
  auto snap = b->snapshot();
  ASSERT_TRUE(snap.ok());
  auto composer = index_of(*snap, "textarea", "id=composer");
  auto send = index_of(*snap, "button", "id=send");
  ASSERT_TRUE(composer && send) << *snap;
  auto filled = b->fill("@" + *composer, "hello there");
  ASSERT_TRUE(filled.ok()) << filled.error().message;
  EXPECT_EQ(*filled, "Filled element " + *composer + " with hello there");
  auto clicked = b->click(" [" + *send + "] ");
  ASSERT_TRUE(clicked.ok()) << clicked.error().message;
  // The button ignores synthetic clicks: only a real input event sends.
  EXPECT_TRUE(eventually([&] { return log_has(web_, "send chat=alice text=hello there"); }))
      << testing::PrintToString(web_.log());
  // A file handed to the page's file chooser, opened by a real click on the input. The sent
  // message shows above the composer first (it moves the input down), then the input's place
  // is read.
  ASSERT_TRUE(eventually([&] {
    auto shown = b->eval_raw("document.getElementById('messages').textContent.includes('hello there')");
    return shown.ok() && *shown == core::json::Json(true);
  }));
  const fs::path file = dir() / "report.txt";
  std::ofstream(file) << "numbers";
  auto box = b->eval_raw(
      "(() => { const r = document.getElementById('attach').getBoundingClientRect();"
      " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  ASSERT_TRUE(box.ok() && box->is_array()) << (box.ok() ? box->dump() : box.error().message);
  auto up = b->upload_file_via_chooser(file.string(), (*box)[0].get<double>(), (*box)[1].get<double>());
  ASSERT_TRUE(up.ok()) << up.error().message;
  ASSERT_TRUE(b->fill(*composer, "with a file").ok());
  ASSERT_TRUE(b->click(*send).ok());
  EXPECT_TRUE(eventually([&] { return log_has(web_, "send chat=alice text=with a file file=report.txt"); }))
      << testing::PrintToString(web_.log());

  auto typed = b->type_text(*composer, "more");
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(*typed, "Typed more into element " + *composer);
  EXPECT_EQ(b->press("Enter").value_or(""), "Pressed Enter");

  // Wrong targets and stale indexes answer their own texts.
  EXPECT_EQ(b->click("7abc").error().message, "Invalid element target: 7abc");
  EXPECT_EQ(b->fill("[x]", "v").error().message, "Invalid element target: [x]");
  EXPECT_EQ(b->click("99999").error().message,
            "Element index 99999 not available - page may have changed. Take a fresh snapshot.");
  EXPECT_EQ(b->back().error().message, "back is not supported by the Zaderurud browser");

  // eval_raw: values by value, a throwing script is null, not a failure.
  EXPECT_EQ(b->eval_raw("1 + 2").value(), 3);
  EXPECT_EQ(b->eval_raw("Promise.resolve('done')").value(), "done");
  auto thrown = b->eval_raw("(() => { throw new Error('boom') })()");
  ASSERT_TRUE(thrown.ok());
  EXPECT_TRUE(thrown->is_null());
  EXPECT_FALSE(b->all_cookies().empty()) << "the sign-in cookie is visible";
  auto shot = b->screenshot(std::nullopt);
  ASSERT_TRUE(shot.ok());
  EXPECT_EQ(shot->rfind("iVBOR", 0), 0u) << "base64 of a PNG";
}

TEST_F(SecretaryBrowser, PoolReusesAndRelaunchesAfterTheBrowserIsKilled) {
  auto first = acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(acquire(), first) << "a live pooled browser is reused";
  const fs::path profile = m_->profile_dir_for("default", "fake");
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  const pid_t pid = pid_t(first->pid());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !first->alive(); }));
  // The killed browser leaves its profile lock behind; the relaunch clears it.
  auto second = acquire();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(second->pid(), first->pid());
  EXPECT_EQ(second->eval_raw("1").value(), 1);
  EXPECT_NE(second->current_url().find("/login"), std::string::npos);
}

TEST_F(SecretaryBrowser, ABrowserOnABlankPageIsReused) {
  spec_ = WebAppSpec{"blank", "Blank", "", ""};
  auto first = acquire();
  ASSERT_TRUE(first);
  auto href = first->eval_raw("location.href", 5.0);
  ASSERT_TRUE(href.ok()) << href.error().message;
  EXPECT_EQ(acquire(), first) << href->dump();
}

TEST_F(SecretaryBrowser, HandoffToHeadlessAndGracefulClose) {
  auto manager = acquire();
  ASSERT_TRUE(manager);
  const uint32_t before = manager->pid();
  pool::handoff_to_headless(*m_, policy_, "default", "fake");
  {
    std::lock_guard g(m_->pool().manager_mu);
    EXPECT_TRUE(m_->pool().manager.empty());
  }
  pool::Backend daemon;
  {
    std::lock_guard g(m_->pool().daemon_mu);
    ASSERT_EQ(m_->pool().daemon.count("fake"), 1u);
    EXPECT_EQ(m_->pool().daemon_keys.count("fake"), 1u);
    daemon = m_->pool().daemon["fake"];
  }
  EXPECT_NE(daemon->pid(), before);
  EXPECT_EQ(::kill(pid_t(before), 0), -1) << "the visible browser was closed";
  EXPECT_EQ(daemon->eval_raw("navigator.userAgent").value().get<std::string>().find("HeadlessChrome"),
            std::string::npos);
  // A second handoff finds the headless browser and changes nothing.
  pool::handoff_to_headless(*m_, policy_, "default", "fake");
  EXPECT_EQ(pool::daemon_browser(*m_, policy_, "default", "fake").value(), daemon);

  // The login agent takes the profile back: the watcher's browser closes and its key is cleared,
  // so the next handoff opens a new headless browser.
  auto login = pool::login_agent_browser(*m_, policy_, "default", spec_);
  ASSERT_TRUE(login.ok()) << login.error().message;
  {
    std::lock_guard g(m_->pool().daemon_mu);
    EXPECT_TRUE(m_->pool().daemon.empty());
    EXPECT_TRUE(m_->pool().daemon_keys.empty());
  }
  EXPECT_TRUE(eventually([&] { return ::kill(pid_t(daemon->pid()), 0) == -1 || daemon->pid() == 0; }));
  pool::handoff_to_headless(*m_, policy_, "default", "fake");
  auto watcher = pool::daemon_browser(*m_, policy_, "default", "fake");
  ASSERT_TRUE(watcher.ok());
  EXPECT_NE(*watcher, daemon);

  pool::graceful_close(*m_, *watcher);
  EXPECT_TRUE(none_left(m_->profile_dir_for("default", "fake")));
}

TEST_F(SecretaryBrowser, ShutdownClosesEveryBrowser) {
  ASSERT_TRUE(acquire());
  ASSERT_TRUE(pool::daemon_browser(*m_, policy_, "acme", "other").ok());
  secretary::daemon::shutdown_all(*m_);
  EXPECT_TRUE(none_left(m_->profile_dir_for("default", "fake")));
  EXPECT_TRUE(none_left(m_->profile_dir_for("acme", "other")));
}

TEST_F(SecretaryBrowser, ShutdownEndsBrowsersHeldOutsideThePoolAndLaunchesNoMore) {
  // A watcher's browser that a caller still holds after its pool entry went (as when the
  // entry is replaced while the caller drives it).
  auto held = pool::daemon_browser(*m_, policy_, "default", "fake");
  ASSERT_TRUE(held.ok()) << held.error().message;
  {
    std::lock_guard g(m_->pool().daemon_mu);
    m_->pool().daemon.clear();
    m_->pool().daemon_keys.clear();
  }
  const auto t0 = std::chrono::steady_clock::now();
  secretary::daemon::shutdown_all(*m_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
  EXPECT_TRUE(none_left(m_->profile_dir_for("default", "fake")));
  EXPECT_FALSE((*held)->alive());

  // A watcher or a learning run that asks for a browser after the shutdown began gets none.
  auto late = pool::daemon_browser(*m_, policy_, "acme", "other");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "cannot start the other headless browser: the manager is shutting down");
  auto visible = pool::acquire_browser(*m_, policy_, "default", spec_, false);
  ASSERT_FALSE(visible.ok());
  EXPECT_EQ(visible.error().message, "cannot start the fake browser: the manager is shutting down");
  EXPECT_TRUE(none_left(m_->profile_dir_for("acme", "other")));
}

TEST_F(SecretaryBrowser, APageTooLargeToReadIsAClosedConnectionNeverAnEmptyPage) {
  // The client's message limit is lowered so that a page of a few megabytes is over it, as a
  // page of tens of megabytes is over the normal limit.
  policy_.max_message_bytes = 512u << 10;
  auto b = acquire();
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->navigate(web_.url("/big?bytes=3000000"), false).ok());
  auto snap = b->snapshot();
  ASSERT_FALSE(snap.ok()) << "an empty page would be a false answer: " << snap.value().substr(0, 200);
  EXPECT_NE(snap.error().message.find("the browser connection closed ("), std::string::npos) << snap.error().message;
  EXPECT_NE(snap.error().message.find("); the page may be too large to read"), std::string::npos);
  EXPECT_FALSE(b->snapshot().ok()) << "the next read fails as well";
  // The pool drops the dead session and its process; the next acquire works.
  const pid_t old = pid_t(b->pid());
  policy_.max_message_bytes.reset();
  auto again = acquire();
  ASSERT_TRUE(again);
  EXPECT_NE(again, b);
  EXPECT_TRUE(eventually([&] { return ::kill(old, 0) == -1; }));
  auto snap2 = again->snapshot();
  ASSERT_TRUE(snap2.ok()) << snap2.error().message;
  EXPECT_NE(snap2->find("Sign-in field"), std::string::npos);
}

TEST_F(SecretaryBrowser, NavigateRetryFailsOnAPageThatNeverLoads) {
  auto b = acquire();
  ASSERT_TRUE(b);
  EXPECT_TRUE(pool::navigate_retry(*m_, *b, web_.url("/chats")).ok());
  auto bad = pool::navigate_retry(*m_, *b, "about:blank");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "the browser window did not load about:blank");
}

class ProfileLock : public testing_support::DataDirTest {};

std::string host_name() {
  char h[256] = {0};
  ::gethostname(h, sizeof h - 1);
  return h;
}

TEST_F(ProfileLock, ALockNamingAnUnrelatedProcessIsRemovedAndTheProcessLives) {
  const fs::path profile = dir() / "profile";
  fs::create_directories(profile);
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(sleeper, 0);
  for (const std::string& host : {host_name(), std::string("elsewhere")}) {
    fs::create_symlink(host + "-" + std::to_string(sleeper), profile / "SingletonLock");
    secretary::cdp::clear_stale_profile_lock(profile);
    EXPECT_FALSE(fs::is_symlink(profile / "SingletonLock"));
    EXPECT_EQ(::kill(sleeper, 0), 0) << "a process that is not this profile's browser is left alone";
  }
  // A lock of garbage is removed too.
  std::ofstream(profile / "SingletonLock") << "nonsense";
  secretary::cdp::clear_stale_profile_lock(profile);
  EXPECT_FALSE(fs::exists(profile / "SingletonLock"));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

TEST_F(ProfileLock, ALockOfThisProfilesBrowserEndsIt) {
  if (!has_chromium()) GTEST_SKIP() << "chromium is not installed";
  secretary::cdp::LaunchOptions o;
  o.user_data_dir = dir() / "profile";
  o.executable_path = "/usr/bin/chromium";
  auto b = CdpBackend::open(o);
  ASSERT_TRUE(b.ok()) << b.error().message;
  ASSERT_TRUE(eventually([&] { return fs::is_symlink(o.user_data_dir / "SingletonLock"); }));
  secretary::cdp::clear_stale_profile_lock(o.user_data_dir);
  EXPECT_FALSE(fs::is_symlink(o.user_data_dir / "SingletonLock"));
  EXPECT_TRUE(eventually([&] { return !(*b)->alive(); }));
  // A new browser starts on the folder.
  auto again = CdpBackend::open(o);
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_EQ((*again)->eval_raw("1").value(), 1);
  (void)(*again)->close();
  (void)(*b)->close();
  EXPECT_TRUE(none_left(o.user_data_dir));
}

}  // namespace
