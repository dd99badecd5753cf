/*
 * Drives the registry of standalone tab windows with a fake application and fake windows, so no
 * display is needed. A test registers a FakeApp, opens windows by tab id, then changes the fakes
 * to play a window that was hidden or died. The registry asks each handle about its state, and the
 * fakes count the calls they get back. Without a registered application opening is an error, while
 * listing and closing still work.
 */
#include "app_windows/app_windows.hpp"

#include <gtest/gtest.h>

namespace {

using app_windows::AppWindows;

// The result of is_visible carries two facts: nullopt means the window no longer exists, while
// false means it exists but is hidden.
struct FakeWindow : app_windows::WindowHandle {
  bool alive = true;
  bool visible = true;
  int shows = 0;
  int closes = 0;
  std::optional<bool> is_visible() override {
    if (!alive) return std::nullopt;
    return visible;
  }
  void show() override { ++shows; }
  void request_close() override { ++closes; }
};

// Keeps the concrete windows it hands out, so a test can change them while the registry holds the
// same objects through the base type. When fail is set, neither an address nor a window is
// recorded.
struct FakeApp : app_windows::AppHandle {
  std::vector<std::shared_ptr<FakeWindow>> built;
  std::vector<std::string> addresses;
  std::optional<std::string> fail;
  core::Result<std::shared_ptr<app_windows::WindowHandle>> build_tab_window(const std::string&, const std::string& address,
                                                                           const std::string&) override {
    if (fail) return core::fail(*fail);
    addresses.push_back(address);
    built.push_back(std::make_shared<FakeWindow>());
    return std::shared_ptr<app_windows::WindowHandle>(built.back());
  }
  std::string tab_address(const std::string& path) const override { return "tolvane://localhost" + path; }
};

TEST(AppWindows, WithoutDesktopHandleOpeningFailsAndNothingIsListed) {
  AppWindows reg;
  auto st = reg.open_window("tab1", "Mail");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "Standalone windows are only available in the desktop app (start tolvane normally, not in web mode).");
  EXPECT_TRUE(reg.undocked_ids().empty());
  EXPECT_FALSE(reg.has_window("tab1"));
  reg.close_window("tab1");  // unknown id: nothing happens
}

TEST(AppWindows, SecondOpenShowsTheSameWindowAndDeadWindowsAreReplaced) {
  AppWindows reg;
  auto app = std::make_shared<FakeApp>();
  reg.register_app(app);
  ASSERT_TRUE(reg.open_window("tab1", "Mail"));
  ASSERT_TRUE(reg.open_window("tab1", "Mail"));
  ASSERT_EQ(app->built.size(), 1u);
  // The first open builds the window without calling show; the second finds it and calls show once
  // instead of building another.
  EXPECT_EQ(app->built[0]->shows, 1);
  // The tab page is served by the program's own interface scheme, path kept.
  EXPECT_EQ(app->addresses[0], "tolvane://localhost/window/tab1");

  app->built[0]->alive = false;  // closed through the window manager
  ASSERT_TRUE(reg.open_window("tab1", "Mail"));
  // The dead window is noticed on opening, so a new one is built and the id is still listed once.
  EXPECT_EQ(app->built.size(), 2u);
  EXPECT_EQ(reg.undocked_ids(), std::vector<std::string>{"tab1"});
}

TEST(AppWindows, DeadWindowsLeaveTheRegistryOnLookUp) {
  AppWindows reg;
  auto app = std::make_shared<FakeApp>();
  reg.register_app(app);
  ASSERT_TRUE(reg.open_window("a", "A"));
  ASSERT_TRUE(reg.open_window("b", "B"));
  app->built[1]->visible = false;  // hidden still counts as open
  EXPECT_EQ(reg.undocked_ids(), (std::vector<std::string>{"a", "b"}));
  app->built[0]->alive = false;
  EXPECT_FALSE(reg.has_window("a"));
  EXPECT_TRUE(reg.has_window("b"));
  EXPECT_EQ(reg.undocked_ids(), std::vector<std::string>{"b"});
  // The fake stays alive after the request, so the empty list below shows that close_window itself
  // drops the entry and does not wait for the window to go.
  reg.close_window("b");
  EXPECT_EQ(app->built[1]->closes, 1);
  EXPECT_TRUE(reg.undocked_ids().empty());
}

TEST(AppWindows, BuildFailureAndOddTabIds) {
  AppWindows reg;
  auto app = std::make_shared<FakeApp>();
  reg.register_app(app);
  app->fail = "no display";
  auto st = reg.open_window("x", "Browser");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Failed to open the Browser window: no display");
  // The same id source works again after a failure: the registry keeps its application handle and
  // can build the next window.
  app->fail.reset();
  // An id cannot leave the /window/ path or add a query.
  ASSERT_TRUE(reg.open_window("../api?x=1 y", "T"));
  // The slash, question mark, equals sign and blank become %2F, %3F, %3D and %20. The two dots
  // stay, but without a bare slash after them they are no path step of their own.
  EXPECT_EQ(app->addresses.back(), "tolvane://localhost/window/..%2Fapi%3Fx%3D1%20y");
}

}  // namespace
