/*
 * Runs ProviderStore against a real folder, with the URL-to-name rule tested on its own first. A
 * test either writes providers.json by hand before opening a store, because merging and name
 * repair happen at opening, or builds its records through the store's own calls. Results are
 * judged by the returned records, by the file's text or existence, and by a second store on the
 * same folder, which shows what reached the disk. To learn whether one call wrote the file, a test
 * deletes it first; the open store works on from memory, so the deletion loses no records.
 */
#include <gtest/gtest.h>

#include "stores/providers.hpp"
#include "store_test_util.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using stores::providers::FieldUpdates;
using stores::providers::ProviderStore;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The fixture does not create the config folder, so a test that opens a store before writing a
// file also covers a start without one.
class Providers : public testing_support::DataDirTest {
 protected:
  fs::path folder() const { return dir() / "config"; }
  fs::path file() const { return folder() / "providers.json"; }
  // Every call builds a separate store that reads the folder at that moment, so a hand-written
  // file must be in place before the call.
  ProviderStore open() { return ProviderStore(folder()); }
  // Removes the file so a later check can tell whether an operation wrote it.
  void forget_file() { fs::remove(file()); }
};

// The arguments are pasted in without escaping, so they must not hold quotes or backslashes.
// models is the inside of a JSON array: model_json texts joined by commas, or an empty string for
// no models.
std::string provider_json(const std::string& id, const std::string& name, const std::string& base_url,
                          const std::string& key, const std::string& models) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","base_url":")" + base_url + R"(","api_key":")" + key +
         R"(","models":[)" + models + "]}";
}

// The id doubles as the name. The defaults give an enabled model that is not the default one;
// model_json("bx", true, false) gives a default that is disabled.
std::string model_json(const std::string& id, bool is_default = false, bool enabled = true) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","is_default":)" + (is_default ? "true" : "false") +
         R"(,"enabled":)" + (enabled ? "true" : "false") + "}";
}

}  // namespace

TEST(ProviderNames, FromBaseUrl) {
  struct Case {
    const char* url;
    // nullopt means the URL yields no name at all, as with blank text or a URL without a host.
    std::optional<std::string> name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"http://LOCALHOST:8080/v1", "localhost"},
           {"localhost:8080", "localhost:8080"},
           {"", std::nullopt},
           {"   ", std::nullopt},
           {"https://user:pw@Api.Example.COM:443/v1", "api.example.com"},
           {"  https://Example.com/  ", "example.com"},
           {"http://[0:0::1]:8080/x", "[::1]"},
           {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]"},
           {"http://0x7f.1/", "127.0.0.1"},
           {"http://192.168.001.5:1/", "192.168.1.5"},
           {"https://b\xc3\xbc" "cher.de/x", "xn--bcher-kva.de"},
           {"http://Stra\xc3\x9f" "e.DE:80/", "xn--strae-oqa.de"},
           {"http://M\xc3\x9c" "NCHEN.example/", "xn--mnchen-3ya.example"},
           {"https:\\\\Host.Example\\v1", "host.example"},
           {"foo://Host/x", "Host"},
           {"mailto:someone@mail.example", "mail.example"},
           {"http://exa mple.com/v1", "exa mple.com"},
           {"http://host:99999/", "host:99999"},
           {"ftp://x@/y", std::nullopt},
           {"file:///srv/models", std::nullopt},
       }) {
    EXPECT_EQ(stores::providers::name_from_base_url(c.url), c.name) << c.url;
  }
}

