// The text side of the command guard: how a command line is cut into segments, words and
// programs, which words name paths, how paths are resolved and compared, the quoted form
// that reasons show, and the built-in list of risky commands. Pure functions, no I/O.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace guard {

using Path = std::filesystem::path;

// The text between double quotes with backslash escapes (\" \\ \n \r \t \0, \u{..} for
// other control characters); printable characters stand as they are.
std::string quoted(std::string_view text);

// Segments of a command line: split at ; newline & && | || outside quotes, trimmed,
// empty ones dropped. A backslash escapes nothing.
std::vector<std::string> segments_of(std::string_view command);

// Words of one segment: split at white space outside quotes; quote characters dropped.
// Fails with "unterminated quote in the command".
core::Result<std::vector<std::string>> split(std::string_view segment);

// NAME=value with NAME made of ASCII letters, digits and "_", not starting with a digit.
bool is_env_assignment(std::string_view word);

// The program a segment runs (final path component of the first non-assignment word).
std::optional<std::string> program_of(std::string_view segment);

// Path-like words of the segments, each once, in order of first appearance.
std::vector<std::string> named_paths(const std::vector<std::string>& segments);

// The named paths of a command line.
std::vector<std::string> command_paths(std::string_view command);

// The bare "." and ".." words of segments running ln, cp with -s or mv, where they name a
// place as much as any path does (a link to "..", a move to ".."), each once.
std::vector<std::string> bare_dot_paths(std::string_view command);

// "~/x" and "~" against the home directory, other relative words against the base.
Path resolve(std::string_view word, const std::optional<Path>& home, const std::optional<Path>& base);
Path resolve_cmd_token(std::string word, std::optional<Path> home, std::optional<Path> base);

// Lexical normalisation: "." dropped, ".." removes the last component (never above the root).
Path normalize_join(const std::optional<Path>& base, const Path& path);

// True when `path` (against `base`) lies under `root`, component by component.
bool path_within(const Path& path, const Path& root, const std::optional<Path>& base);
// Component-wise prefix test of two already normalised paths.
bool starts_with_components(const Path& path, const Path& root);

// A secret rule name: trimmed, ASCII lower case, other characters "-", outer dashes gone.
std::string tidy_name(std::string_view name);

// The built-in risky list: "it formats a filesystem (mkfs)" and the like, or nothing.
std::optional<std::string> builtin_risky(std::string_view command);

}  // namespace guard
