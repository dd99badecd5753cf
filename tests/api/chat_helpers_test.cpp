// The pure pieces of the chat turn runner: attachment parts and file context, title rules,
// the effort normaliser, one-off model configurations and the speech gateway address.
#include <gtest/gtest.h>

#include "api/chat/chat.hpp"
#include "agent/speech_tools/speech_tools.hpp"
#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "test_support.hpp"

namespace {

using core::json::Json;

// Shorthand that lets the tables below hold attachments and expected parts as plain JSON text.
Json j(const char* text) { return Json::parse(text); }

// Each row pins one rule. An attachment becomes an image part when its kind is "image" or its mime
// starts with lower-case "image/", so "IMAGE/PNG" and a bare "image" both end up as files. A
// dataUrl member that is present but null still wins over data_url and gives an empty URL. A name
// that is missing or not a string falls back to "image" or "file", and an attachment that is not
// an object still yields a file part.
TEST(ChatAttachments, PartsFollowKindMimeAndUrlRules) {
  struct Case {
    const char* attachment;
    const char* part;
  } cases[] = {
      {R"({"mime":"image/jpeg","dataUrl":"data:x"})", R"({"type":"image","name":"image","mime":"image/jpeg","dataUrl":"data:x"})"},
      {R"({"kind":"image","data_url":"data:y"})", R"({"type":"image","name":"image","mime":"","dataUrl":"data:y"})"},
      {R"({"kind":"image","dataUrl":null,"data_url":"data:y"})", R"({"type":"image","name":"image","mime":"","dataUrl":""})"},
      {R"({"mime":"IMAGE/PNG","name":"a.png"})", R"({"type":"file","name":"a.png","mime":"IMAGE/PNG","content":""})"},
      {R"({"kind":"audio","name":"n.txt","content":"hi"})", R"({"type":"file","name":"n.txt","mime":"","content":"hi"})"},
      {R"("bare")", R"({"type":"file","name":"file","mime":"","content":""})"},
      {R"({"mime":"image","name":7})", R"({"type":"file","name":"file","mime":"image","content":""})"},
  };
  for (const auto& c : cases) {
    auto parts = api::sessions::build_attachment_parts({j(c.attachment)});
    ASSERT_EQ(parts.size(), 1u);
    // The expected text is parsed and dumped again, so its spacing plays no part in the
    // comparison.
    EXPECT_EQ(parts[0].dump(), j(c.part).dump()) << c.attachment;
  }
}

TEST(ChatAttachments, FileContextJoinsNamedBlocksAndSkipsImages) {
  // Two of the four entries survive: the unnamed one takes the heading attached_file, while the
  // image and the file with empty content leave no block behind. A blank line separates the blocks
  // and nothing follows the last.
  std::vector<Json> files = {j(R"({"name":"a.txt","content":"x"})"), j(R"({"content":"y"})"),
                             j(R"({"kind":"image","dataUrl":"data:z"})"), j(R"({"name":"e","content":""})")};
  EXPECT_EQ(api::sessions::file_context(files),
            "=== ATTACHED FILE: a.txt ===\nx\n\n=== ATTACHED FILE: attached_file ===\ny");
  // With images alone the context is an empty string, without a stray heading.
  EXPECT_EQ(api::sessions::file_context({j(R"({"kind":"image","dataUrl":"d"})")}), "");
  // Images for the run: the first present URL member decides.
  std::vector<Json> images = {j(R"({"kind":"image","dataUrl":"a"})"), j(R"({"kind":"image","dataUrl":null,"data_url":"b"})"),
                              j(R"({"kind":"image","data_url":"c"})"), j(R"({"kind":"file","dataUrl":"d"})")};
  // "b" is missing because the null dataUrl before it already settled that image as having no URL;
  // "d" is missing because its kind is "file".
  EXPECT_EQ(api::sessions::attachment_images(images), (std::vector<std::string>{"a", "c"}));
}

TEST(ChatTitles, DefaultTitlesAreMatchedByteForByte) {
  // An empty title counts as default, as do the localised ones and "Session - " followed by a
  // number.
  for (const char* t : {"", "New Session", "New session", "Session - 3", "新建会话", "گفتگوی جدید"})
    EXPECT_TRUE(api::is_default_title(t)) << t;
  // A change of case, one trailing blank, or a missing or non-numeric session number is enough to
  // make a title the user's own.
  for (const char* t : {"NEW SESSION", "New Session ", "Session -", "Session -x", "Talk"})
    EXPECT_FALSE(api::is_default_title(t)) << t;
}

TEST(ChatTitles, TruncateCollapsesWhiteSpaceAndCountsCharacters) {
  std::string s81(81, 'a'), s80(80, 'b');
  // The limit includes the dots: 81 characters become 77 plus 3, exactly 80, while a title of
  // exactly 80 is left whole.
  EXPECT_EQ(api::truncate_title(s81, 80), std::string(77, 'a') + "...");
  EXPECT_EQ(api::truncate_title(s80, 80), s80);
  EXPECT_EQ(api::truncate_title("  one \n\t two   three ", 80), "one two three");
  // 79 letters with runs of blanks between them collapse below the limit.
  std::string spaced;
  // The loop builds 200 bytes: 40 times an "x" and four blanks. Collapsing leaves 40 letters and
  // 39 single blanks, and the trailing run is dropped, which makes 79. Measuring before collapsing
  // would cut this title needlessly.
  for (int i = 0; i < 40; ++i) spaced += "x    ";
  EXPECT_EQ(api::truncate_title(spaced, 80).size(), 79u);
  EXPECT_FALSE(api::truncate_title(spaced, 80).ends_with("..."));
  std::string persian;
  // This letter takes two bytes in UTF-8, so the title is 200 bytes but 100 characters. Cutting by
  // characters keeps 77 whole letters and the dots; cutting by bytes could split a letter.
  for (int i = 0; i < 100; ++i) persian += "س";
  std::string cut = api::truncate_title(persian, 80);
  EXPECT_EQ(core::text::char_count(cut), 80u);
  EXPECT_TRUE(cut.ends_with("..."));
  // A limit shorter than the dots still returns all three, so here the result is longer than the
  // limit.
  EXPECT_EQ(api::truncate_title("abc", 2), "...");
}

TEST(ChatEffort, NormaliserKeepsOnlyKnownLevels) {
  // Surrounding blanks and case are ignored, and the result is the lower-case form.
  EXPECT_EQ(api::normalize_reasoning_effort(std::string(" High ")), "high");
  EXPECT_EQ(api::normalize_reasoning_effort(std::string("XHIGH")), "xhigh");
  // "off" is a level of its own and comes back as a value, unlike the unknown words below, which
  // come back as nullopt.
  EXPECT_EQ(api::normalize_reasoning_effort(std::string(" OFF ")), "off");
  for (const char* bad : {"none", "minimal", "", "max"})
    EXPECT_EQ(api::normalize_reasoning_effort(std::string(bad)), std::nullopt) << bad;
  EXPECT_EQ(api::normalize_reasoning_effort(std::nullopt), std::nullopt);
}

// Gives each test its own application state in the data folder of the base fixture, so providers
// added by one test are not seen by another.
class ModelConfigTest : public testing_support::DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    app_ = app_state::AppState::new_in_dir(dir());
  }
  // Adds one provider and its models, given as pairs of id and tier, and returns the new
  // provider's id. The enabled flag applies to all models of the call.
  std::string add_provider(const std::string& name, const std::string& base, const std::string& key,
                           std::vector<std::pair<std::string, std::string>> models, bool enabled) {
    return app_->providers.with([&](stores::providers::ProviderStore& s) {
      auto p = s.create_provider(name, base, key);
      for (const auto& [id, tier] : models) {
        s.add_model(p.id, id, id);
        // An empty tier in the pair means that no tier is set on the model.
        if (!tier.empty()) s.set_model_tier(p.id, id, tier);
        s.set_model_enabled(p.id, id, enabled);
      }
      return p.id;
    });
  }
  std::shared_ptr<app_state::AppState> app_;
};

