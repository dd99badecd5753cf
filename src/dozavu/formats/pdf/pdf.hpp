// PDF to Markdown through the extractor child: this executable started in its extractor mode
// (kExtractorMode), which loads the Poppler-based module, reads the file from standard input
// under memory and CPU-time limits, and answers one JSON object. A crash, a hang or an
// overrun of the child becomes a Malformed error; the calling process is never at risk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "dozavu/error.hpp"

namespace dozavu::formats::pdf {

// The first argument that starts the executable as the extractor child.
inline constexpr std::string_view kExtractorMode = "--pdf-extractor";

struct ChildLimits {
  uint64_t memory_bytes = 2ull << 30;           // address space of the child
  std::chrono::seconds cpu{60};                 // CPU time of the child
  std::chrono::milliseconds wall{180'000};      // real time, for a child blocked without using CPU
  size_t max_answer_bytes = 512u << 20;         // the child's answer on standard output
};

// Limits of the children started from now on (process-wide).
void set_child_limits(const ChildLimits& limits);
ChildLimits child_limits();

// The executable started as the child. The main executable names itself at start-up
// (use_own_executable); other programs (test programs) name it here. Until one of the two
// is called, PDF conversion answers that the extractor is unavailable: a program that does
// not know the extractor mode must never be started with it. Empty clears the setting.
void set_extractor_program(const std::filesystem::path& program);
void use_own_executable();

Result<std::string> to_markdown(std::string_view bytes);

// The extractor mode: argv[1] is kExtractorMode, then the memory limit in bytes and the CPU
// limit in seconds. Returns the exit status.
int run_extractor_child(int argc, char** argv);

}  // namespace dozavu::formats::pdf
