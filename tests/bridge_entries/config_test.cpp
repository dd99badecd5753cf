// The relay settings file, the identity file and the token primitives, on real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "core/json.hpp"
#include "relay_fixture.hpp"
#include "test_support.hpp"

namespace {

using bridge_config::BridgeConfig;
using core::json::Json;
namespace fs = std::filesystem;

// Each load() reads the file again, so a test sees what is on disk and not an object kept from
// before.
class BridgeConfigTest : public testing_support::DataDirTest {
 protected:
  fs::path file() const { return dir() / "config" / "bridge.json"; }
  void write(const std::string& text) { testing_support::write_file(file(), text); }
  BridgeConfig load() { return BridgeConfig::load(dir()); }
};

TEST_F(BridgeConfigTest, DefaultsWhenMissingOrDamaged) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  // One bad member discards the whole record: the quoted port comes with device_name "x", yet the
  // name expected below is empty. The port must be a whole number from 0 to 65535, so 65536 is the
  // first one too large.
  const Case cases[] = {
      {"missing", std::nullopt},
      {"quoted port", R"({"local_port":"9000","device_name":"x"})"},
      {"null string", R"({"device_name":null})"},
      {"negative port", R"({"local_port":-1})"},
      {"fractional port", R"({"local_port":8.5})"},
      {"port past 16 bits", R"({"local_port":65536})"},
      {"repeated key", R"({"mode":"remote","mode":"remote"})"},
      {"remote not an object", R"({"remote":[]})"},
      {"trailing text", R"({"mode":"remote"} x)"},
      {"not UTF-8", "{\"device_name\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error code form is used because the file may not exist, as on the first round, and that
    // is no failure here.
    fs::remove(file(), ec);
    if (c.text) write(*c.text);
    BridgeConfig cfg = load();
    EXPECT_EQ(cfg.mode, "local");
    EXPECT_EQ(cfg.local_port, 8788);
    EXPECT_EQ(cfg.device_name, "");
    EXPECT_EQ(cfg.remote.ssh_port, 22);
    EXPECT_EQ(cfg.remote.ssh_user, "root");
    EXPECT_EQ(cfg.remote.service, "tolvane");
    EXPECT_EQ(*cfg.bridge_url(), "ws://127.0.0.1:8788");
    EXPECT_EQ(cfg.entry_url(), "http://127.0.0.1:8788");
  }
}

TEST_F(BridgeConfigTest, BlocksPresentTakeEmptyValuesAndSaveKeepsDeclaredKeysInOrder) {
  // The remote block is present but names just a host, so its other members become zero or empty.
  // The defaults 22 and root hold when the block itself is missing.
  write(R"({"remote":{"host":"h","extra":1},"unknown":true,"system_id":"keep","share":{"enabled":true}})");
  BridgeConfig cfg = load();
  EXPECT_EQ(cfg.remote.host, "h");
  EXPECT_EQ(cfg.remote.ssh_port, 0);
  EXPECT_EQ(cfg.remote.bridge_port, 0);
  EXPECT_EQ(cfg.remote.ssh_user, "");
  EXPECT_EQ(cfg.remote.service, "");
  EXPECT_TRUE(cfg.remote.endpoints.is_null());
  EXPECT_TRUE(cfg.share.enabled);
  // Saving writes the declared members alone: "unknown" and the "extra" inside remote are gone,
  // while system_id passes through unchanged.
  cfg.save(dir());
  std::string text = testing_support::read_file(file());
  EXPECT_EQ(text.back(), '}');
  Json saved = Json::parse(text);
  std::vector<std::string> keys;
  // The order of iteration is the order in the file, so comparing the list checks the order as
  // well as the set of keys.
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "local_port", "remote", "tolvane", "system_id", "device_name", "share"}));
  EXPECT_EQ(saved["system_id"], "keep");
  EXPECT_FALSE(saved["remote"].contains("extra"));
  EXPECT_EQ(saved["tolvane"].size(), 10u);
  EXPECT_EQ(saved["share"].size(), 4u);
  // Without a remote block the fresh record's values hold, endpoints an empty array.
  write("{}");
  EXPECT_EQ(load().remote.bridge_port, 8788);
  EXPECT_TRUE(load().remote.endpoints.is_array());
}