// A missing file counts as an empty store, not as damage, and opening alone does not create it.
TEST_F(Providers, FreshStoreIsEmptyAndWritesNothing) {
  auto store = open();
  EXPECT_TRUE(store.list().empty());
  EXPECT_FALSE(store.default_model());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Providers, MergesSharedEndpointsAtStart) {
  // b2 and a1 differ only by the trailing slash, so they count as one endpoint. a1 is kept
  // although b2 stands first in the file.
  write_file(file(), "{\"b2\":" + provider_json("b2", "Second", "http://localhost:8000", "k2", model_json("m1") + "," + model_json("m2")) +
                         ",\"a1\":" + provider_json("a1", "", "http://localhost:8000/", "", model_json("m1")) +
                         ",\"c3\":" + provider_json("c3", "Upper", "http://LOCALHOST:8000", "k3", "") + "}");
  auto store = open();
  auto ids = store.list();
  ASSERT_EQ(ids.size(), 2u);
  auto a1 = store.get_provider("a1");
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->name, "Second");  // it had none
  EXPECT_EQ(a1->api_key, "k2");
  // One model of a1 plus two of b2 make two, not three, because m1 is in both and is taken once.
  ASSERT_EQ(a1->models.size(), 2u);
  EXPECT_EQ(a1->models[1].id, "m2");
  EXPECT_EQ(a1->base_url, "http://localhost:8000/");  // the kept record's own fields stay
  EXPECT_TRUE(store.get_provider("c3"));              // letter case differs: not merged
  // No call has changed anything since opening, so the missing b2 shows that the merge itself was
  // saved.
  std::string text = read_file(file());
  EXPECT_EQ(text.find("\"b2\""), std::string::npos);
  EXPECT_EQ(stores::providers::ProviderStore(folder()).list().size(), 2u);
}

TEST_F(Providers, NameRepairAtStart) {
  // p1 has a placeholder name and a usable host, p2 a blank name, and p3 the placeholder but no
  // base URL to take a better name from, so p3 keeps what it has.
  write_file(file(), "{\"p1\":" + provider_json("p1", "Custom", "http://LOCALHOST:8080/v1", "", "") +
                         ",\"p2\":" + provider_json("p2", " ", "localhost:8080", "", "") +
                         ",\"p3\":" + provider_json("p3", "custom", "", "", "") + "}");
  auto store = open();
  EXPECT_EQ(store.get_provider("p1")->name, "localhost");
  EXPECT_EQ(store.get_provider("p2")->name, "localhost:8080");
  EXPECT_EQ(store.get_provider("p3")->name, "custom");
  // The searched text has a space after the colon, which the hand-written input lacks, so it can
  // match only if the store wrote the file again.
  EXPECT_NE(read_file(file()).find("\"name\": \"localhost:8080\""), std::string::npos);
}

TEST_F(Providers, UntouchedFileIsNotRewrittenAtStart) {
  // This text is compact while the store writes with spacing, so even a rewrite with equal content
  // would change the bytes and be noticed.
  const std::string text = "{\"p1\":" + provider_json("p1", "Named", "http://h", "", "") + "}";
  write_file(file(), text);
  auto store = open();
  EXPECT_EQ(read_file(file()), text);
}

