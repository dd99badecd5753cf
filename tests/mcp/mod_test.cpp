// Configuration folder, environment expansion, names, status texts, result text, the
// protocol-version fallback test and the bearer header.
#include <cstdlib>

#include <gtest/gtest.h>

#include "core/tempfile.hpp"
#include "mcp/mod.hpp"
#include "mcp/protocol_backend.hpp"
#include "test_support.hpp"

using namespace mcp;
using testing_support::write_file;

// All cases share one folder and one load, so the record count and the captured stderr text have
// to account for each file written here. A file added to the folder can change the count checked
// below.
TEST(McpConfig, FolderKeepsOnlyReadableTomlFilesAndFillsDefaults) {
  auto tmp = core::TempDir::create("mcp").value();
  const auto d = tmp.path();
  write_file(d / "a.toml", "command = \"run-a\"\nargs = [\"-x\", \"y\"]\n[env]\nK = \"v\"\n");
  write_file(d / "b.toml.disabled", "command = \"b\"\n");
  write_file(d / "c.disabled", "command = \"c\"\n");
  // The extension match is case-sensitive: "d.TOML" yields no record, just like "notes.txt".
  write_file(d / "d.TOML", "command = \"d\"\n");
  write_file(d / "notes.txt", "command = \"n\"\n");
  // Only the last extension decides. This file ends in ".toml", so it loads, and its name is what
  // is left after that ending: "x.disabled". The unknown key "description" does not stop it.
  write_file(d / "x.disabled.toml", "url = \"http://127.0.0.1:1/\"\ntype = \"http\"\ndescription = \"ignored\"\n");
  write_file(d / "srv.toml", "");
  write_file(d / "renamed.toml", "name = \"other\"\nenabled = true\n");
  write_file(d / "blank.toml", "name = \"\"\n");
  write_file(d / "bad_args.toml", "args = \"not a list\"\n");
  write_file(d / "bad_env.toml", "[env]\nN = 3\n");
  write_file(d / "broken.toml", "command = \n");
  // A folder whose name ends in ".toml" passes the name filter and fails only when it is opened.
  // That is why it is reported as a read failure and not as a parse failure.
  std::filesystem::create_directories(d / "folder.toml");

  // The capture encloses just the load, because the loader reports bad files on stderr and leaves
  // them out of the list instead of failing as a whole.
  testing::internal::CaptureStderr();
  auto list = load_server_configs(d);
  const std::string err = testing::internal::GetCapturedStderr();

  std::map<std::string, types::McpServerConfig> by;
  for (auto& c : list) by[c.name] = c;
  // The five are "a", "x.disabled", "srv", "other" and "blank". The map is keyed by name, so two
  // records with one name would count once.
  EXPECT_EQ(by.size(), 5u);
  ASSERT_TRUE(by.count("a"));
  EXPECT_EQ(by["a"].command, "run-a");
  EXPECT_EQ(by["a"].args, (std::vector<std::string>{"-x", "y"}));
  EXPECT_EQ(by["a"].env.at("K"), "v");
  EXPECT_EQ(by["a"].type, "stdio");
  EXPECT_FALSE(by["a"].url);
  ASSERT_TRUE(by.count("x.disabled"));
  EXPECT_EQ(by["x.disabled"].type, "http");
  ASSERT_TRUE(by.count("srv"));
  // A record with no command still loads; the loader does not demand one.
  EXPECT_FALSE(by["srv"].command);
  EXPECT_TRUE(by["srv"].args.empty());
  EXPECT_TRUE(by.count("other"));
  EXPECT_TRUE(by.count("blank"));
  // Only the start of each message is compared, up to the colon after the path. What follows is
  // the reason for the failure and is left open.
  for (const char* f : {"bad_args.toml", "bad_env.toml", "broken.toml"})
    EXPECT_NE(err.find("mcp: failed to parse server config " + (d / f).string() + ": "), std::string::npos) << f;
  EXPECT_NE(err.find("mcp: failed to read server config " + (d / "folder.toml").string() + ": "), std::string::npos);
  EXPECT_TRUE(load_server_configs(d / "missing").empty());
}

