/*
 * Draws an activity line from a background thread and reads one-line answers from the user. start
 * gives the thread its own label and a shared stop flag; stop raises the flag and waits for the
 * thread, which erases its line before it ends. prompt_answers numbers the options on standard
 * error, reads a line and leaves its meaning to answer_from_line.
 */
#include "cli/spinner.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>

#include "cli/live.hpp"
#include "cli/style.hpp"
#include "cli/writer.hpp"
#include "core/unicode.hpp"
#include "md/render.hpp"

namespace cli::cmd {

namespace {
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}

Spinner Spinner::start(std::string label) {
  Spinner s;
  // The flag lives on the heap and the thread holds its own reference, so moving the Spinner while
  // the thread runs does not disturb it.
  s.stop_ = std::make_shared<std::atomic<bool>>(false);
  if (!style::stderr_is_tty()) return s;
  s.thread_ = std::thread([flag = s.stop_, label = std::move(label)] {
    bool drew = false;
    for (size_t n = 0; !flag->load(); ++n) {
      size_t cols = style::term_cols();
      // The frame and two spaces take three columns, so at 80 columns the label gets 77. A longer
      // line would wrap, and "\r" returns only to the start of the last row.
      std::string shown = live::clip_to(label, cols >= 3 ? cols - 3 : 0);
      std::string line = std::string("\r") + kFrames[n % 10] + " " + style::muted() + " " + shown +
                         "\x1b[0m\x1b[K";
      err(line);
      drew = true;
      // Sleep in short steps so stop() returns quickly.
      for (int i = 0; i < 8 && !flag->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (drew) err("\r\x1b[K");
  });
  return s;
}

void Spinner::stop() {
  if (stop_) stop_->store(true);
  // Waiting here means the erase has been written before the caller prints. After the first join,
  // or when no thread was started, joinable is false and nothing happens.
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> answer_from_line(std::string_view raw, const std::vector<std::string>& options) {
  std::string_view line = core::text::trim(raw);
  if (line.empty()) return {};
  // With three options "2" gives the second one, while "0" and "7" match none and come back as
  // typed text.
  if (auto n = style::parse_unsigned(line); n && line.find_first_of(" \t") == std::string_view::npos) {
    if (*n >= 1 && *n <= options.size()) return {options[*n - 1]};
    return {std::string(line)};
  }
  if (line == "skip" || line == "dismiss") return {};
  return {std::string(line)};
}

std::vector<std::string> prompt_answers(const std::vector<std::string>& options) {
  if (!options.empty()) {
    std::string text = "Options: ";
    for (size_t i = 0; i < options.size(); ++i) {
      // An option listed twice shows the number of its first occurrence.
      size_t pos = i;
      // Options a, b, a are shown as [1] a, [2] b, [1] a.
      for (size_t j = 0; j < i; ++j)
        if (options[j] == options[i]) {
          pos = j;
          break;
        }
      if (i > 0) text += "  ";
      // Shown without control characters or escape sequences; answered with the option as given.
      text += "[" + std::to_string(pos + 1) + "] " + md::render::clean_text(options[i]);
    }
    err(text + "\n");
  }
  err(style::muted() + "> " + style::reset());
  std::string line;
  if (!std::getline(std::cin, line)) return {};
  return answer_from_line(line, options);
}

}  // namespace cli::cmd
