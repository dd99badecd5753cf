/*
 * Pins the JSON form of providers and their models, and the guess of a model's modalities from its
 * identifier. Records are read from JSON text, then compared as objects or written out again and
 * compared character by character, so key order and left-out fields are part of what is checked. A
 * change to the written form therefore has to be matched in the golden file and in the strings
 * here.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "models/provider.hpp"
#include "test_support.hpp"

using core::json::Json;
using models::Model;
using models::ModalityHint;
using models::Provider;

namespace {

// Uses EXPECT because ASSERT needs a function returning void; after bad text the caller goes on
// with a default Json value.
Json parse(std::string_view text) {
  auto v = core::json::parse_strict(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// One model sets the optional fields and the other leaves nearly all of them unset, so the round
// trip covers both forms.
Provider full_provider() {
  Provider p;
  p.id = "a1b2c3d4e5f6";
  p.name = "Local";
  p.base_url = "http://127.0.0.1:1234/v1";
  p.api_key = "sk-local";
  p.tools_base_url = "http://127.0.0.1:1234/tools";
  p.tools_key = "tk";
  Model full;
  full.id = "gpt-4o";
  full.name = "GPT-4o";
  full.supports_thinking = true;
  full.reasoning_effort = "high";
  full.supported_efforts = std::vector<std::string>{"high", "low", "medium"};
  full.effort_format = "reasoning_effort";
  full.tier = "pro";
  full.is_default = true;
  full.supports_image = true;
  // A false that is set differs from an unset value: it is written to the file, and equality after
  // reading depends on it.
  full.supports_audio = false;
  full.supports_video = true;
  full.enabled = true;
  full.tools = {"web_search"};
  Model plain;
  plain.id = "llama3";
  plain.name = "llama3";
  plain.enabled = false;
  // An empty list is likewise not the same as no list, and must survive the round trip as empty.
  plain.supported_efforts = std::vector<std::string>{};
  p.models = {full, plain};
  return p;
}

}  // namespace

TEST(ProviderRecord, GoldenFileAndRoundTrip) {
  Provider p = full_provider();
  std::string text = core::json::dump_pretty(p.to_json());
  EXPECT_TRUE(testing_support::matches_golden("provider.json", text));
  auto back = Provider::from_json(parse(text));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, p);
}

TEST(ProviderRecord, MinimalObjectsTakeDefaults) {
  auto m = Model::from_json(parse(R"({"id":"m","name":"M"})"));
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->enabled);
  EXPECT_FALSE(m->is_default);
  EXPECT_FALSE(m->supports_thinking || m->reasoning_effort || m->supported_efforts || m->effort_format || m->tier ||
               m->supports_image || m->supports_audio || m->supports_video);
  // Unset optionals and a false is_default are left out, while enabled and tools are written even
  // at their defaults.
  EXPECT_EQ(core::json::dump_compact(m->to_json()), R"({"id":"m","name":"M","enabled":true,"tools":[]})");

  // The unknown key is accepted on reading and is gone from the output; missing strings come back
  // as empty ones.
  auto p = Provider::from_json(parse(R"({"id":"p","name":"P","extra":1})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(core::json::dump_compact(p->to_json()),
            R"({"id":"p","name":"P","base_url":"","api_key":"","models":[],"tools_base_url":"","tools_key":""})");
}

TEST(ProviderRecord, NullOptionalsAndSkipRules) {
  auto m = Model::from_json(parse(R"({"id":"m","name":"M","tier":null,"is_default":false,"supported_efforts":[]})"));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->tier);
  ASSERT_TRUE(m->supported_efforts);
  EXPECT_TRUE(m->supported_efforts->empty());
  EXPECT_EQ(core::json::dump_compact(m->to_json()),
            R"({"id":"m","name":"M","supported_efforts":[],"enabled":true,"tools":[]})");
  // The false read above was dropped on output, but true is written. supports_image shows the
  // other rule: once set, even false is written.
  m->is_default = true;
  m->tier = "t";
  m->supports_image = false;
  EXPECT_EQ(core::json::dump_compact(m->to_json()),
            R"({"id":"m","name":"M","supported_efforts":[],"tier":"t","is_default":true,"supports_image":false,)"
            R"("enabled":true,"tools":[]})");
}

// Null is refused for enabled, a plain boolean, although the optional tier accepts it.
TEST(ProviderRecord, UnreadableObjects) {
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"name":"M"})", "missing field `id`"},
           {R"({"id":"m"})", "missing field `name`"},
           {R"({"id":"m","name":"M","id":"n"})", "duplicate field `id`"},
           {R"({"id":"m","name":"M","enabled":null})", "invalid type: null, expected a boolean"},
           {R"({"id":"m","name":"M","tools":"x"})", "invalid type: string \"x\", expected a sequence"},
       }) {
    auto m = Model::from_json(parse(c.json));
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_EQ(m.error().message, c.error) << c.json;
  }
  EXPECT_FALSE(Provider::from_json(parse(R"({"name":"P"})")).ok());
  EXPECT_FALSE(Provider::from_json(parse(R"({"id":"p"})")).ok());
  // One bad model makes the whole provider unreadable.
  EXPECT_FALSE(Provider::from_json(parse(R"({"id":"p","name":"P","models":[{"id":"m"}]})")).ok());
}

TEST(ModalityHint, GuessesFromIdentifier) {
  struct Case {
    const char* id;
    ModalityHint want;
  };
  // Upper and lower case match alike, as "O1" shows. A leading o is not enough: "o3-mini" gets a
  // hint, "o2-foo" and a lone "o" get none. The realtime name sets the second flag on top of the
  // two that GPT-4o-mini has, and an unknown or empty identifier leaves all three false.
  for (const Case& c : std::initializer_list<Case>{
           {"GPT-4o-mini", {true, false, true}},
           {"gpt-4o-realtime-preview", {true, true, true}},
           {"o3-mini", {true, false, false}},
           {"O1", {true, false, false}},
           {"o2-foo", {false, false, false}},
           {"whisper-1", {false, true, false}},
           {"qwen2.5-vl-72b", {true, false, true}},
           {"claude-3-haiku", {true, false, false}},
           {"llama3", {false, false, false}},
           {"", {false, false, false}},
           {"o", {false, false, false}},
       }) {
    EXPECT_EQ(models::model_modality_hint(c.id), c.want) << c.id;
  }
}
