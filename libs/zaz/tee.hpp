// Saving a command's full output to a private file and naming it in a hint that can be
// pasted into a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zaz/config.hpp"

namespace zaz::tee {

std::optional<std::string> force_tee_hint(std::string_view raw, std::string_view label);
std::optional<std::string> force_tee_tail_hint(std::string_view raw, std::string_view label, size_t start_line);
std::optional<std::filesystem::path> force_tee_path(std::string_view raw, std::string_view label);
std::optional<std::filesystem::path> get_tee_dir(const conf::TeeConfig& config);
std::optional<std::filesystem::path> write_tee_file(std::string_view raw, std::string_view label,
                                                    const std::filesystem::path& dir, uint64_t max_file_size,
                                                    uint64_t max_files);
std::string display_shell_path(const std::filesystem::path& path);
std::string escape_double_quoted_path(std::string_view text);
std::string sanitize_slug(std::string_view label);
void cleanup_old_files(const std::filesystem::path& dir, uint64_t max_files);

}  // namespace zaz::tee
