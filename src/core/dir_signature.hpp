// The regular files directly in a folder with their modification times: what the folder
// watches poll and compare between passes to see new files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace core {

// File name (invalid UTF-8 replaced) to modification time in whole seconds since the epoch
// (0 when unreadable or earlier). Only regular files by their own metadata: folders,
// symbolic links and special files are left out and nothing below the folder is entered.
// A folder that cannot be opened lists nothing.
using DirSignature = std::map<std::string, int64_t>;
DirSignature dir_signature(const std::string& folder);

}  // namespace core
