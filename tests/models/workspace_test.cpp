/*
 * Checks that a workspace record matches its golden JSON, reads back equal from that same text,
 * fills in builtin and company_id when they are left out, and is refused when a required key is
 * missing or a key is repeated.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/workspace.hpp"
#include "test_support.hpp"

using core::json::Json;
using models::Workspace;

TEST(WorkspaceRecord, GoldenFileAndDefaults) {
  Workspace w;
  w.id = "0123456789ab";
  w.name = "Site";
  w.path = "/home/u/site";
  w.created_at = "2026-01-02T03:04:05.123+00:00";
  w.updated_at = "2026-01-02T03:04:06+00:00";
  w.company_id = "acme";
  std::string text = core::json::dump_pretty(w.to_json());
  EXPECT_TRUE(testing_support::matches_golden("workspace.json", text));
  auto back = Workspace::from_json(*core::json::parse_strict(text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, w);

  auto minimal = Workspace::from_json(
      *core::json::parse_strict(R"({"id":"i","name":"n","path":"p","created_at":"c","updated_at":"u"})"));
  ASSERT_TRUE(minimal.ok());
  EXPECT_FALSE(minimal->builtin);
  EXPECT_EQ(minimal->company_id, "default");
}

TEST(WorkspaceRecord, RequiredAndRepeatedKeys) {
  // The first text lacks path, the second lacks updated_at, and the third gives builtin twice. The
  // repeat is refused even though builtin itself may be left out.
  for (const char* text : {R"({"id":"i","name":"n","created_at":"c","updated_at":"u"})",
                           R"({"id":"i","name":"n","path":"p","created_at":"c"})",
                           R"({"id":"i","name":"n","path":"p","created_at":"c","updated_at":"u","builtin":true,"builtin":false})"}) {
    EXPECT_FALSE(Workspace::from_json(*core::json::parse_strict(text)).ok()) << text;
  }
}
