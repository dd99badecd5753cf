/*
 * Hands the upgrade command over and passes its status back.
 */
#include "app/unbuilt_modes.hpp"

#include "upgrade/upgrade.hpp"

namespace app {

int run_upgrade() { return upgrade::run(); }

}  // namespace app
