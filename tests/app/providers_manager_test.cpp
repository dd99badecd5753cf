// The provider, discovery, probe and secrets endpoints of the real `tolvane manager`,
// against loopback fake providers that record every request.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "binary_util.hpp"
#include "fake_provider.hpp"
#include "http_client.hpp"

namespace {

using nlohmann::ordered_json;
using testing_support::FakeProvider;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

class ProvidersManagerTest : public BinaryTest {
 protected:
  void start_manager() {
    manager_ = std::make_unique<core::process::Child>(start({"manager", "--port", port_text()}));
    ASSERT_TRUE(wait_manager_up());
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_text() + path; }

  test_client::Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    test_client::Call c;
    c.method = method;
    c.url = url(path);
    if (!body.empty()) {
      c.headers = {"Content-Type: application/json"};
      c.body = body;
      c.send_body = true;
    }
    auto r = test_client::request(c);
    answers_ += r.body;
    return r;
  }

  ordered_json call_json(const std::string& method, const std::string& path, const std::string& body = "",
                         long want_status = 200) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, want_status) << method << " " << path << ": " << r.body;
    return ordered_json::parse(r.body, nullptr, false);
  }

  std::string create(const std::string& name, const std::string& base, const std::string& key = "") {
    ordered_json b = {{"name", name}, {"base_url", base}, {"api_key", key}};
    return call_json("POST", "/api/providers", b.dump())["id"].get<std::string>();
  }

  // The model as the provider listing shows it once `ready` holds (polled; bounded).
  ordered_json wait_model(const std::string& pid, const std::string& model_id,
                          const std::function<bool(const ordered_json&)>& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    ordered_json last;
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = call_json("GET", "/api/providers/" + pid);
      for (const auto& m : p["models"])
        if (m["id"] == model_id) last = m;
      if (!last.is_null() && ready(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "model " << model_id << " never became ready: " << last.dump();
    return last;
  }

  static unsigned mode_of(const fs::path& p) {
    struct stat sb{};
    if (::stat(p.c_str(), &sb) != 0) return 0;
    return sb.st_mode & 0777;
  }

  fs::path config(const char* file) const { return dir() / "config" / file; }

  std::unique_ptr<core::process::Child> manager_;
  std::string answers_;  // every answer body, to show that no key ever leaves
};

FakeReply json_reply(int status, const ordered_json& body) { return FakeReply::raw(status, body.dump(), "application/json"); }

ordered_json model_list(const std::vector<std::string>& ids) {
  ordered_json data = ordered_json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return {{"object", "list"}, {"data", data}};
}

bool is_image_request(const RecordedRequest& r) {
  return r.json.is_object() && r.json["messages"][0]["content"].is_array();
}

// An effort probe request: the level it sends (format "reasoning_effort" or the template
// keywords), or "switch" for the thinking-switch request.
std::string effort_level(const RecordedRequest& r, std::string* format = nullptr) {
  if (r.json.contains("reasoning_effort")) {
    if (format) *format = "reasoning_effort";
    return r.json["reasoning_effort"].get<std::string>();
  }
  const auto& k = r.json["chat_template_kwargs"];
  if (k.contains("enable_thinking")) return "switch";
  if (format) *format = "chat_template_kwargs";
  return k["reasoning_effort"].get<std::string>();
}

TEST_F(ProvidersManagerTest, KeysAreMaskedKeptByTheMaskedFormAndMergedByBaseUrl) {
  FakeProvider fake;
  fake.on_request([](const RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.method == "GET") return json_reply(200, model_list({"m1"}));
    return std::nullopt;
  });
  start_manager();
  const std::string base = fake.base_url() + "/v1";

  auto created = call_json("POST", "/api/providers",
                           ordered_json{{"name", "local"}, {"base_url", base + "/"}, {"api_key", "sk-test-123456789"}}.dump());
  EXPECT_EQ(created["api_key"], "********6789");
  EXPECT_EQ(created["base_url"], base);
  EXPECT_EQ(created["tools_key"], "");
  const std::string pid = created["id"];

  // The masked key sent back keeps the stored key: discovery still authenticates with it.
  auto patched = call_json("PATCH", "/api/providers/" + pid,
                           ordered_json{{"name", "local2"}, {"api_key", "********6789"}}.dump());
  EXPECT_EQ(patched["name"], "local2");
  EXPECT_EQ(patched["api_key"], "********6789");
  auto listed = call_json("POST", "/api/providers/" + pid + "/discover");
  EXPECT_EQ(listed["models"][0]["id"], "m1");
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1/models");
  EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-test-123456789");

  // An empty key clears it; the next discovery goes without authentication.
  EXPECT_EQ(call_json("PATCH", "/api/providers/" + pid, R"({"api_key":""})")["api_key"], "");
  call_json("POST", "/api/providers/" + pid + "/discover");
  EXPECT_FALSE(fake.requests().back().header("authorization").has_value());

  // A second create with the same base URL (slash and blanks ignored) and no key is the
  // same provider, its key now empty.
  call_json("PATCH", "/api/providers/" + pid, R"({"api_key":"sk-another-key-0000"})");
  auto again = call_json("POST", "/api/providers", ordered_json{{"name", "local"}, {"base_url", " " + base + "/ "}}.dump());
  EXPECT_EQ(again["id"], pid);
  EXPECT_EQ(again["api_key"], "");
  EXPECT_EQ(call_json("GET", "/api/providers").size(), 1u);

  // Refusals of the HTTP layer and the not-found answers.
  auto plain = test_client::request({.method = "POST", .url = url("/api/providers"), .body = R"({"name":"x"})", .send_body = true});
  EXPECT_EQ(plain.status, 415);
  EXPECT_EQ(call("POST", "/api/providers", R"({"base_url":"http://x"})").status, 422);
  EXPECT_EQ(call_json("GET", "/api/providers/nope", "", 404), ordered_json({{"error", "Provider not found"}}));
  EXPECT_EQ(call("PATCH", "/api/providers/nope", "{}").status, 404);
  EXPECT_EQ(call_json("DELETE", "/api/providers/nope"), ordered_json({{"ok", true}}));

  EXPECT_EQ(mode_of(config("providers.json")), 0600u);
  EXPECT_EQ(answers_.find("sk-test-123456789"), std::string::npos);
  EXPECT_EQ(answers_.find("sk-another-key-0000"), std::string::npos);
}

TEST_F(ProvidersManagerTest, DiscoverySpeaksEachDialect) {
  FakeProvider fake;
  fake.on_request([](const RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.path == "/a/v1/models")
      return json_reply(200, ordered_json::parse(R"({"data":[{"id":"claude-x","display_name":"Claude X"},7]})"));
    if (r.path == "/o/api/tags")
      return json_reply(200, ordered_json::parse(R"({"models":[{"name":"llama3.1:8b","model":"ignored"}]})"));
    if (r.path == "/l/models")
      return json_reply(200, ordered_json::parse(R"({"data":[{"id":"qwen","display_name":"Qwen"}]})"));
    if (r.path == "/denied/models")
      return json_reply(401, {{"error", {{"message", "Invalid API key"}, {"code", "invalid_api_key"}}}});
    if (r.path == "/empty/models") return json_reply(200, {{"object", "list"}});
    return std::nullopt;
  });
  start_manager();
  // Distinct base URLs: providers that share one are merged into one.
  const std::string anth = create(" Anthropic ", fake.base_url() + "/a", "sk-ant-000000001");
  const std::string olla = create("ollama", fake.base_url() + "/o", "sk-oll-000000002");
  const std::string local = create("Ollama (Local)", fake.base_url() + "/l/", "sk-loc-000000003");

  auto a = call_json("POST", "/api/providers/" + anth + "/discover");
  EXPECT_EQ(a["provider_id"], anth);
  ASSERT_EQ(a["models"].size(), 2u);
  EXPECT_EQ(a["models"][0]["id"], "claude-x");
  EXPECT_EQ(a["models"][0]["name"], "Claude X");
  EXPECT_EQ(a["models"][0]["enabled"], true);
  EXPECT_EQ(a["models"][0]["supports_image"], true);  // the id's modality hint
  EXPECT_EQ(a["models"][1]["id"], "");                // an element that is no object
  auto ra = fake.requests().back();
  EXPECT_EQ(ra.method, "GET");
  EXPECT_EQ(ra.path, "/a/v1/models");
  EXPECT_EQ(ra.header("x-api-key"), "sk-ant-000000001");
  EXPECT_EQ(ra.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(ra.header("authorization").has_value());

  auto o = call_json("POST", "/api/providers/" + olla + "/discover");
  EXPECT_EQ(o["models"][0]["id"], "llama3.1:8b");
  auto ro = fake.requests().back();
  EXPECT_EQ(ro.path, "/o/api/tags");
  EXPECT_FALSE(ro.header("authorization").has_value());
  EXPECT_FALSE(ro.header("x-api-key").has_value());

  auto l = call_json("POST", "/api/providers/" + local + "/discover");
  EXPECT_EQ(l["models"][0]["id"], "qwen");
  EXPECT_EQ(l["models"][0]["name"], "qwen");  // display names count only for the Anthropic dialect
  EXPECT_EQ(fake.requests().back().path, "/l/models");
  EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer sk-loc-000000003");

  const std::string empty = create("openai-like", fake.base_url() + "/empty");
  EXPECT_EQ(call_json("POST", "/api/providers/" + empty + "/discover")["models"], ordered_json::array());

  // Read-only discovery stored nothing.
  EXPECT_EQ(call_json("GET", "/api/providers/" + anth)["models"], ordered_json::array());

  const std::string denied = create("openai-like", fake.base_url() + "/denied", "sk-bad-000000004");
  const size_t before = fake.request_count();
  EXPECT_EQ(call_json("POST", "/api/providers/" + denied + "/auto-discover", "", 502),
            ordered_json({{"error", "HTTP 401: Invalid API key (invalid_api_key)"}}));
  EXPECT_EQ(call_json("POST", "/api/providers/" + denied + "/discover", "", 502)["error"],
            "HTTP 401: Invalid API key (invalid_api_key)");
  EXPECT_EQ(fake.request_count(), before + 2);  // no probe started
  EXPECT_EQ(call_json("POST", "/api/providers/missing/discover", "", 404)["error"], "Provider not found");

  auto catalogue = call_json("GET", "/api/models");
  ASSERT_EQ(catalogue["providers"].size(), 3u);
  EXPECT_EQ(catalogue["providers"][2]["name"], "Ollama (Local)");
  EXPECT_EQ(catalogue["providers"][1]["models"][0],
            ordered_json({{"id", "claude-sonnet-4-20250514"}, {"name", "Claude Sonnet 4"}}));
}

TEST_F(ProvidersManagerTest, AutoDiscoveryKeepsReasonersFirstAndProbesEachKeptModel) {
  // Declared before the fake, whose server threads read it until the fake is destroyed.
  const std::vector<std::string> ids = {"m01", "m02", "a-reasoner", "m04", "m05", "m06",
                                        "m07", "m08", "m09", "DeepSeek-Reasoner", "m11", "m12"};
  FakeProvider fake;
  fake.on_request([&](const RecordedRequest& r) -> std::optional<FakeReply> {
    if (r.method == "GET") return json_reply(200, model_list(ids));
    return json_reply(200, {{"choices", ordered_json::array()}});
  });
  start_manager();
  const std::string pid = create("openai-like", fake.base_url());

  auto found = call_json("POST", "/api/providers/" + pid + "/auto-discover");
  std::vector<std::string> kept;
  for (const auto& m : found["models"]) kept.push_back(m["id"]);
  const std::vector<std::string> want = {"a-reasoner", "DeepSeek-Reasoner", "m01", "m02", "m04"};
  EXPECT_EQ(kept, want);
  std::vector<std::string> stored;
  auto shown = call_json("GET", "/api/providers/" + pid);
  for (const auto& m : shown["models"]) stored.push_back(m["id"]);
  EXPECT_EQ(stored, want) << shown.dump();

  // Both probes ran for every kept model (an accepting server: every level accepted).
  for (const auto& id : want) {
    auto m = wait_model(pid, id, [](const ordered_json& m) {
      return m.contains("supported_efforts") && m["supports_image"] == true;
    });
    EXPECT_EQ(m["supported_efforts"], ordered_json({"high", "low", "medium", "xhigh"})) << id;
  }
  for (const auto& r : fake.requests())
    if (r.method == "POST") EXPECT_NE(std::find(want.begin(), want.end(), r.json["model"]), want.end());

  // A model the provider already has stays as it is, and both probes start again.
  const size_t before = fake.request_count();
  call_json("POST", "/api/providers/" + pid + "/auto-discover");
  ASSERT_TRUE(fake.wait_for_requests(before + 1 + 5));  // one listing, then at least the image probes
}

TEST_F(ProvidersManagerTest, ProbesRecordEffortsAndImageSupport) {
  FakeProvider fake;
  fake.on_request([](const RecordedRequest& r) -> std::optional<FakeReply> {
    const std::string model = r.json.is_object() ? r.json.value("model", "") : "";
    const ordered_json ok = {{"choices", ordered_json::array()}};
    if (is_image_request(r)) {
      if (model == "eff-a") return json_reply(200, ok);
      if (model == "gpt-4o-blind") return json_reply(400, {{"error", {{"message", "This model has no Vision support"}}}});
      return json_reply(401, {{"error", {{"message", "no"}}}});
    }
    std::string format;
    const std::string level = effort_level(r, &format);
    if (model == "eff-a") return json_reply(level == "medium" ? 400 : 200, ok);
    if (model == "eff-b") return json_reply(level == "switch" ? 200 : 400, ok);
    return json_reply(400, ok);
  });
  start_manager();
  const std::string pid = create("openai-like", fake.base_url(), "sk-probe-00001");
  for (const char* id : {"eff-a", "eff-b", "gpt-4o-blind", "gpt-4o-kept"})
    call_json("POST", "/api/providers/" + pid + "/models", ordered_json{{"model_id", id}}.dump());

  auto a = wait_model(pid, "eff-a", [](const ordered_json& m) { return m.contains("supported_efforts"); });
  EXPECT_EQ(a["effort_format"], "reasoning_effort");
  EXPECT_EQ(a["supported_efforts"], ordered_json({"high", "low", "xhigh"}));
  EXPECT_EQ(a["supports_thinking"], true);
  EXPECT_EQ(a["reasoning_effort"], "high");

  auto b = wait_model(pid, "eff-b", [](const ordered_json& m) { return m.contains("supported_efforts"); });
  EXPECT_EQ(b["effort_format"], "chat_template_kwargs");
  EXPECT_EQ(b["supported_efforts"], ordered_json::array());
  EXPECT_EQ(b["supports_thinking"], false);
  EXPECT_FALSE(b.contains("reasoning_effort"));

  // Image verdicts: 200 gives true, a 400 about vision false, a 401 nothing at all.
  wait_model(pid, "eff-a", [](const ordered_json& m) { return m["supports_image"] == true; });
  wait_model(pid, "gpt-4o-blind", [](const ordered_json& m) { return m["supports_image"] == false; });
  wait_model(pid, "gpt-4o-kept", [](const ordered_json& m) { return m.contains("supported_efforts"); });
  EXPECT_EQ(call_json("GET", "/api/providers/" + pid)["models"][3]["supports_image"], true);

  // The probe requests carry the key and the one-token bodies.
  bool saw_image = false;
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.path, "/chat/completions");
    EXPECT_EQ(r.header("authorization"), "Bearer sk-probe-00001");
    EXPECT_EQ(r.json["max_tokens"], 1);
    EXPECT_EQ(r.json["stream"], false);
    if (is_image_request(r)) {
      saw_image = true;
      EXPECT_EQ(r.json["messages"][0]["content"][0], ordered_json({{"type", "text"}, {"text", "Reply with OK"}}));
      EXPECT_TRUE(r.json["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with(
          "data:image/png;base64,"));
    }
  }
  EXPECT_TRUE(saw_image);
  EXPECT_EQ(mode_of(config("providers.json")), 0600u);
}

