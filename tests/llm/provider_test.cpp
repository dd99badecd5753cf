/*
 * Checks how a provider name and an optional base URL decide the address, protocol, headers and
 * tool format of a model request. The routing test runs a table of configurations through the base
 * resolver and both protocol checks, so one row shows how the three answers relate. The header and
 * tool tests call their builders directly with a provider name. Requests are built but not sent
 * here, and the tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "llm/provider.hpp"
#include "llm/request.hpp"

using namespace llm;

namespace {

LlmConfig cfg(std::string provider, std::optional<std::string> base = std::nullopt) {
  LlmConfig c;
  c.provider = std::move(provider);
  c.base_url = std::move(base);
  return c;
}

// Keeps the order in which headers were added, so comparing the result checks names, values and
// order at once.
std::vector<std::string> names(const net::Request& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.headers) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

TEST(Provider, RoutesAndBases) {
  // When both flags are false the provider uses neither protocol, as in the ollama rows.
  struct Case {
    std::string provider;
    std::optional<std::string> base;
    std::string resolved;
    bool anthropic;
    bool openai;
  };
  // Trailing slashes and blanks are cut from a base, and " // /" leaves nothing, so the default
  // applies. A DeepSeek API address is rewritten to its /anthropic path whatever its case, while a
  // proxy address is kept. "custom" shows that the URL alone can select the Anthropic protocol.
  const Case cases[] = {
      {"openai", std::nullopt, provider::kOpenAiBase, false, true},
      {"openai", "http://h/x///  ", "http://h/x", false, true},
      {"openai", " // /", provider::kOpenAiBase, false, true},
      {" Anthropic ", std::nullopt, provider::kOpenAiBase, true, false},  // default table does not trim
      {"anthropic", std::nullopt, provider::kAnthropicBase, true, false},
      {" ollama", std::nullopt, provider::kOpenAiBase, false, false},
      {"OLLAMA", std::nullopt, provider::kOllamaBase, false, false},
      {"deepseek", std::nullopt, provider::kDeepSeekBase, true, false},
      {"deepseek", "https://api.deepseek.com/v1/", "https://api.deepseek.com/anthropic", true, false},
      {"deepseek", "https://api.deepseek.com/anthropic/", "https://api.deepseek.com/anthropic", true, false},
      {"deepseek", "HTTPS://API.DEEPSEEK.COM/V1", "https://api.deepseek.com/anthropic", true, false},
      {"my-deepseek", "http://proxy.local/v1", "http://proxy.local/v1", true, false},
      {"deepseek-chat", std::nullopt, provider::kOpenAiBase, true, false},
      {"custom", "http://x/DeepSeek/v1", "http://x/DeepSeek/v1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider + " " + c.base.value_or("-"));
    auto conf = cfg(c.provider, c.base);
    EXPECT_EQ(provider::resolved_base(conf), c.resolved);
    EXPECT_EQ(provider::is_anthropic_protocol(conf.provider, conf.base_url), c.anthropic);
    EXPECT_EQ(provider::is_openai_protocol(conf), c.openai);
  }
}

TEST(Provider, HeadersPerProtocol) {
  // The same request goes into each call, and the exact lists below hold only if earlier calls
  // left no headers on it.
  net::Request r;
  EXPECT_TRUE(request::add_headers(r, "ollama", "k").headers.empty());
  EXPECT_TRUE(request::add_headers(r, "anthropic", std::nullopt).headers.empty());
  EXPECT_EQ(names(request::add_headers(r, "anthropic", "k")),
            (std::vector<std::string>{"x-api-key=k", "anthropic-version=2023-06-01", "content-type=application/json"}));
  // Header choice compares the name exactly: "Anthropic" with a capital gets a bearer token,
  // although the routing check ignores case.
  EXPECT_EQ(names(request::add_headers(r, "Anthropic", "k")), (std::vector<std::string>{"Authorization=Bearer k"}));
  // An empty key still counts as a key and produces a header; only an absent one adds none.
  EXPECT_EQ(names(request::add_headers(r, "openai", "")), (std::vector<std::string>{"Authorization=Bearer "}));
  EXPECT_TRUE(request::add_headers(r, "openai", std::nullopt).headers.empty());
}

TEST(Provider, ToolsJsonForms) {
  std::vector<ToolDef> tools = {{"read_file", "Read", {{"type", "object"}}}, {"media", "M", {{"type", "object"}}}};
  // The last argument allows deferred loading, yet only "media" is marked while "read_file" stays
  // plain.
  auto a = request::tools_json(tools, "anthropic", true);
  EXPECT_EQ(a.dump(),
            R"([{"name":"read_file","description":"Read","input_schema":{"type":"object"}},)"
            R"({"name":"media","description":"M","input_schema":{"type":"object"},"defer_loading":true}])");
  EXPECT_FALSE(request::tools_json(tools, "anthropic", false)[1].contains("defer_loading"));
  // Other providers get the nested function form, where the schema is called parameters.
  auto o = request::tools_json(tools, "ollama", true);
  EXPECT_EQ(o[0].dump(),
            R"({"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}})");
}
