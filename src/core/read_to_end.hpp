// Reading an open file whole with plain reads: for code that reads many small files and
// wants neither a stream nor a read that only reports the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace core {

// Everything from `fd`'s position to its end; none when a read fails. `size`, when known (a
// regular file's length from its metadata), makes the first read ask for one byte more: a
// shorter answer is the end, which spares the read that would only report it, and a file
// that grew since is read on to its end. Without it the file is read in runs to its end.
// The descriptor stays open.
std::optional<std::string> read_to_end(int fd, std::optional<uint64_t> size);

// The whole file at `path` (read_to_end with a regular file's size from its metadata); none
// when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace core