TEST_F(Providers, CreateThenUpdateBySameBaseUrl) {
  auto store = open();
  // The base URL is stored without outer spaces and trailing slashes, and the blank name is
  // replaced by the host without its port.
  auto p = store.create_provider("", "  http://127.0.0.1:1234/v1/ ", "key1");
  EXPECT_EQ(p.name, "127.0.0.1");
  EXPECT_EQ(p.base_url, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(p.api_key, "key1");
  EXPECT_EQ(p.id.size(), 12u);
  // The cleaned URL equals the stored one, so the existing record is updated and keeps its id. The
  // empty key replaces key1; it does not mean "leave the key alone".
  auto again = store.create_provider("Local", "http://127.0.0.1:1234/v1", "");
  EXPECT_EQ(again.id, p.id);
  EXPECT_EQ(again.name, "Local");
  EXPECT_EQ(again.api_key, "");
  // An automatic name does not overwrite the name the user gave.
  auto third = store.create_provider("custom", "http://127.0.0.1:1234/v1//", "k3");
  EXPECT_EQ(third.name, "Local");
  EXPECT_EQ(store.list().size(), 1u);
  // Without a base URL every call creates a provider.
  store.create_provider("X", "", "");
  store.create_provider("X", "", "");
  EXPECT_EQ(store.list().size(), 3u);
  // Opening merges shared endpoints, but two empty base URLs do not count as shared, so both X
  // records survive the reload beside Local.
  EXPECT_EQ(ProviderStore(folder()).list().size(), 3u);
}

TEST_F(Providers, UpdateAndDeleteWriteEvenWithoutChange) {
  auto store = open();
  auto p = store.create_provider("N", "http://h/", "k");
  // Values of the wrong type, here a number and a boolean, are skipped one by one; the valid
  // tools_key in the same call is still applied.
  auto u = store.update_provider(p.id, FieldUpdates{{"base_url", 5}, {"name", true}, {"tools_key", "tk"}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->base_url, "http://h");
  EXPECT_EQ(u->name, "N");
  EXPECT_EQ(u->tools_key, "tk");
  // An update cleans the base URL just as creation does: the spaces and both slashes go.
  u = store.update_provider(p.id, FieldUpdates{{"base_url", " http://x// "}});
  EXPECT_EQ(u->base_url, "http://x");

  forget_file();
  // A field the store does not know changes nothing, yet the call succeeds and still writes. An
  // unknown provider id is what makes an update return nothing.
  EXPECT_TRUE(store.update_provider(p.id, FieldUpdates{{"colour", "red"}}));
  EXPECT_TRUE(fs::exists(file()));
  EXPECT_FALSE(store.update_provider("nope", FieldUpdates{{"name", "x"}}));

  forget_file();
  // Deleting an id that does not exist also writes the file.
  store.delete_provider("nope");
  EXPECT_TRUE(fs::exists(file()));
  store.delete_provider(p.id);
  EXPECT_FALSE(ProviderStore(folder()).get_provider(p.id));
}

TEST_F(Providers, ModelOperationsWriteOnlyOnChange) {
  auto store = open();
  auto p = store.create_provider("N", "http://h", "");
  // An empty name falls back to the model id, and the modality flags come back filled in though
  // none were passed.
  auto after = store.add_model(p.id, "gpt-4o", "");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->models.size(), 1u);
  const auto& m = after->models[0];
  EXPECT_EQ(m.name, "gpt-4o");
  EXPECT_EQ(m.supports_image, true);
  EXPECT_EQ(m.supports_audio, false);
  EXPECT_EQ(m.supports_video, true);

  struct Step {
    const char* what;
    std::function<std::optional<stores::providers::Provider>()> op;
    // Whether the step must write the file, which the loop reads from the file's existence
    // afterwards.
    bool writes;
  };
  const std::string id = p.id;
  // The order matters, as each step starts from the state the one before left. "same tier" is a
  // repeat only because the step above stored an empty tier, and that step writes because an unset
  // tier differs from an empty one. Setting thinking to false is a change for the same reason.
  std::vector<Step> steps = {
      {"add same model again", [&] { return store.add_model(id, "gpt-4o", "Other"); }, false},
      {"enable an enabled model", [&] { return store.set_model_enabled(id, "gpt-4o", true); }, false},
      {"same name", [&] { return store.set_model_name(id, "gpt-4o", "gpt-4o"); }, false},
      {"new name", [&] { return store.set_model_name(id, "gpt-4o", "Omni"); }, true},
      {"empty tier is a value", [&] { return store.set_model_tier(id, "gpt-4o", ""); }, true},
      {"same tier", [&] { return store.set_model_tier(id, "gpt-4o", ""); }, false},
      {"tools", [&] { return store.set_model_tools(id, "gpt-4o", {"a", "b"}); }, true},
      {"same tools", [&] { return store.set_model_tools(id, "gpt-4o", {"a", "b"}); }, false},
      {"thinking from none", [&] { return store.set_model_thinking(id, "gpt-4o", false); }, true},
      {"same thinking", [&] { return store.set_model_thinking(id, "gpt-4o", false); }, false},
      {"same modalities", [&] { return store.set_model_modalities(id, "gpt-4o", true, false, true); }, false},
      {"other modalities", [&] { return store.set_model_modalities(id, "gpt-4o", true, true, true); }, true},
      {"same image support", [&] { return store.set_model_image_support(id, "gpt-4o", true); }, false},
      {"effort format", [&] { return store.set_model_effort_format(id, "gpt-4o", "chat_template_kwargs"); }, true},
      {"unknown model", [&] { return store.set_model_name(id, "nope", "x"); }, false},
      {"remove unknown model", [&] { return store.remove_model(id, "nope"); }, false},
      {"disable", [&] { return store.set_model_enabled(id, "gpt-4o", false); }, true},
  };
  for (auto& s : steps) {
    forget_file();
    auto r = s.op();
    // Even an unknown model id returns the provider, unchanged; only an unknown provider id,
    // checked after the loop, returns nothing.
    EXPECT_TRUE(r) << s.what;
    EXPECT_EQ(fs::exists(file()), s.writes) << s.what;
  }
  EXPECT_FALSE(store.set_model_name("nope", "gpt-4o", "x"));
  auto now = store.get_provider(id)->models[0];
  EXPECT_EQ(now.name, "Omni");
  EXPECT_EQ(now.tier, "");
  EXPECT_EQ(now.effort_format, "chat_template_kwargs");
  EXPECT_FALSE(now.enabled);
  // The file was deleted before each step, so the one read here was written by the last step
  // alone. It must hold the whole state, not just the disabling.
  EXPECT_EQ(ProviderStore(folder()).get_provider(id)->models[0], now);
}

TEST_F(Providers, DefaultModelIsNeverDisabled) {
  write_file(file(), "{\"p\":" + provider_json("p", "P", "http://h", "", model_json("d", true)) + "}");
  auto store = open();
  // The refusal is silent: the call returns the provider as usual, with the model still enabled.
  auto r = store.set_model_enabled("p", "d", false);
  EXPECT_TRUE(r->models[0].enabled);
  EXPECT_FALSE(fs::exists(folder() / "providers.tmp"));
}

TEST_F(Providers, EffortRules) {
  auto store = open();
  auto p = store.create_provider("N", "http://h", "");
  store.add_model(p.id, "m", "");
  // The list is kept in alphabetical order, whatever order it came in. Setting it also turns
  // thinking on and picks a current effort, here xhigh.
  auto m = store.set_model_supported_efforts(p.id, "m", {"xhigh", "medium"})->models[0];
  EXPECT_EQ(m.supported_efforts, (std::vector<std::string>{"medium", "xhigh"}));
  EXPECT_EQ(m.supports_thinking, true);
  EXPECT_EQ(m.reasoning_effort, "xhigh");
  // The earlier choice is not carried over: xhigh is still offered, but the effort becomes high.
  m = store.set_model_supported_efforts(p.id, "m", {"low", "high", "xhigh"})->models[0];
  EXPECT_EQ(m.reasoning_effort, "high");
  // An empty list is stored as a value, distinct from no list. It turns thinking off and clears
  // the current effort.
  m = store.set_model_supported_efforts(p.id, "m", {})->models[0];
  EXPECT_EQ(m.supported_efforts, std::vector<std::string>{});
  EXPECT_EQ(m.supports_thinking, false);
  EXPECT_FALSE(m.reasoning_effort);

  store.add_model(p.id, "r", "");
  // r was added second, hence index 1. Choosing an effort for a model without a list starts a list
  // with it and turns thinking on.
  m = store.set_model_reasoning_effort(p.id, "r", "low")->models[1];
  EXPECT_EQ(m.reasoning_effort, "low");
  EXPECT_EQ(m.supported_efforts, std::vector<std::string>{"low"});
  EXPECT_EQ(m.supports_thinking, true);
  // A new effort joins the list beside low instead of replacing it, and alphabetical order puts
  // high first.
  m = store.set_model_reasoning_effort(p.id, "r", "high")->models[1];
  EXPECT_EQ(m.supported_efforts, (std::vector<std::string>{"high", "low"}));
  forget_file();
  store.set_model_reasoning_effort(p.id, "r", "high");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Providers, DefaultModelRule) {
  // bm is an enabled default and wins although provider a has the lower id and an enabled model of
  // its own.
  write_file(file(), "{\"b\":" + provider_json("b", "B", "http://b", "", model_json("bm", true) + "," + model_json("bx", true, false)) +
                         ",\"a\":" + provider_json("a", "A", "http://a", "", model_json("am")) + "}");
  auto store = open();
  auto d = store.default_model();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first.id, "b");
  EXPECT_EQ(d->second.id, "bm");

  // The only default, bx, is disabled, so its flag counts for nothing. That leaves bm and am, and
  // a sorts before b although it comes second in the file.
  write_file(file(), "{\"b\":" + provider_json("b", "B", "http://b", "", model_json("bx", true, false) + "," + model_json("bm")) +
                         ",\"a\":" + provider_json("a", "A", "http://a", "", model_json("am")) + "}");
  d = ProviderStore(folder()).default_model();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second.id, "am");  // no enabled default: the first enabled model, lowest id first

  // A default flag on a disabled model is not enough, and with no enabled model to fall back on
  // there is no result.
  write_file(file(), "{\"a\":" + provider_json("a", "A", "http://a", "", model_json("x", true, false)) + "}");
  EXPECT_FALSE(ProviderStore(folder()).default_model());
}

