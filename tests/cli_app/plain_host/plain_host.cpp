// A small program for the terminal tests of the plain screen: `plain_host screen <base-url>`
// runs the plain screen directly; `plain_host handover <base-url>` runs the full-screen entry
// with a terminal set-up that fails, so the plain screen takes over.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/app/app.hpp"
#include "core/background.hpp"
#include "cli/entry.hpp"
#include "cli/screen/plain.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: plain_host screen|handover <base-url>\n", stderr);
    return 64;
  }
  std::string mode = argv[1];
  cli::ModelConfig config;
  config.model = "m1";
  config.provider = "openai";
  config.api_key = "k";
  config.api_base = argv[2];
  std::string cwd = std::filesystem::current_path().string();
  const int status = mode == "screen" ? cli::screen::run(cli::api_state(), config, cwd, "confirm")
                                      : cli::app::run(cli::api_state(), config, cwd, "confirm",
                                                      [] { return std::unique_ptr<cli::app::term::Backend>(); });
  // Like the executable: the stream readers' threads are joined before the program ends.
  return core::background::finish_process(status, std::chrono::seconds(5));
}
