// A real `tolvane manager` for the file API tests: its data directory at <tmp>/box/data (so
// the finder's default root is <tmp>/box), HOME at <tmp>/home, and a work folder <tmp>/work
// for the files the tests make.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/unicode.hpp"
#include "manager_fixture.hpp"
#include "test_support.hpp"

class FilesApiTest : public ManagerWithFakeTest {
 protected:
  void SetUp() override {
    ManagerWithFakeTest::SetUp();
    box_ = dir() / "box";
    data_ = box_ / "data";
    home_ = dir() / "home";
    work_ = dir() / "work";
    for (const auto& d : {data_, home_, work_}) fs::create_directories(d);
  }

  // Starts the manager; `extra` adds or replaces environment variables (PATH, for one).
  void launch(Env extra = {}) {
    auto o = options({"manager", "--port", port_text()}, {});
    for (auto& kv : o.env_set)
      if (kv.first == "TOLVANE_DATA_DIR") kv.second = data_.string();
    o.env_set.emplace_back("HOME", home_.string());
    for (auto& kv : extra) o.env_set.push_back(std::move(kv));
    o.out = core::process::Stdio::Null;
    o.err = core::process::Stdio::Null;
    auto child = core::process::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().message;
    reaper_.add_pid(child->pid());
    manager_ = std::make_unique<core::process::Child>(std::move(*child));
    ASSERT_TRUE(wait_manager_up());
  }

  static std::string enc(const std::string& s) { return core::text::percent_encode(s); }

  // A GET answered as JSON, expecting `status`.
  Json get(const std::string& path_and_query, long status = 200) {
    auto r = send("GET", path_and_query, std::nullopt, status);
    auto j = core::json::parse(r.body);
    return j ? *j : Json(r.body);
  }
  // A JSON POST (or other method) answered as JSON, expecting `status`.
  Json post(const std::string& path, const Json& body, long status = 200, const std::string& method = "POST") {
    auto r = send(method, path, body, status);
    auto j = core::json::parse(r.body);
    return j ? *j : Json(r.body);
  }
  static Json ok_only() { return Json{{"ok", true}}; }
  static Json failed(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

  std::string w(const std::string& rel) const { return (work_ / rel).string(); }
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, text);
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path box_, data_, home_, work_;
};