TEST(McpConfig, ExpandEnvVarsTable) {
  ::setenv("MCPT_HOME", "/home/u", 1);
  ::setenv("MCPT_EMPTY", "", 1);
  ::setenv("MCPT_A", "${MCPT_B}", 1);
  ::setenv("MCPT_B", "1", 1);
  ::unsetenv("MCPT_UNSET");
  // Expansion is a single pass: MCPT_A holds "${MCPT_B}", and that text comes out as it is instead
  // of becoming "1". An unset variable without a default keeps its placeholder, and an unclosed
  // "${" is plain text. The default starts after the first ":-", so "b:-c" survives whole. A
  // "$NAME" without braces is not expanded.
  const std::pair<const char*, const char*> cases[] = {
      {"${MCPT_HOME}/bin", "/home/u/bin"},
      {"${MCPT_UNSET}", "${MCPT_UNSET}"},
      {"${MCPT_UNSET:-fallback}", "fallback"},
      {"${MCPT_UNSET:-}", ""},
      {"${MCPT_EMPTY:-x}", ""},
      {"${MCPT_UNSET:-b:-c}", "b:-c"},
      {"pre ${MCPT_B", "pre ${MCPT_B"},
      {"${MCPT_A}", "${MCPT_B}"},
      {"${MCPT_B}${MCPT_HOME}", "1/home/u"},
      {"$MCPT_B and ${MCPT_UNSET} then ${MCPT_B}", "$MCPT_B and ${MCPT_UNSET} then 1"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(expand_env_vars(in), want) << in;

  types::McpServerConfig c;
  // Name and type carry placeholders here only to show that they come back unexpanded.
  c.name = "${MCPT_B}";
  c.type = "${MCPT_B}";
  c.command = "${MCPT_HOME}/x";
  c.args = {"${MCPT_B}", "k"};
  // The same placeholder style stands in key and value: the key must stay as written, while the
  // value becomes "/home/u".
  c.env = {{"${MCPT_B}", "${MCPT_HOME}"}};
  c.url = "http://h/${MCPT_B}";
  auto e = expand_server_config(c);
  EXPECT_EQ(e.name, "${MCPT_B}");
  EXPECT_EQ(e.type, "${MCPT_B}");
  EXPECT_EQ(e.command, "/home/u/x");
  EXPECT_EQ(e.args, (std::vector<std::string>{"1", "k"}));
  EXPECT_EQ(e.env.at("${MCPT_B}"), "/home/u");
  EXPECT_EQ(e.url, "http://h/1");
}

TEST(McpNames, SanitizeTable) {
  // Replacement goes character by character and runs are not merged, so "a--b" gives two
  // underscores. Letters and digits outside ASCII are kept. The emoji takes four bytes in UTF-8
  // yet turns into one underscore, and a byte that is not valid UTF-8 also becomes one.
  const std::pair<const char*, const char*> cases[] = {
      {"my-server", "my_server"}, {"a--b", "a__b"},   {"a b.c", "a_b_c"},      {"__x", "__x"},
      {"", "_"},                  {"فایل۳", "فایل۳"}, {"café", "café"},        {"a😀b", "a_b"},
      {"Read-File", "Read_File"}, {"x\xff", "x_"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitize_name(in), want) << in;
  // Server and tool names are each cleaned and then joined behind "mcp" with underscores, so
  // "read-file" ends up as "read_file".
  EXPECT_EQ(prefixed_tool_name("files", "read-file"), "mcp_files_read_file");
}

TEST(McpStatus, DisplayTexts) {
  using S = types::McpServerStatus;
  // The singular is used for exactly one tool; zero takes the plural.
  EXPECT_EQ((S{S::State::Connected, 1, {}}).display(), "connected (1 tool)");
  EXPECT_EQ((S{S::State::Connected, 0, {}}).display(), "connected (0 tools)");
  EXPECT_EQ((S{S::State::Connected, 2, {}}).display(), "connected (2 tools)");
  EXPECT_EQ((S{S::State::Disconnected, 0, {}}).display(), "disconnected");
  // A failed server shows the word "disconnected" too, and only the reason in brackets tells it
  // from one that is simply not connected.
  EXPECT_EQ((S{S::State::Failed, 0, "not configured"}).display(), "disconnected (not configured)");
}

TEST(McpResultText, ItemsJoinedAndImagePreviewCut) {
  using namespace types;
  auto img = [](std::string data) { return CallToolResult{{ImageContent{std::move(data), "image/png"}}, false}; };
  EXPECT_EQ(mcp_result_to_string(CallToolResult{{TextContent{"a"}, TextContent{"b"}}, false}), "a\nb");
  EXPECT_EQ(mcp_result_to_string(CallToolResult{}), "");
  // Exactly 32 characters fit the preview, so nothing is cut and no ellipsis appears.
  EXPECT_EQ(mcp_result_to_string(img(std::string(32, 'Q'))), "[Image: image/png | base64 preview: " + std::string(32, 'Q') + "]");
  // One character more is the smallest input that is cut: 32 remain and the ellipsis marks the
  // loss.
  EXPECT_EQ(mcp_result_to_string(img(std::string(33, 'Q'))), "[Image: image/png | base64 preview: " + std::string(32, 'Q') + "…]");
  // Not base64: the cut never splits a character.
  EXPECT_EQ(mcp_result_to_string(img(std::string(31, 'Q') + "é")), "[Image: image/png | base64 preview: " + std::string(31, 'Q') + "…]");
  EXPECT_EQ(mcp_result_to_string(CallToolResult{{ResourceContent{"file:///a", "text/plain", "body", {}}}, false}),
            "[Resource: file:///a]\nbody");
  // Binary content is named by its MIME type alone, with application/octet-stream when none is
  // given; the base64 data itself stays out of the text.
  EXPECT_EQ(mcp_result_to_string(CallToolResult{{ResourceContent{"file:///b", {}, {}, "AAEC"}}, false}),
            "[Resource: file:///b]\n[Binary resource: application/octet-stream]");
  // With neither text nor binary data only the heading line is left, and the MIME type is not
  // shown.
  EXPECT_EQ(mcp_result_to_string(CallToolResult{{ResourceContent{"file:///c", "x/y", {}, {}}}, false}), "[Resource: file:///c]");
}

TEST(McpFallbackTest, UnsupportedProtocolTable) {
  // Each matching row names the protocol version, with spaces or hyphens and in any letter case.
  // The fourth row matches without the word "unsupported", while that word alone, or a bare "Bad
  // Request", is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"Unsupported protocol version: 2025-11-25", true},
      {"bad header: UNSUPPORTED MCP-Protocol-Version", true},
      {"Protocol Version x is not known; Unsupported", true},
      {"HTTP status 400 Bad Request: invalid MCP-Protocol-Version header", true},
      {"Bad Request", false},
      {"unsupported", false},
      {"connection refused", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_unsupported_protocol_error(text), want) << text;
}

TEST(McpBearer, HeaderValueRefusesControlBytes) {
  using protocol_backend::bearer_header_value;
  EXPECT_EQ(*bearer_header_value(""), "Bearer ");
  // Tab is the one control byte shown to pass; the bytes of non-ASCII text pass as well.
  EXPECT_EQ(*bearer_header_value("a\tb"), "Bearer a\tb");
  EXPECT_EQ(*bearer_header_value("تیک"), "Bearer تیک");
  // A line feed would end the header line early, so the token is refused as a whole instead of
  // being trimmed.
  auto bad = bearer_header_value("a\nb");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "invalid bearer token header: failed to parse header value");
  EXPECT_FALSE(bearer_header_value(std::string("a\x7f")).ok());
}
