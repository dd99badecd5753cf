// A record declared with core::record: one table line per field drives reading and writing.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"

using core::json::Json;
using namespace core::record;

namespace {

enum class Tone { Plain, Loud, Quiet };
// Gives the text form for both directions. Its order is also the order in which the error for an
// unknown name lists the choices.
constexpr std::array kToneNames{EnumName<Tone>{Tone::Plain, "plain"}, EnumName<Tone>{Tone::Loud, "loud"},
                                EnumName<Tone>{Tone::Quiet, "quiet"}};

// A nested record, held by Sample both in a list and in a map. The defaulted comparison is what
// lets the round trip compare whole samples.
struct Item {
  std::string name;
  uint32_t size = 0;
  static core::Result<Item> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Item&) const = default;
};

// The initialisers here are the defaults for absent keys: `{"id":"a"}` reads with a count of 3 and
// the tone Plain. The optional members keep "not set" apart from an empty text or false.
struct Sample {
  std::string id;
  std::string folder;
  uint32_t count = 3;
  std::optional<std::string> note;
  std::optional<bool> flag;
  bool pinned = false;
  float ratio = 0.6f;
  Tone tone = Tone::Plain;
  std::vector<Item> items;
  std::map<std::string, Item> by_name;
  static core::Result<Sample> from_json(const Json& v);
  Json to_json() const;
  bool operator==(const Sample&) const = default;
};

// The tables name members by pointer, so they stand after the complete structs and before the
// from_json and to_json definitions that use them. Only `name` must be present; a missing `size`
// stays 0.
constexpr auto kItem = table<Item>("Item",
    field<&Item::name>("name", Required),
    field<&Item::size>("size"));

// A key computed from other members: written, ignored on reading.
bool write_label(const Sample& s, Json& out) {
  // For the id `a` and the default count this gives `a#3`.
  out = s.id + "#" + std::to_string(s.count);
  return true;
}

// The line order here is the order of the written keys, whatever order the input had. OmitDefault
// drops a key whose member still has its default, so `note` and `pinned` can be missing from the
// output while an unset `flag` is written as null. `label` has no reader.
constexpr auto kSample = table<Sample>("Sample",
    field<&Sample::id>("id", Required),
    field<&Sample::folder>("folder").or_alias("dir"),
    field<&Sample::count>("count"),
    field<&Sample::note>("note", OmitDefault),
    field<&Sample::flag>("flag"),
    field<&Sample::pinned>("pinned", OmitDefault),
    field<&Sample::ratio>("ratio"),
    field<&Sample::tone, EnumCodec<kToneNames>>("tone"),
    field<&Sample::items>("items"),
    field<&Sample::by_name>("by_name"),
    custom<Sample>("label", nullptr, write_label));

core::Result<Item> Item::from_json(const Json& v) { return kItem.read(v); }
Json Item::to_json() const { return kItem.write(*this); }
core::Result<Sample> Sample::from_json(const Json& v) { return kSample.read(v); }
Json Sample::to_json() const { return kSample.write(*this); }

// Returns an empty text when the sample reads. A failure of the parser gets the prefix `parse: `,
// so an expected text without it proves that the record reader made the complaint; for the
// repeated keys this means that parsing lets both through.
std::string read_error(const std::string& text) {
  auto v = core::json::parse_strict(text);
  if (!v) return "parse: " + v.error().message;
  auto r = Sample::from_json(*v);
  return r.ok() ? "" : r.error().message;
}

}  // namespace

