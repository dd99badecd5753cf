/*
 * Answers interface requests from an in-memory table of files, without touching the disk. A
 * request path is percent-decoded, stripped of leading slashes and looked up exactly; failing
 * that, index.html is served, and failing that a built-in page. The content type comes from the
 * extension of the entry served, not from the request.
 */
#include "core/unicode.hpp"
#include "desktop/assets.hpp"

#include <algorithm>
#include <map>

namespace desktop {

namespace {

int hex_value(char c) { return core::text::hex_digit_value(c); }

std::string decode_path(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    // Both hex digits must be present and valid, or the percent sign is copied as it is. Decoding
    // is a single pass: %41 becomes A, while %2541 becomes %41 and is not decoded again.
    if (p[i] == '%' && i + 2 < p.size() && hex_value(p[i + 1]) >= 0 && hex_value(p[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(p[i + 1]) * 16 + hex_value(p[i + 2]));
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

// The match is case-sensitive and the first of duplicate entries wins. The result points into the
// caller's table, so it is valid only as long as that table.
const Asset* find(std::span<const Asset> assets, std::string_view path) {
  for (const auto& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace

std::string mime_for(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"}, {"map", "application/json"},
      {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"}, {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"mp4", "video/mp4"},
      {"webm", "video/webm"}, {"webmanifest", "application/manifest+json"}};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: assets.v2/app has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  // Lowering the case makes App.JS match js. The unsigned char parameter matters because tolower
  // is undefined for negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The port is literal text in this page, so it must be changed by hand if kApiPort changes.
std::string not_installed_page() {
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>TolVane</title>\n"
         "<style>body{font-family:sans-serif;max-width:40em;margin:4em auto;padding:0 1em;color:#222}"
         "code{background:#eee;padding:.1em .3em;border-radius:3px}</style></head>\n"
         "<body><h1>TolVane</h1>\n"
         "<p>The TolVane interface is not installed in this build.</p>\n"
         "<p>The TolVane API is running at <code>http://127.0.0.1:8090/api/</code> "
         "(health: <code>http://127.0.0.1:8090/api/health</code>).</p>\n"
         "<p>Build TolVane with <code>-DTOLVANE_UI_DIST=/path/to/interface/dist</code> to include the interface.</p>\n"
         "</body></html>\n";
}

AssetAnswer resolve_asset(std::string_view request_path, std::span<const Asset> assets) {
  // Decoding precedes the slash removal, so an encoded leading slash is stripped like a plain one.
  std::string path = decode_path(request_path);
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) path = "index.html";
  if (const Asset* a = find(assets, path)) return {200, mime_for(a->path), std::string(a->data)};
  // Any unmatched path lands here, a missing script included, so such a request gets HTML with
  // status 200 rather than a 404.
  if (const Asset* index = find(assets, "index.html")) {
    return {200, mime_for(index->path), std::string(index->data)};
  }
  return {200, "text/html; charset=utf-8", not_installed_page()};
}

}  // namespace desktop
