// Terminal chrome shared by the streaming code: the activity spinner on standard error while
// a reply has not shown anything yet, and the prompt that answers an agent's question from
// standard input. Both write to standard error only, so standard output stays pure content.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cli::cmd {

class Spinner {
 public:
  // Draws "<frame>  <label>" every 80 ms from a thread of its own when standard error is a
  // terminal; without a terminal nothing is ever drawn.
  static Spinner start(std::string label);
  // Stops drawing and erases the line (only when a frame was drawn). Safe to call twice.
  void stop();

  Spinner(Spinner&&) noexcept = default;
  Spinner& operator=(Spinner&&) noexcept = default;
  ~Spinner() { stop(); }

  bool drawing() const { return thread_.joinable(); }

 private:
  Spinner() = default;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Shows the options (if any) and an input prompt on standard error, reads one line of
// standard input and returns the answer: an option by its number, the typed text, or the
// empty list (declined) for an empty line, "skip", "dismiss" or a read error.
std::vector<std::string> prompt_answers(const std::vector<std::string>& options);

// The answer rule of prompt_answers for an already read line (exposed for tests).
std::vector<std::string> answer_from_line(std::string_view line, const std::vector<std::string>& options);

}  // namespace cli::cmd
