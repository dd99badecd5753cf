// Loading the desktop module (libtolvane-desktop.so, the GTK and WebKitGTK part of the
// program) from the executable's folder, for the modes that show or drive a webview. Every
// other mode runs without it, and without GTK installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/module_entry.hpp"

namespace app {

// The module's entry table, loaded once per process: the file beside /proc/self/exe, opened
// with every symbol bound at once, and only when its build stamp is this executable's build
// id. The error is one sentence saying what is missing or wrong.
core::Result<const desktop::ModuleEntry*> desktop_module();

// Desktop mode: desktop::run from the module, or status 1 after printing why the module
// cannot be used.
int run_desktop(const std::vector<std::string>& args);

// The sentence for a failed dlopen of `module` with the loader's message `dl_error`: a
// missing module file, a missing library (with its Debian package when known), a module of
// another build, or the loader's own words.
std::string explain_load_failure(const std::string& module, const std::string& dl_error);

// The Debian package that ships a shared library the module needs ("" when unknown).
std::string_view debian_package_for(std::string_view soname);

// This executable's GNU build id in lower-case hex ("" when it has none).
std::string own_build_id();

}  // namespace app