TEST_F(ProvidersManagerTest, ListingBackfillsBulkAddCountsAndDefaultsStayEnabled) {
  FakeProvider fake;
  fake.on_request([](const RecordedRequest&) -> std::optional<FakeReply> {
    return json_reply(400, {{"error", {{"message", "bad"}}}});
  });
  fs::create_directories(dir() / "config");
  ordered_json seeded = {{"p1", {{"id", "p1"}, {"name", "openai-like"}, {"base_url", fake.base_url()}, {"api_key", ""},
                                 {"models",
                                  {{{"id", "plain"}, {"name", "plain"}, {"supports_thinking", false}, {"enabled", true}, {"tools", ordered_json::array()}},
                                   {{"id", "main"}, {"name", "main"}, {"is_default", true}, {"supported_efforts", ordered_json::array()}, {"enabled", true}, {"tools", ordered_json::array()}}}},
                                 {"tools_base_url", ""}, {"tools_key", ""}}}};
  std::ofstream(config("providers.json")) << seeded.dump(2);
  start_manager();

  // A model that does not think gets an empty effort list, visible in the second listing.
  auto first = call_json("GET", "/api/providers");
  EXPECT_FALSE(first[0]["models"][0].contains("supported_efforts"));
  auto second = call_json("GET", "/api/providers");
  EXPECT_EQ(second[0]["models"][0]["supported_efforts"], ordered_json::array());
  EXPECT_EQ(fake.request_count(), 0u);  // and no probe was sent for it

  // Disabling the default model answers 200 with the model still enabled.
  auto d = call_json("POST", "/api/providers/p1/models/main/enabled", R"({"enabled":false})");
  EXPECT_EQ(d["models"][1]["enabled"], true);
  auto e = call_json("POST", "/api/providers/p1/models/plain/enabled", R"({"enabled":false})");
  EXPECT_EQ(e["models"][0]["enabled"], false);

  // Bulk addition counts every listed id; each new id is stored once.
  auto bulk = call_json("POST", "/api/providers/p1/models/bulk", R"({"model_ids":["n1","n1","main"]})");
  EXPECT_EQ(bulk, ordered_json({{"ok", true}, {"added", 3}}));
  EXPECT_EQ(call_json("GET", "/api/providers/p1")["models"].size(), 3u);
  EXPECT_EQ(call_json("POST", "/api/providers/p1/models/bulk", "{}"), ordered_json({{"ok", true}, {"added", 0}}));
  EXPECT_EQ(call("POST", "/api/providers/none/models/bulk", "{}").status, 404);

  // A slash in a model id travels percent-encoded; a removal of "bulk" is not a route.
  call_json("POST", "/api/providers/p1/models", R"({"model_id":"org/m"})");
  auto removed = call_json("DELETE", "/api/providers/p1/models/org%2Fm");
  EXPECT_EQ(removed["models"].size(), 3u);
  EXPECT_EQ(call("DELETE", "/api/providers/p1/models/bulk").status, 405);
  EXPECT_EQ(mode_of(config("providers.json")), 0600u);
}

