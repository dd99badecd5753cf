// Shared fixture of the session store tests: a temporary sessions folder, a price table of
// our own, and helpers to write and read session files directly.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>

#include "core/json.hpp"
#include "stores/sessions.hpp"
#include "test_support.hpp"

namespace sessions_test {

namespace fs = std::filesystem;
using core::json::Json;
using stores::sessions::ModelPrices;
using stores::sessions::SessionStore;

// Models the tests price; every other id gets the service's default prices.
inline ModelPrices test_prices(std::string_view model_id) {
  // The prices stand in the order input, output, cache read, cache write, per million tokens. The
  // transparent std::less<> lets find take the string_view without building a std::string.
  static const std::map<std::string, ModelPrices, std::less<>> table = {
      {"in3", {3, 0, 0, 0}},
      {"full", {3, 15, 0.3, 3.75}},
  };
  auto it = table.find(model_id);
  return it == table.end() ? ModelPrices{2, 8, 0.5, 2} : it->second;
}

// Each test gets its folder from the base class and starts without a store; calling open() a
// second time on the same folder plays the part of a restart.
class SessionStoreTest : public testing_support::DataDirTest {
 protected:
  fs::path sdir() const { return dir() / "activity" / "sessions"; }
  SessionStore open() const { return SessionStore(sdir(), test_prices); }

  // The extra text goes in just before the closing brace, so it must begin with a comma when it is
  // not empty.
  static std::string session_json(const std::string& id, const std::string& updated_at = "2026-01-01T00:00:00+00:00",
                                  const std::string& extra = "") {
    return R"({"id":")" + id + R"(","title":"T )" + id + R"(","created_at":"2026-01-01T00:00:00+00:00","updated_at":")" +
           updated_at + "\"" + extra + "}";
  }
  static std::string message_json(const std::string& id, const std::string& session_id, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","session_id":")" + session_id +
           R"(","role":"user","content":"hello","created_at":"2026-01-01T00:00:01+00:00")" + extra + "}";
  }
  // The three values are pasted in unparsed, which lets a test write a session, message list or
  // to-do list of the wrong shape.
  void write_session_file(const std::string& id, const std::string& session, const std::string& messages = "[]",
                          const std::string& todos = "[]") const {
    fs::create_directories(sdir());
    testing_support::write_file(sdir() / (id + ".json"),
                                R"({"session":)" + session + R"(,"messages":)" + messages + R"(,"todos":)" + todos + "}");
  }
  // A file that does not parse fails the test without stopping it, and the caller goes on with a
  // null value.
  Json file_json(const std::string& name) const {
    auto v = core::json::parse(testing_support::read_file(sdir() / name));
    EXPECT_TRUE(v.ok()) << name;
    return v.ok() ? *v : Json();
  }
  // The inode changes whenever the atomic write replaces the file.
  ino_t inode(const std::string& name) const {
    // A missing file gives 0, so a file that disappears also counts as changed.
    struct stat st {};
    if (::stat((sdir() / name).c_str(), &st) != 0) return 0;
    return st.st_ino;
  }
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    // With the error code a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sdir(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace sessions_test