TEST_F(ModelConfigTest, GivenModelKeepsGivenValuesWithoutTheStore) {
  add_provider("p", "http://p", "k", {{"m1", ""}}, true);
  // A non-empty model settles the choice: the blank provider becomes "openai", and nothing of the
  // enabled stored provider, neither its address nor its key, leaks into the result.
  auto c = api::resolve_llm_config(*app_, std::string("mine"), std::string(""), std::string("key"), std::string(""));
  EXPECT_EQ(c.provider, "openai");
  EXPECT_EQ(c.model, "mine");
  EXPECT_EQ(c.api_key, "key");
  EXPECT_EQ(c.base_url, "");  // a given empty value stays empty, not absent
}

TEST_F(ModelConfigTest, WithoutModelTheStoredDefaultOrFreeTierDecides) {
  // An empty model counts as no model, and the given provider "anthropic" is then ignored too.
  // With nothing stored, the built-in pair checked below is the last resort.
  auto none = api::resolve_llm_config(*app_, std::string(""), std::string("anthropic"), std::nullopt, std::nullopt);
  EXPECT_EQ(none.provider, "openai");
  EXPECT_EQ(none.model, "gpt-4o");
  EXPECT_EQ(api::providers_default_model_id(*app_), "");

  // Both providers are added with their models disabled, so no default exists and the free tier
  // decides. "fm2" comes first but its tier is written "Free"; the match is case-sensitive, so
  // "fm" is chosen, disabled or not.
  add_provider("paid", "http://a", "ka", {{"pm", "paid"}, {"fm2", "Free"}}, false);
  add_provider("cheap", "http://b", "", {{"fm", "free"}}, false);
  auto free = api::resolve_llm_config(*app_, std::nullopt, std::nullopt, std::string("given"), std::nullopt);
  EXPECT_EQ(free.model, "fm");
  EXPECT_EQ(free.provider, "cheap");
  EXPECT_EQ(free.api_key, std::nullopt);  // empty stored key: absent, the given key plays no part
  EXPECT_EQ(free.base_url, "http://b");
  // The free-tier fallback does not turn "fm" into the default model.
  EXPECT_EQ(api::providers_default_model_id(*app_), "");

  // One enabled model takes precedence over the free tier, although it was added last. Its empty
  // stored address comes back as absent, where an empty address given by the caller stayed empty
  // in the test above.
  add_provider("live", "", "kl", {{"on", ""}}, true);
  auto def = api::resolve_llm_config(*app_, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(def.model, "on");
  EXPECT_EQ(def.api_key, "kl");
  EXPECT_EQ(def.base_url, std::nullopt);
  EXPECT_EQ(api::providers_default_model_id(*app_), "on");
}

TEST_F(ModelConfigTest, ImageSupportByNamedProviderElseFirstMatch) {
  auto a = add_provider("a", "http://a", "k", {{"vision", ""}}, true);
  // The same model id gets opposite flags under two providers, so the answers below can differ
  // only if the provider id is honoured.
  app_->providers.with([&](stores::providers::ProviderStore& s) { s.set_model_image_support(a, "vision", true); });
  auto b = add_provider("b", "http://b", "k", {{"vision", ""}}, true);
  app_->providers.with([&](stores::providers::ProviderStore& s) { s.set_model_image_support(b, "vision", false); });
  EXPECT_TRUE(api::providers::model_supports_image(*app_, a, "vision"));
  EXPECT_FALSE(api::providers::model_supports_image(*app_, b, "vision"));
  // A blank model id is refused even with a valid provider.
  EXPECT_FALSE(api::providers::model_supports_image(*app_, a, "  "));
  EXPECT_FALSE(api::providers::model_supports_image(*app_, "", "unknown"));
}

TEST(SpeechGateway, AddressAndKeyFromToolsOrModelSettings) {
  models::Provider p;
  // Outer blanks, the trailing slash and then "/v1" are removed, leaving the bare host address.
  p.base_url = " https://api.example.com/v1/ ";
  p.api_key = "model-key";
  EXPECT_EQ(agent::speech_tools::speech_gateway(p), std::make_pair(std::string("https://api.example.com"), std::string("model-key")));
  // Once set, the tools address and key replace the model ones; both trailing slashes go.
  p.tools_base_url = "https://tools.example.com//";
  p.tools_key = "tools-key";
  EXPECT_EQ(agent::speech_tools::speech_gateway(p), std::make_pair(std::string("https://tools.example.com"), std::string("tools-key")));
  // This reduces to nothing, and the result stays empty rather than falling back to base_url.
  p.tools_base_url = "/v1/";
  EXPECT_EQ(agent::speech_tools::speech_gateway(p).first, "");
  // The suffix is matched by case, so "V1" stays.
  p.tools_base_url = "http://x/V1";
  EXPECT_EQ(agent::speech_tools::speech_gateway(p).first, "http://x/V1");
}

}  // namespace