TEST(RecordTable, ReadErrors) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // "" reads
  };
  // The error texts are compared whole, so a change of wording breaks them. An alias beside its
  // key is reported under the main name, `folder`, although `dir` came first. In the last case the
  // bad `count` stands before the second `id`, so the type error is the one returned.
  const Case cases[] = {
      {"minimal", R"({"id":"a"})", ""},
      {"unknown keys and any order", R"({"later":[1],"count":2,"id":"a","folder":"f"})", ""},
      {"computed key is ignored", R"({"id":"a","label":5})", ""},
      {"missing required", R"({"count":2})", "missing field `id`"},
      {"missing required in a nested record", R"({"id":"a","items":[{"size":1}]})", "missing field `name`"},
      {"repeated key", R"({"id":"a","count":1,"count":2})", "duplicate field `count`"},
      {"alias beside its key", R"({"id":"a","dir":"x","folder":"y"})", "duplicate field `folder`"},
      {"text for a number", R"({"id":"a","count":"2"})", "invalid type: string \"2\", expected u32"},
      {"null for a text", R"({"id":null})", "invalid type: null, expected a string"},
      {"negative count", R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"wrong type in a map of records", R"({"id":"a","by_name":{"x":{"name":"x","size":true}}})",
       "invalid type: boolean `true`, expected u32"},
      {"unknown enum name", R"({"id":"a","tone":"shout"})",
       "unknown variant `shout`, expected one of `plain`, `loud`, `quiet`"},
      {"not an object", "[1]", "invalid type: sequence, expected struct Sample"},
      {"the first error in file order wins", R"({"count":"x","id":"a","id":"b"})",
       "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.what;
}

TEST(RecordTable, DefaultsAliasAndOptionals) {
  // A null reads as unset for both optionals, the alias `dir` fills `folder`, and the integer 1 is
  // accepted for the float `ratio`.
  auto s = Sample::from_json(Json::parse(R"({"id":"a","dir":"/w","flag":null,"note":null,"ratio":1})"));
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->folder, "/w");
  EXPECT_EQ(s->count, 3u);  // the member's own default
  EXPECT_EQ(s->tone, Tone::Plain);
  EXPECT_FALSE(s->note.has_value());
  EXPECT_FALSE(s->flag.has_value());
  EXPECT_EQ(s->ratio, 1.0f);
}

TEST(RecordTable, WritesTableOrderAndSkipsDefaultsMarkedSo) {
  Sample s;
  s.id = "a";
  // An unset `note` and a false `pinned` are left out; the unset `flag` is null; the alias
  // is never written; 0.6f is written as 0.6.
  EXPECT_EQ(core::json::dump_compact(s.to_json()),
            R"({"id":"a","folder":"","count":3,"flag":null,"ratio":0.6,"tone":"plain","items":[],)"
            R"("by_name":{},"label":"a#3"})");
  // Once these differ from their defaults, `note` and `pinned` appear at their places in the
  // table, not at the end. `flag` is still unset, yet its key is there.
  s.note = "n";
  s.pinned = true;
  s.tone = Tone::Quiet;
  Json j = s.to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "folder", "count", "note", "flag", "pinned", "ratio", "tone",
                                            "items", "by_name", "label"}));
  EXPECT_EQ(j["tone"], "quiet");
}

TEST(RecordTable, RoundTrip) {
  Sample s;
  s.id = "r1";
  s.folder = "/home/ana/پروژه";
  s.count = 7;
  // An empty note is a set value, so it must be written despite OmitDefault; if it were dropped it
  // would read back as unset and the comparison would fail. The false `flag` must likewise not
  // turn into null.
  s.note = "";
  s.flag = false;
  s.pinned = true;
  // 0.15 has no exact binary form and the comparison is exact, so the written text must read back
  // to the very same float.
  s.ratio = 0.15f;
  s.tone = Tone::Loud;
  s.items = {{"x", 1}, {"y", 2}};
  s.by_name = {{"z", {"z", 9}}};
  std::string text = core::json::dump_pretty(s.to_json());
  auto back = Sample::from_json(*core::json::parse_strict(text));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s);
  // Writing the sample that was read back must give the same text again, so reading loses nothing
  // that is written.
  EXPECT_EQ(core::json::dump_pretty(back->to_json()), text);
}
