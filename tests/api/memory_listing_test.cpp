// The listing step of the memory view: filters and scope labels of loaded entries, with
// folders compared as paths.
#include <gtest/gtest.h>

#include "api/memory/memory.hpp"

namespace {

namespace fs = std::filesystem;
using memory::MemoryEntry;

// Checks the listing step on entries made in memory, so no memory folder is read. Pairs of folder
// and entry go through memory_list_entries, and labels() flattens the result into one string,
// which lets a single comparison cover ids, scopes and order. The second test calls
// memory_matches_filters directly with a table of cases.
MemoryEntry entry(std::string id, std::string body, std::vector<std::string> tags = {}, std::string kind = "fact") {
  MemoryEntry e;
  e.id = std::move(id);
  e.body = std::move(body);
  e.tags = std::move(tags);
  e.kind = std::move(kind);
  return e;
}

std::string labels(const core::json::Json& list) {
  std::string out;
  for (const auto& e : list) out += e["id"].get<std::string>() + ":" + e["scope"].get<std::string>() + " ";
  return out;
}

TEST(MemoryListing, LabelsFollowTheFolderAsAPath) {
  const fs::path company = "/d/ai/companies/default/memory";
  const fs::path channels = "/d/ai/channels";
  // "channels2" begins with the text "channels" but is another folder, so a plain prefix test
  // would mislabel it; doubled and trailing slashes must not matter.
  const std::vector<std::pair<fs::path, MemoryEntry>> in = {
      {"/d/ai/companies//default/memory/", entry("g", "x")},
      {"/d/ai/channels/tg_1/memory", entry("c", "x")},
      {"/d/ai/channels2/tg_1/memory", entry("s", "x")},
      {"/d/ai/sessions/repo/memory", entry("w", "x")},
  };
  api::MemoryListQuery q;
  EXPECT_EQ(labels(api::memory_list_entries(in, q, company, channels)), "g:global c:channel s:workspace w:workspace ");
  // Asking for "workspace" drops the global entry but keeps the channel's.
  q.scope = "workspace";
  EXPECT_EQ(labels(api::memory_list_entries(in, q, "/d/ai/companies/default/memory/", channels)),
            "c:channel s:workspace w:workspace ");
  // These values do not narrow the list, and the capital W shows that case counts.
  for (const char* other : {"Workspace", "global", "channel"}) {
    q.scope = other;
    EXPECT_EQ(api::memory_list_entries(in, q, company, channels).size(), 4u) << other;
  }
}

TEST(MemoryListing, Filters) {
  const MemoryEntry e = entry("e", "Deploy uses the Staging key", {"Ops-Team", "ci"}, "task");
  // The query ignores case and matches part of the body or of a tag; kind and tag must match
  // exactly. Empty filters pass, and the others must hold together.
  struct Case {
    const char* query;
    const char* kind;
    const char* tag;
    bool pass;
  } cases[] = {
      {"", "", "", true},           {"STAGING", "", "", true},  {"team", "", "", true},
      {"prod", "", "", false},      {"", "task", "", true},     {"", "Task", "", false},
      {"", "", "ci", true},         {"", "", "Ops", false},     {"", "", "ops-team", false},
      {"deploy", "task", "ci", true}, {"deploy", "fact", "ci", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api::memory::memory_matches_filters(e, c.query, c.kind, c.tag), c.pass)
        << c.query << "|" << c.kind << "|" << c.tag;
  // Lower-casing is Unicode's, not ASCII's only.
  EXPECT_TRUE(api::memory::memory_matches_filters(entry("p", "Ärger im Büro"), "ÄRGER", "", ""));
}

}  // namespace
