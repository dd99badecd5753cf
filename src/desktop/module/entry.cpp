// The entry table of the desktop module; linked into the module only, with the build stamp
// written after the executable was linked.
#include "desktop/module_entry.hpp"
#include "desktop/engine_host.hpp"
#include "desktop/run.hpp"

namespace desktop {
extern const char kBuildStamp[];
}

extern "C" __attribute__((visibility("default"))) const desktop::ModuleEntry* tolvane_desktop_module_entry() {
  static const desktop::ModuleEntry entry{desktop::kBuildStamp, &desktop::run, &desktop::spawn_embedded_ui_runtime,
                                          &desktop::stop_embedded_ui_runtime};
  return &entry;
}
