// The desktop module's entry table. GTK and WebKitGTK live in the shared module
// libtolvane-desktop.so beside the executable; the modes that show or drive a webview load
// it with dlopen (app/desktop_module.hpp) and reach it only through this table. The module
// takes the rest of the program from the executable, so both must come from one build: the
// table carries the executable's build id as it was when the module was linked.
#pragma once

#include <string>
#include <vector>

namespace desktop {

// The file name of the module, looked up in the executable's folder.
inline constexpr const char* kModuleFile = "libtolvane-desktop.so";
// The C name of the function that returns the table.
inline constexpr const char* kModuleEntrySymbol = "tolvane_desktop_module_entry";

struct ModuleEntry {
  // Lower-case hex build id of the executable this module was linked for.
  const char* build_stamp;
  // Desktop mode (desktop/run.hpp).
  int (*run)(const std::vector<std::string>& args);
  // Headless manager: starts the GTK loop thread of the browser engine (returns at once),
  // and ends it at shutdown.
  void (*spawn_embedded_ui_runtime)();
  void (*stop_embedded_ui_runtime)();
  // New entry points go after these: the table is only read after the build stamps match.
};

}  // namespace desktop

extern "C" const desktop::ModuleEntry* tolvane_desktop_module_entry();
