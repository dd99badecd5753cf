/*
 * Wraps the engine's two functions in a Reducer and hands it to the shell runner.
 */
#include "app/command_reducer.hpp"

#include <memory>

#include "tools/bash_runner.hpp"
#include "zaz/cmds/registry.hpp"
#include "zaz/entry.hpp"

namespace app {

void install_command_reducer() {
  // The output reducers are registered first, so they are in place before the runner can call
  // filter_output.
  zaz::engine::set_output_reducers(zaz::cmds::output_reducers());
  auto reducer = std::make_shared<zaz::Reducer>();
  reducer->rewrite = [](const std::string& command) { return zaz::engine::rewrite(command); };
  reducer->filter_output = [](const std::string& command, const std::string& output) {
    return zaz::engine::filter_output(command, output);
  };
  zaz::install_reducer(std::move(reducer));
}

}  // namespace app
