/*
 * Finds elements in a page snapshot by scanning it line by line, cuts that snapshot out of a
 * prompt, and builds the JSON replies. Both lookups share one pattern and return the element
 * number as text, ready to be the target of driver_step.
 */
#include "driver_steps.hpp"

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace testing_support {

namespace {

std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

// For "[12]<button" group 1 is "12" and group 2 is "button". The regex is compiled on the first
// call and shared afterwards.
const std::regex& element_re() {
  static const std::regex re(R"(\[(\d+)\]<(\w+))");
  return re;
}

}  // namespace

std::string snapshot_index_of(const std::string& snapshot, const std::string& tag, const std::string& text) {
  std::istringstream in(snapshot);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, element_re()) && m[2] == tag && line.find(text) != std::string::npos)
      return m[1].str();
  }
  return "";
}

// Remembers the latest element line and compares the lines up to the next element with text,
// trimmed and in full, where snapshot_index_of accepts a substring of the element line itself.
std::string snapshot_index_with_text(const std::string& snapshot, const std::string& tag, const std::string& text) {
  std::istringstream in(snapshot);
  std::string line, last_index, last_tag;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, element_re())) {
      last_index = m[1].str();
      last_tag = m[2].str();
    } else if (last_tag == tag && trimmed(line) == text) {
      return last_index;
    }
  }
  return "";
}

std::string prompt_snapshot(const std::string& prompt) {
  const std::string head = "Current page snapshot:\n";
  const size_t a = prompt.find(head), b = prompt.find("\n\nDecide the next single action");
  if (a == std::string::npos || b == std::string::npos) return "";
  // With the 23-character head at 100 and the closing phrase at 200, this takes 77 characters from
  // 123.
  return prompt.substr(a + head.size(), b - a - head.size());
}

std::string driver_step(const std::string& kind, const std::string& target, const std::string& value) {
  // ordered_json keeps the keys as written here; the plain json type would sort them.
  return nlohmann::ordered_json{{"done", false},
                                {"note", ""},
                                {"action", {{"kind", kind}, {"target", target}, {"value", value}}}}
      .dump();
}

std::string driver_done(const std::string& note) {
  return nlohmann::ordered_json{{"done", true}, {"note", note}, {"action", nullptr}}.dump();
}

}  // namespace testing_support
