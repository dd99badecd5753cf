// Collects what the converter logs while a test runs.
#pragma once

#include <string>
#include <vector>

#include "core/log.hpp"

// Installs a capturing sink when built and puts the previous sink back when destroyed. The sink
// holds this object's address, so it must not move while installed, and nested captures must end
// in reverse order of construction.
struct LogCapture {
  std::vector<std::string> lines;  // "LEVEL target: text"
  core::log::Sink prev;
  LogCapture() {
    prev = core::log::set_sink([this](core::log::Level lv, std::string_view target, std::string_view text) {
      const char* name = lv == core::log::Level::Warn ? "WARN" : lv == core::log::Level::Debug ? "DEBUG" : "OTHER";
      lines.push_back(std::string(name) + " " + std::string(target) + ": " + std::string(text));
    });
  }
  ~LogCapture() { core::log::set_sink(prev); }
  size_t count(std::string_view needle) const {
    size_t n = 0;
    // A line adds one however many times the needle occurs in it.
    for (auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};
