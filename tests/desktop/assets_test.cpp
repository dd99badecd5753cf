/*
 * Checks resolve_asset against a small in-memory table: direct hits, a percent-encoded name, a
 * route with no file behind it, and an empty table.
 */
#include "desktop/assets.hpp"

#include <gtest/gtest.h>

namespace {

using namespace desktop;

TEST(Assets, FilesByPathAndTheInterfaceFallback) {
  const Asset table[] = {{"index.html", "<html>app</html>"}, {"assets/app.js", "js"}, {"a b.css", "css"}};
  EXPECT_EQ(resolve_asset("/", table).body, "<html>app</html>");
  EXPECT_EQ(resolve_asset("/assets/app.js", table).mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(resolve_asset("/a%20b.css", table).body, "css");
  // No entry matches this path, so index.html answers and the type is that of index.html.
  auto route = resolve_asset("/window/tab1", table);
  EXPECT_EQ(route.body, "<html>app</html>");
  EXPECT_EQ(route.mime, "text/html; charset=utf-8");
}

TEST(Assets, WithoutInterfaceFilesThePageSaysWhereTheApiIs) {
  auto a = resolve_asset("/index.html", {});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("not installed"), std::string::npos);
  EXPECT_NE(a.body.find("http://127.0.0.1:8090/api/"), std::string::npos);
}

}  // namespace