TEST_F(Providers, RemoveAndPruneModels) {
  // The id a appears twice, so removing it takes four models down to two.
  write_file(file(), "{\"p\":" + provider_json("p", "P", "http://h", "", model_json("a") + "," + model_json("b") + "," + model_json("a") + "," + model_json("c")) + "}");
  auto store = open();
  auto r = store.remove_model("p", "a");
  ASSERT_EQ(r->models.size(), 2u);  // every model with the id goes
  // The list names the models to keep. b goes because it is not listed, and zzz, which matches
  // nothing, is ignored and not added.
  r = store.prune_models("p", {"c", "zzz"});
  ASSERT_EQ(r->models.size(), 1u);
  EXPECT_EQ(r->models[0].id, "c");
  // An empty keep list removes every model; it is not read as "no filter".
  r = store.prune_models("p", {});
  EXPECT_TRUE(r->models.empty());
}

TEST_F(Providers, FileIsOwnerOnly) {
  auto store = open();
  store.create_provider("N", "http://h", "secret-key");
  // 0600 is read and write for the owner alone, needed because the file holds API keys.
  EXPECT_EQ(store_test::mode_bits(file()), 0600u);
  // An older file with wider bits is narrowed by the next write.
  ::chmod(file().c_str(), 0644);
  store.create_provider("M", "http://m", "k");
  EXPECT_EQ(store_test::mode_bits(file()), 0600u);
}

