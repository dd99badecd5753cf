// The built-in interface files that the desktop window shows through its own scheme
// (tolvane://localhost/...). The build embeds whatever folder it is given
// (-DTOLVANE_UI_DIST=...); without one the window shows a short page that says the
// interface is not installed and where the API is.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace desktop {

struct Asset {
  std::string_view path;  // relative, "/"-separated, e.g. "index.html", "assets/app.js"
  std::string_view data;
};

// The files embedded at build time (empty when the build was given no folder).
std::span<const Asset> builtin_assets();

struct AssetAnswer {
  int status = 200;
  std::string mime;
  std::string body;
};

// The answer for a request path ("/", "/index.html", "/window/abc"...): the file of that
// path; "index.html" for the root and for paths without a file (the interface routes
// them itself); the not-installed page when the table holds no "index.html".
AssetAnswer resolve_asset(std::string_view request_path, std::span<const Asset> assets);

// Content type by file extension ("application/octet-stream" when unknown).
std::string mime_for(std::string_view path);

// The page shown when the build carries no interface files.
std::string not_installed_page();

}  // namespace desktop
