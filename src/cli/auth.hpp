// `tolvane cli auth`: the device sign-in to the maker's account service (a device code and a
// user code, the verification address shown and opened, polls until the user approves or
// refuses in the browser), the stored sign-in shown, and sign-out. The tokens are never
// printed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "cli/writer.hpp"

namespace cli::cmd {

struct SignIn {
  std::string base;  // the account service, paths appended unchanged
  bool open_browser = true;
  std::filesystem::path data_dir;
  core::Clock* clock = nullptr;                       // the system clock when null
  std::function<void(const std::string&)> open_url;   // xdg-open (no shell) when empty
  Writer* out = nullptr;                              // standard output when null
  Writer* err = nullptr;                              // standard error when null
};

// The sign-in up to the stored record: 0 when signed in and stored, 1 after an "error: " line.
int sign_in(const SignIn& setup);

// The whole subcommand with the words after `auth`, its polls waiting on `clock`; after a
// sign-in the account's models are brought in step before it returns.
int run_auth(const std::vector<std::string>& words, core::Clock& clock);

}  // namespace cli::cmd