TEST_F(BridgeConfigTest, RelayAndEntryUrls) {
  // An absent bridge address means remote mode without a usable relay. The entry address is a
  // plain string and then falls back to the local port.
  struct Case {
    const char* config;
    std::optional<std::string> bridge;
    std::string entry;
  };
  // The mode must be exactly "remote"; "Remote" and "remote " count as local. Trailing slashes go
  // and wss becomes https, ws becomes http. An empty account url passes the choice on to the
  // deployed server, giving srv:7000, but a deployed server with an empty host does not count.
  const Case cases[] = {
      {R"({"mode":"local","local_port":9001})", "ws://127.0.0.1:9001", "http://127.0.0.1:9001"},
      {R"({"mode":"Remote","tolvane":{"enabled":true,"url":"wss://r.example//"}})", "ws://127.0.0.1:8788",
       "http://127.0.0.1:8788"},
      {R"({"mode":"remote ","tolvane":{"enabled":true,"url":"wss://r.example"}})", "ws://127.0.0.1:8788",
       "http://127.0.0.1:8788"},
      {R"({"mode":"remote","tolvane":{"enabled":true,"url":"wss://r.example/x//"}})", "wss://r.example/x",
       "https://r.example/x"},
      {R"({"mode":"remote","tolvane":{"enabled":true,"url":"ws://r.example/"}})", "ws://r.example", "http://r.example"},
      {R"({"mode":"remote","tolvane":{"enabled":true,"url":"wss://r.example// "}})", "wss://r.example// ",
       "https://r.example"},
      {R"({"mode":"remote","tolvane":{"enabled":true,"url":"///"}})", "", ""},
      {R"({"mode":"remote"})", std::nullopt, "http://127.0.0.1:8788"},
      {R"({"mode":"remote","remote":{"deployed":true,"host":"","bridge_port":1}})", std::nullopt, "http://127.0.0.1:8788"},
      {R"({"mode":"remote","remote":{"deployed":true,"host":"srv","bridge_port":7000},"tolvane":{"enabled":true,"url":""}})",
       "ws://srv:7000", "http://srv:7000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write(c.config);
    BridgeConfig cfg = load();
    EXPECT_EQ(cfg.bridge_url(), c.bridge);
    EXPECT_EQ(cfg.entry_url(), c.entry);
  }
}

TEST_F(BridgeConfigTest, DisplayName) {
  struct Case {
    const char* config;
    const char* name;
  };
  // The first name that is not blank wins, in this order: the device name, the share name, the
  // account service if enabled, the remote service, and at last "tolvane". Blanks around the first
  // two are trimmed.
  const Case cases[] = {
      {R"({"device_name":"  Desk  ","share":{"name":"S"}})", "Desk"},
      {R"({"device_name":"   ","share":{"name":" S "}})", "S"},
      {R"({"tolvane":{"enabled":true,"service":"tolvane_u1"},"remote":{"service":"r"}})", "tolvane_u1"},
      {R"({"tolvane":{"enabled":false,"service":"tolvane_u1"},"remote":{"service":"r"}})", "r"},
      {R"({"remote":{"service":""}})", "tolvane"},
      {"{}", "tolvane"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    write(c.config);
    EXPECT_EQ(load().display_device_name(), c.name);
  }
}

TEST_F(BridgeConfigTest, SystemIdentity) {
  fs::path sys = dir() / "config" / "system.json";
  // An id counts when it is a non-empty string in an object; each of these files lacks one and is
  // replaced.
  const char* replaced[] = {R"({"system_id":""})", R"({"system_id":5})", R"({"system_id":null})", "[1]", "nonsense"};
  for (const char* text : replaced) {
    SCOPED_TRACE(text);
    testing_support::write_file(sys, text);
    std::string id = bridge_config::load_or_create_system_id(dir());
    // The letter s and eight hex digits make nine characters.
    ASSERT_EQ(id.size(), 9u);
    EXPECT_EQ(id[0], 's');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_EQ(testing_support::read_file(sys), "{\"system_id\":\"" + id + "\"}");
    // The second call must read back the id just stored, since a new one on each call would make
    // the installation look like another system.
    EXPECT_EQ(bridge_config::load_or_create_system_id(dir()), id);
  }
  testing_support::write_file(sys, R"({"system_id":" kept ","other":1})");
  // A stored id is used exactly as written, blanks included, so an existing identity does not
  // change.
  EXPECT_EQ(bridge_config::load_or_create_system_id(dir()), " kept ");
}

TEST_F(BridgeConfigTest, TokensAndComparison) {
  std::string a = bridge_config::generate_token(), b = bridge_config::generate_token();
  // 24 random bytes written as hex give 48 characters.
  EXPECT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);

  // The digest form against the system's own sha256sum.
  std::string digest = relay_tests::sha256sum(a);
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string presented, expected;
    bool match;
  };
  // Outer blanks are trimmed on both sides, and also between the prefix and the digest. The prefix
  // and the digest must be lower case: "SHA256:" does not mark a digest, and an upper-case digest
  // does not match.
  const Case cases[] = {
      {"  " + a + "\t", a, true},
      {a, " " + a + " ", true},
      {"sha256:" + digest, a, true},
      {" sha256: " + digest + " ", a, true},
      {"sha256:" + upper, a, false},
      {"SHA256:" + digest, a, false},
      {b, a, false},
      {"", "", true},
      {"  ", "", true},
      {"sha256:", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.presented);
    EXPECT_EQ(bridge_config::token_compare(c.presented, c.expected), c.match);
  }
}

TEST_F(BridgeConfigTest, OwnerOnlyFileAndDamagedFileMovedAside) {
  // The text is valid JSON with a quoted port, so it counts as damaged and loads as defaults.
  write("{\"local_port\": \"broken\"}");
  ::chmod(file().c_str(), 0644);
  EXPECT_EQ(load().local_port, 8788);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file is narrowed when read";

  // The change starts from defaults because the file cannot be used. The damaged text must be
  // moved away before the save, or the new record would overwrite it.
  bridge_config::update(dir(), [](BridgeConfig& c) {
    c.device_name = "d";
    return true;
  });
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load().device_name, "d");
  bool aside = false;
  // The ending of the name varies, so the copy is looked for by its prefix.
  for (const auto& e : fs::directory_iterator(dir() / "config"))
    if (e.path().filename().string().rfind("bridge.json.corrupt-", 0) == 0) {
      aside = true;
      EXPECT_EQ(testing_support::read_file(e.path()), "{\"local_port\": \"broken\"}");
    }
  EXPECT_TRUE(aside) << "the damaged file is kept aside";
}

TEST_F(BridgeConfigTest, ConcurrentUpdatesLoseNothing) {
  // Each round loads, adds one and saves. Two threads make 400 rounds, so the port goes from its
  // default 22 to 422. If update did not hold others off from load to save, one thread would write
  // back an old value and the sum would be too low.
  auto bump = [&] {
    for (int i = 0; i < 200; ++i)
      bridge_config::update(dir(), [](BridgeConfig& c) {
        // The addition is done in int, hence the cast back to 16 bits; 422 is far from
        // overflowing.
        c.remote.ssh_port = static_cast<uint16_t>(c.remote.ssh_port + 1);
        return true;
      });
  };
  std::thread t1(bump), t2(bump);
  t1.join();
  t2.join();
  EXPECT_EQ(load().remote.ssh_port, 22 + 400);
  // No save when the change says so: a missing file stays missing.
  fs::remove(file());
  bridge_config::update(dir(), [](BridgeConfig&) { return false; });
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