TEST_F(ProvidersManagerTest, SecretsListNamesAndNeverAnswerValues) {
  start_manager();
  EXPECT_EQ(call_json("GET", "/api/secrets"), ordered_json({{"keys", ordered_json::array()}}));
  EXPECT_EQ(call_json("PUT", "/api/secrets/tg%2Ftoken", R"({"value":"s3cr3t"})"),
            ordered_json({{"ok", true}, {"key", "tg/token"}}));
  EXPECT_EQ(mode_of(config("secrets.json")), 0600u);
  call_json("PUT", "/api/secrets/tg%2Ftoken", R"({"value":"s3cr3t-two"})");
  EXPECT_EQ(call_json("GET", "/api/secrets")["keys"], ordered_json({"tg/token"}));

  for (const char* body : {"{}", R"({"value":null})", R"({"value":5})", "[1]"})
    EXPECT_EQ(call_json("PUT", "/api/secrets/other", body)["key"], "other") << body;
  auto plain = test_client::request(
      {.method = "PUT", .url = url("/api/secrets/x"), .body = R"({"value":"v"})", .send_body = true});
  EXPECT_EQ(plain.status, 415);

  EXPECT_EQ(call_json("DELETE", "/api/secrets/tg%2Ftoken"),
            ordered_json({{"ok", true}, {"key", "tg/token"}, {"revoked", true}}));
  EXPECT_EQ(call_json("DELETE", "/api/secrets/never"), ordered_json({{"ok", true}, {"key", "never"}, {"revoked", true}}));
  EXPECT_EQ(call_json("GET", "/api/secrets")["keys"], ordered_json({"never", "other", "tg/token"}));

  std::ifstream in(config("secrets.json"));
  auto stored = ordered_json::parse(in);
  EXPECT_EQ(stored["tg/token"], "");
  EXPECT_EQ(stored["other"], "");
  EXPECT_FALSE(stored.contains("x"));
  EXPECT_EQ(mode_of(config("secrets.json")), 0600u);
  EXPECT_EQ(answers_.find("s3cr3t"), std::string::npos);
}

}  // namespace
