// Our status and git's porcelain status, each as sorted "code rel" lines.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "../agent_core/support.hpp"
#include "agent_core/types.hpp"
#include "core/json.hpp"

namespace git_internal_test {

// "code rel" lines of our answer, sorted.
inline std::vector<std::string> ours(const core::json::Json& j) {
  std::vector<std::string> out;
  for (const auto& e : j["status"]) out.push_back(e["code"].get<std::string>() + " " + e["rel"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// git's porcelain status in the same form ("??" as "?", worktree letters as they are; a
// typechange, a link that became a file or back, is a modification here).
inline std::vector<std::string> gits(const std::filesystem::path& repo) {
  std::vector<std::string> out;
  std::string listing = agent_core_test::git_ok(repo, {"status", "--porcelain", "-uall", "--no-renames"});
  for (auto l : agent_core::types::message_lines(listing)) {
    std::string line(l);
    if (line.empty()) continue;
    std::string code = line.substr(0, 2) == "??" ? "?" : std::string(1, line[1] == ' ' ? line[0] : line[1]);
    if (code == "T") code = "M";
    out.push_back(code + " " + line.substr(3));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace git_internal_test
