// The model choice of the skill endpoints that call a model (make-skill, skill updates): a
// stored provider named by `provider_id` completes what the request leaves out.
#include <gtest/gtest.h>

#include "api/skills/update.hpp"
#include "app_state/app_state.hpp"
#include "test_support.hpp"

namespace {

using opt = std::optional<std::string>;

class SkillModelChoiceTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
    // One provider has an address, a key and a model, the other has an empty address and key, so
    // the rows can tell a stored value from a stored blank. Only the first has a model, which
    // leaves a single choice when the request names none.
    app_->providers.with([&](stores::providers::ProviderStore& s) {
      full_ = s.create_provider("stored-kind", "http://stored.test/v1", "sk-stored").id;
      bare_ = s.create_provider("bare-kind", "", "").id;
      s.add_model(full_, "stored-model", "Stored");
    });
  }
  std::shared_ptr<app_state::AppState> app_;
  std::string full_, bare_;
};

TEST_F(SkillModelChoiceTest, AStoredProviderCompletesOnlyWhatTheRequestLeavesOut) {
  // An unset optional means that the request left the field out, an empty string that it was sent
  // empty. The second row depends on this: its key "" is kept and not replaced by "sk-stored".
  struct Row {
    const char* what;
    opt provider_id, provider, key, base;
    opt want_provider, want_key, want_base;
  };
  const std::string full = full_, bare = bare_;
  const Row rows[] = {
      {"stored provider fills key and address, its name wins", full, "asked-kind", {}, {}, "stored-kind", "sk-stored",
       "http://stored.test/v1"},
      {"an empty key and a given address count as given", full, {}, "", "http://asked.test", "stored-kind", "",
       "http://asked.test"},
      {"a stored provider's empty key and address fill nothing", bare, "asked-kind", {}, {}, "bare-kind", {}, {}},
      {"an id that names no provider changes nothing", "nobody", "asked-kind", "sk-asked", {}, "asked-kind", "sk-asked",
       {}},
      {"an empty id is no id", "", "asked-kind", {}, "http://asked.test", "asked-kind", {}, "http://asked.test"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto c = api::resolve_request_llm(*app_, std::string("m1"), r.provider, r.provider_id, r.key, r.base);
    EXPECT_EQ(c.model, "m1");
    // Each row sets want_provider, as this dereference requires; key and address stay optional
    // because unset is an expected result for them.
    EXPECT_EQ(c.provider, *r.want_provider);
    EXPECT_EQ(c.api_key, r.want_key);
    EXPECT_EQ(c.base_url, r.want_base);
  }
}

TEST_F(SkillModelChoiceTest, WithoutAModelTheProviderStoreChoosesAndTheAskedKindIsNotUsed) {
  auto c = api::resolve_request_llm(*app_, std::nullopt, std::string("asked-kind"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(c.model, "stored-model");
  // The kind sent with the request is dropped along with the missing model, so the result comes
  // from the store as a whole.
  EXPECT_NE(c.provider, "asked-kind");
  EXPECT_EQ(c.api_key, opt("sk-stored"));
  // An empty model name counts as a missing one.
  auto blank = api::resolve_request_llm(*app_, std::string(""), std::string("asked-kind"), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(blank.model, "stored-model");
}

}  // namespace
