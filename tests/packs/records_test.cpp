// Pack records: required members, defaults, type errors with their position, and the
// writers' member order.
#include <gtest/gtest.h>

#include "packs/records.hpp"

namespace {

using packs::Json;

// Returns the keys in stored order, so comparing the result checks the member order as well as the
// set of members.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Members left out of the input are still written, with their defaults, and in this fixed order.
// Reading and writing a minimal manifest therefore makes it longer.
TEST(PackRecords, MinimalManifestReadsWithDefaultsAndWritesElevenMembers) {
  auto m = packs::read_json_text<packs::PackManifest>(R"({"format":1,"id":"p","name":"P"})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->description, "");
  EXPECT_TRUE(m->workspaces.empty());
  EXPECT_TRUE(m->settings.empty());
  EXPECT_EQ(keys(m->to_json()),
            (std::vector<std::string>{"format", "id", "name", "description", "version", "author", "company_name",
                                      "workspaces", "staff", "requirements", "settings"}));
}

TEST(PackRecords, ManifestRefusalsNameTheFieldAndPosition) {
  struct Case {
    const char* text;
    const char* error_start;  // "" when the text reads
  };
  const Case cases[] = {
      {R"({"format":"1","id":"p","name":"P"})", "invalid type"},
      {R"({"format":2,"id":"p","name":"P"})", ""},  // reads; the manifest reader refuses it
      {"{\"id\":\"p\",\n\"name\":\"P\"}", "missing field `format` at line 2 column 11"},
      {R"({"format":1,"format":1,"id":"p","name":"P"})", "duplicate field `format`"},
      {R"({"format":1,"id":"p","name":"P","staff":null})", "invalid type"},
      {R"({"format":1,"id":"p","name":"P","workspaces":[{"key":"w"}]})", "missing field `name`"},
      {R"({"format":1,"id":"p","name":"P","requirements":[{"kind":"skill","id":"x"}]})", "missing field `title`"},
      {R"({"format":1,"id":"p", "name":"P"} x)", "line 1"},
  };
  for (const auto& c : cases) {
    auto m = packs::read_json_text<packs::PackManifest>(c.text);
    if (std::string(c.error_start).empty()) {
      EXPECT_TRUE(m.ok()) << c.text;
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      // The text may occur anywhere in the message, so a row can leave out the position or
      // whatever surrounds the part it cares about.
      EXPECT_NE(m.error().message.find(c.error_start), std::string::npos) << c.text << " -> " << m.error().message;
    }
  }
}

TEST(PackRecords, EntriesTakeTheirDefaults) {
  auto s = packs::PackSetting::from_json(Json::parse(R"({"key":"k","label":"L"})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->kind, "text");
  // The member cannot be called default in C++, so it has another name than its JSON key. It is
  // written even when null, as the key list below shows.
  EXPECT_TRUE(s->default_value.is_null());
  EXPECT_EQ(keys(s->to_json()), (std::vector<std::string>{"key", "label", "kind", "options", "default"}));
  auto r = packs::PackRequirement::from_json(Json::parse(R"({"kind":"skill","id":"x","title":"X"})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->description, "");
  EXPECT_FALSE(r->optional);
  auto w = packs::PackWorkspace::from_json(Json::parse(R"({"key":"w1","name":"W"})"));
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->path, "");
  // An id alone is not enough for a workflow pick.
  EXPECT_FALSE(packs::PackWorkflowPick::from_json(Json::parse(R"({"id":"f"})")).ok());
}

TEST(PackRecords, AnswersAndIncludeSelections) {
  auto empty = packs::PackInstallAnswers::from_json(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->pack_root, "");
  // Absent and null both leave the optional without a value, while an empty array sets it to an
  // empty list. The difference has to survive parsing, because an empty selection is not the same
  // as no selection.
  EXPECT_FALSE(empty->include.staff.has_value());
  EXPECT_TRUE(empty->settings.is_object());

  auto null_staff = packs::PackInstallAnswers::from_json(Json::parse(R"({"include":{"staff":null}})"));
  ASSERT_TRUE(null_staff.ok());
  EXPECT_FALSE(null_staff->include.staff.has_value());
  auto none = packs::PackInstallAnswers::from_json(Json::parse(R"({"include":{"staff":[]}})"));
  ASSERT_TRUE(none.ok());
  ASSERT_TRUE(none->include.staff.has_value());
  EXPECT_TRUE(none->include.staff->empty());
  // Settings default to an empty-handed object when left out, but a value of another type is
  // refused, not replaced by the default.
  EXPECT_FALSE(packs::PackInstallAnswers::from_json(Json::parse(R"({"settings":[1]})")).ok());
}

TEST(PackRecords, InstallRecordSkipsUnknownMembersAndNeedsCompany) {
  auto rec = packs::PackInstallRecord::from_json(
      Json::parse(R"({"pack":"p","name":"P","company_id":"c","instance_id":"zz","settings":{"b":1,"a":2}})"));
  ASSERT_TRUE(rec.ok());
  Json back = rec->to_json();
  // Unknown members are accepted on reading and then lost, so a read followed by a write does not
  // preserve them.
  EXPECT_FALSE(back.contains("instance_id"));
  // The settings keep their input order; a JSON type that sorts its keys would give a before b.
  EXPECT_EQ(keys(back["settings"]), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(packs::PackInstallRecord::from_json(Json::parse(R"({"pack":"p","name":"P"})")).ok());

  packs::PackInstallResult result;
  result.instance_id = "abc";
  // Only instance_id was set, yet the whole set of members is written, so readers need not handle
  // absent ones.
  EXPECT_EQ(keys(result.to_json()),
            (std::vector<std::string>{"ok", "instance_id", "company_id", "company_name", "company_created",
                                      "workspaces", "staff", "groups", "workflows", "warnings", "remaining"}));
}

}  // namespace
