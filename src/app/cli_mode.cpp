// The `cli` mode: the terminal front end runs with the arguments after the word `cli`, and
// the process exits with its code.
#include "app/unbuilt_modes.hpp"
#include "cli/entry.hpp"

namespace app {

int run_cli(const std::vector<std::string>& args) { return cli::run(args); }

}  // namespace app
