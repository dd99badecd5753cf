// The interface files of the web front end, served from a folder: a file answers with
// its content; a folder with its index.html; any path without a file answers the folder's
// own index.html with status 404, so the single-page interface loads under its own paths.
#pragma once

#include <filesystem>

#include "api/http/http.hpp"

namespace api {

Handler static_files(std::filesystem::path folder);

// The content type for a file name, by extension.
std::string content_type_for(const std::filesystem::path& file);

}  // namespace api
