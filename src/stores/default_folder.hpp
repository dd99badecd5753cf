// The folder a store uses when it is built without one: ".tolvane/data" under the user's
// home folder, or under the current folder when no home folder is known.
#pragma once

#include <filesystem>

namespace stores {

std::filesystem::path default_store_folder();

// Creates `folder` with its missing parents; a failure is ignored (the next write fails
// quietly in the same way).
void ensure_folder(const std::filesystem::path& folder);

}  // namespace stores
