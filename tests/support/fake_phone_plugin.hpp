// A phone plugin for the Zaderurud's tests: a plugin folder whose python3 service the real
// plugin manager starts. Its tool "mobile_recent_texts" answers with the texts the test sets
// (or a whole reply body the test writes), and every call's arguments are logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

class FakePhonePlugin {
 public:
  // Writes the plugin folder under `data_dir`/config/plugins/`name`; make it before the
  // application state (its plugin manager reads the folders when it is made).
  explicit FakePhonePlugin(const std::filesystem::path& data_dir, std::string name = "fake-phone");

  // The tool's result: {"texts": [{"kind": …, "text": …}, …]} with these (kind, text) pairs.
  void set_texts(const std::vector<std::pair<std::string, std::string>>& texts);
  // The whole reply body of the tool call, as the plugin would send it.
  void set_reply(const std::string& body);
  // The arguments of every call so far, in order.
  std::vector<nlohmann::ordered_json> calls() const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace testing_support
