// Plugs the command-output reducer engine into the shell runner of the agent tools.
#pragma once

namespace app {

// Installs the reducer's rewrite and filter_output for every shell command of this
// process; TOLVANE_ZAZ still switches it off per command.
void install_command_reducer();

}  // namespace app