TEST_F(Providers, DamagedFileIsKeptAsideBeforeTheFirstSave) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Each text fails at a different stage, and one bad record spoils the whole file: the sound
  // record p beside q is not loaded either. The byte ff cannot occur in UTF-8.
  for (const Case& c : std::initializer_list<Case>{
           {"not JSON", "{\"p\": {"},
           {"one bad record", "{\"p\":" + provider_json("p", "P", "http://h", "k", "") + ",\"q\":{\"id\":\"q\"}}"},
           {"not an object", "[]"},
           {"not UTF-8", "{\"p\": \"\xff\"}"},
       }) {
    SCOPED_TRACE(c.what);
    // Clears the copy the previous case left aside, so that the count of exactly one below belongs
    // to this case.
    fs::remove_all(folder());
    write_file(file(), c.text);
    ::chmod(file().c_str(), 0644);
    auto store = open();
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(read_file(file()), c.text);  // opening does not touch it
    // The first save moves the damaged text aside and then writes a new file holding only the new
    // provider.
    auto p = store.create_provider("New", "http://new", "k");
    auto aside = store_test::corrupt_copies(file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.text);
    // The damaged file had mode 0644, so the copy must be narrowed and not simply renamed with its
    // old bits.
    EXPECT_EQ(store_test::mode_bits(aside[0]), 0600u);  // it may hold keys
    EXPECT_TRUE(ProviderStore(folder()).get_provider(p.id));
  }
}
