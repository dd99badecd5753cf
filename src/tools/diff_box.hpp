// The diff box of an agent run: the file writing tools leave one JSON entry per file diff
// here and the run loop drains them. One box per run, shared by every copy of the handle.
#pragma once

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

namespace tools::files {

class DiffBox {
 public:
  void push(nlohmann::ordered_json entry) {
    std::lock_guard g(mu_);
    entries_.push_back(std::move(entry));
  }
  // Every entry in push order; the box is left empty.
  std::vector<nlohmann::ordered_json> drain() {
    std::lock_guard g(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::ordered_json> entries_;
};

}  // namespace tools::files
