/*
 * Checks the parts of the DevTools code that need no running browser: strict JSON reads, error
 * texts, base64 decoding, the debugging-port file, the launch arguments and the search for an
 * executable. Several tests run a table of inputs and expected outcomes through one function. The
 * launches here are expected to fail at the lookup, and the one connect is refused for its URL.
 * The last two tests change HOME and BROWSER_PATH for the whole process, so code that reads these
 * variables must not run beside them in the same process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dererir_ude/cdp/base64.hpp"
#include "dererir_ude/cdp/browser.hpp"
#include "dererir_ude/cdp/client.hpp"
#include "dererir_ude/cdp/types.hpp"

using namespace dererir_ude::cdp;
using core::json::Json;

TEST(CdpTypes, StrictReadsAndFailures) {
  struct Case { const char* what; std::string json; bool ok; const char* err_part; };
  // Unknown keys are ignored, but a wrong type isn't converted: neither a string nor 5.0 passes
  // for an integer, and 2147483648 is one more than a signed 32-bit integer holds. A bad id two
  // levels down fails the whole tree. With both nodeId and nodeName missing, the error has to name
  // nodeId.
  std::vector<Case> dom = {
      {"minimal with unknown keys", R"({"nodeId":1,"backendNodeId":2,"nodeType":9,"nodeName":"#document","nodeValue":"","x":[1]})", true, ""},
      {"missing nodeValue", R"({"nodeId":1,"backendNodeId":2,"nodeType":9,"nodeName":"a"})", false, "nodeValue"},
      {"missing nodeId and nodeName", R"({"backendNodeId":2,"nodeType":9,"nodeValue":""})", false, "nodeId"},
      {"parentId string", R"({"nodeId":1,"parentId":"7","backendNodeId":2,"nodeType":9,"nodeName":"a","nodeValue":""})", false, ""},
      {"nodeId 5.0", R"({"nodeId":5.0,"backendNodeId":2,"nodeType":9,"nodeName":"a","nodeValue":""})", false, ""},
      {"nodeId beyond 32 bits", R"({"nodeId":2147483648,"backendNodeId":2,"nodeType":9,"nodeName":"a","nodeValue":""})", false, ""},
      {"deep child with bad id", R"({"nodeId":1,"backendNodeId":2,"nodeType":9,"nodeName":"a","nodeValue":"","contentDocument":{"nodeId":3,"backendNodeId":4,"nodeType":9,"nodeName":"b","nodeValue":"","children":[{"nodeId":"x","backendNodeId":5,"nodeType":1,"nodeName":"c","nodeValue":""}]}})", false, ""},
      {"a string", R"("node")", false, ""},
  };
  for (const auto& c : dom) {
    auto r = types::DomNode::from_json(Json::parse(c.json));
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r.ok()) EXPECT_NE(r.error().message.find(c.err_part), std::string::npos) << c.what << ": " << r.error().message;
  }
  // A null parentId reads as absent, while the string "7" above is an error.
  auto parent_null = types::DomNode::from_json(Json::parse(
      R"({"nodeId":1,"parentId":null,"backendNodeId":2,"nodeType":1,"nodeName":"a","nodeValue":"","contentDocument":{"nodeId":3,"backendNodeId":4,"nodeType":9,"nodeName":"b","nodeValue":""}})"));
  ASSERT_TRUE(parent_null.ok());
  EXPECT_FALSE(parent_null->parent_id);
  types::DomNode copy = *parent_null;  // deep copy of the owned subtree
  ASSERT_TRUE(copy.content_document);
  EXPECT_NE(copy.content_document.get(), parent_null->content_document.get());
  EXPECT_EQ(copy.content_document->backend_node_id, 4);

  auto ax = types::AxNode::from_json(Json::parse(R"({"nodeId":"1","ignored":false,"role":{"type":"role"}})"));
  ASSERT_TRUE(ax.ok());
  EXPECT_TRUE(ax->properties.empty());
  EXPECT_FALSE(ax->role->value);
  // Absent properties give an empty list, but an explicit null is refused; in the single property
  // below, a null value does count as absent.
  EXPECT_FALSE(types::AxNode::from_json(Json::parse(R"({"nodeId":"1","ignored":false,"properties":null})")).ok());
  EXPECT_FALSE(types::AxValue::from_json(Json::parse(R"({"value":1})")).ok());
  auto prop = types::AxProperty::from_json(Json::parse(R"({"name":"focused","value":null})"));
  ASSERT_TRUE(prop.ok());
  EXPECT_FALSE(prop->value);
  // The title is missing here and is required; openerId in the next record is optional.
  EXPECT_FALSE(types::TargetInfo::from_json(Json::parse(R"({"targetId":"a","type":"page","url":""})")).ok());
  auto ti = types::TargetInfo::from_json(Json::parse(R"({"targetId":"a","type":"page","title":"t","url":"u","openerId":"o"})"));
  ASSERT_TRUE(ti.ok());
  EXPECT_EQ(ti->opener_id, "o");
}

TEST(CdpClientTexts, ErrorTextsAndSeconds) {
  // Whole seconds print without a fraction: 60 gives "60s", while 2.5 gives "2.5s".
  EXPECT_EQ(client::CdpError::timeout("Runtime.evaluate", 60).message, "Command timed out after 60s: Runtime.evaluate");
  EXPECT_EQ(client::CdpError::timeout("X", 2.5).message, "Command timed out after 2.5s: X");
  EXPECT_EQ(client::CdpError::protocol("M", "boom").message, "CDP error for M: boom");
  EXPECT_EQ(client::CdpError::channel_closed().message, "WebSocket closed while awaiting response");
  auto bad = client::CdpClient::connect("http://127.0.0.1:1/x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message.rfind("WebSocket connection failed: invalid ws url: ", 0), 0u);
}

TEST(CdpBase64, StrictDecoding) {
  EXPECT_EQ(*base64_decode_strict("iVBORw=="), std::string("\x89PNG", 4));
  EXPECT_EQ(*base64_decode_strict("YWJj"), "abc");
  // Refused in turn: a length that isn't a multiple of four, padding before the end, a character
  // outside the alphabet, and leftover bits that aren't zero. In "YWK=" the K is 10, binary
  // 001010, and its last two bits belong to no byte; "YWI=" would be the valid form.
  for (const char* bad : {"YWJ", "YW=j", "Y@Jj", "YWK="}) EXPECT_FALSE(base64_decode_strict(bad).ok()) << bad;
}

TEST(CdpBrowser, PortFileAndStderrTail) {
  auto dir = std::filesystem::temp_directory_path() / ("cdp-port-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case { std::string text; std::optional<std::pair<uint16_t, std::string>> want; };
  // The first line is the port, the second the path. With no second line the path falls back to
  // /devtools/browser, while a blank second line gives an empty path. Spaces and \r are trimmed, a
  // leading + is accepted, and 65536 doesn't fit in 16 bits.
  std::vector<Case> cases = {
      {"9222", std::make_pair<uint16_t, std::string>(9222, "/devtools/browser")},
      {"  9222 \r\n/devtools/browser/abc\n", std::make_pair<uint16_t, std::string>(9222, "/devtools/browser/abc")},
      {"+80\n\n", std::make_pair<uint16_t, std::string>(80, "")},
      {"65536", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the read below, and each case replaces the text of the one before.
    std::ofstream(dir / "DevToolsActivePort", std::ios::binary) << c.text;
    EXPECT_EQ(browser::read_devtools_active_port(dir.string()), c.want) << c.text;
  }
  std::filesystem::remove_all(dir);

  EXPECT_EQ(browser::fmt_stderr_tail("first\r\n\n   third  \n"), "; chromium stderr: first | third");
  EXPECT_EQ(browser::fmt_stderr_tail(" \n\t "), "");
  // 500 characters are cut to 400, not counting the prefix.
  EXPECT_EQ(browser::fmt_stderr_tail(std::string(500, 'x')).size(), std::string("; chromium stderr: ").size() + 400);
}

TEST(CdpBrowser, ArgumentsAndCandidates) {
  browser::BrowserLaunchConfig c;
  c.proxy_bypass_list = "localhost";  // without a proxy server: no argument
  // Of these three extras a single --x reaches the command line: its repeat is dropped, and
  // --no-first-run doesn't appear among the extras either.
  c.extra_args = {"--no-first-run", "--x", "--x"};
  auto a = browser::launch_args(c, "/p");
  // 27 fixed switches, four for headless mode, profile and port, and one extra make 32.
  ASSERT_EQ(a.size(), 27u + 4 + 1);
  EXPECT_EQ(a[0], "--disable-field-trial-config");
  EXPECT_EQ(a[26], "--log-level=2");
  EXPECT_EQ(std::vector<std::string>(a.begin() + 27, a.end()),
            (std::vector<std::string>{"--headless=new", "--user-data-dir=/p", "--profile-directory=Default",
                                      "--remote-debugging-port=0", "--x"}));
  ::setenv("HOME", "/nonexistent-home", 1);
  EXPECT_EQ(browser::candidate_paths("msedge").size(), 11u);
  EXPECT_EQ(browser::candidate_paths("chrome-stable")[0], "/usr/bin/chromium");
  // With BROWSER_PATH unset and a home that doesn't exist, the search goes through all eleven
  // candidates and fails. This holds only on a machine where none of those paths exists.
  browser::BrowserLaunchConfig edge;
  edge.browser = "msedge";
  ::unsetenv("BROWSER_PATH");
  auto r = browser::launch_chrome(edge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Browser executable not found (checked 11 candidates)");
}

TEST(CdpBrowser, ExecutableLookupOrder) {
  namespace fs = std::filesystem;
  auto root = fs::temp_directory_path() / ("cdp-lookup-" + std::to_string(::getpid()));
  fs::create_directories(root / "home/.cache/ms-playwright/chromium-1200/chrome-linux");
  // The files get no execute bit, so the lookup is expected to go by existence; whether a file can
  // be run only matters at launch.
  auto touch = [](const fs::path& p) { std::ofstream(p) << "#!/bin/sh\n"; return p.string(); };
  std::string given = touch(root / "given"), env_browser = touch(root / "env-browser");
  std::string playwright = touch(root / "home/.cache/ms-playwright/chromium-1200/chrome-linux/chrome");
  fs::create_directories(root / "empty-home");

  auto keep = [](const char* name) { const char* v = std::getenv(name); return v ? std::optional<std::string>(v) : std::nullopt; };
  auto saved_path = keep("BROWSER_PATH"), saved_home = keep("HOME");
  auto set = [](const char* name, const std::optional<std::string>& v) { v ? ::setenv(name, v->c_str(), 1) : ::unsetenv(name); };

  struct Case { const char* what; std::optional<std::string> exe, env; std::string browser, home; std::optional<std::string> want; };
  std::string missing = (root / "missing").string();
  // With chromium as the browser, the last two rows would depend on the machine, since an
  // installed one could be found at a standard path. The fourth row also shows that the cached
  // Chromium is accepted when msedge is asked for.
  std::vector<Case> cases = {
      {"a given path beats BROWSER_PATH", given, env_browser, "chromium", (root / "home").string(), given},
      {"a missing given path falls to BROWSER_PATH", missing, env_browser, "chromium", (root / "home").string(), env_browser},
      {"BROWSER_PATH beats the standard paths", std::nullopt, env_browser, "chromium", (root / "home").string(), env_browser},
      {"a missing BROWSER_PATH falls to the HOME caches", std::nullopt, missing, "msedge", (root / "home").string(), playwright},
      {"nothing anywhere", std::nullopt, std::nullopt, "msedge", (root / "empty-home").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    set("BROWSER_PATH", c.env);
    ::setenv("HOME", c.home.c_str(), 1);
    browser::BrowserLaunchConfig cfg;
    cfg.browser = c.browser;
    cfg.executable_path = c.exe;
    EXPECT_EQ(browser::find_browser_executable(cfg), c.want) << c.what;
  }
  ::setenv("HOME", (root / "empty-home").c_str(), 1);
  ::unsetenv("BROWSER_PATH");
  browser::BrowserLaunchConfig edge;
  edge.browser = "msedge";
  auto r = browser::launch_chrome(edge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Browser executable not found (checked 11 candidates)");
  set("BROWSER_PATH", saved_path);
  set("HOME", saved_home);
  fs::remove_all(root);
}
