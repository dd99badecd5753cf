/*
 * Maps a request target to a regular file under a folder and answers with its bytes and a type
 * chosen by extension. static_files() returns a handler that owns the folder path and goes to the
 * disk on each request, with no cache. resolve() picks the file and read_whole() loads it; when
 * either gives nothing, the handler falls back to the folder's index.html, and to an empty 404 if
 * that cannot be read.
 */
#include "api/http/static_files.hpp"

#include <fstream>
#include <sstream>

#include "api/http/router.hpp"

namespace api {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  // For an empty file this sets the fail bit on ss, yet str() still returns an empty string, so
  // the file is served with 200 rather than taken as missing.
  ss << in.rdbuf();
  return ss.str();
}

// The file a request path names inside `root`, or nullopt when the path leaves the folder
// (a ".." segment, or a link that points outside) or names nothing.
std::optional<fs::path> resolve(const fs::path& root, std::string_view target) {
  std::string_view path = target_path(target);
  fs::path rel;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    std::string dec = decode_segment(seg);
    // The checks run on the decoded segment, so an encoded ".." is caught too. A '/' or NUL that
    // appears only after decoding would change what the path names, since the split is already
    // done.
    if (dec == "..") return std::nullopt;
    if (dec.find('/') != std::string::npos || dec.find('\0') != std::string::npos) return std::nullopt;
    if (!dec.empty() && dec != ".") rel /= dec;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::error_code ec;
  fs::path full = root / rel;
  if (fs::is_directory(full, ec)) full /= "index.html";
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  fs::path canon_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path canon = fs::canonical(full, ec);
  if (ec) return std::nullopt;
  // Compared component by component, not as text: with the root /srv/web, the file /srv/web2/a
  // differs at web2 and is refused.
  auto [r_end, c_it] = std::mismatch(canon_root.begin(), canon_root.end(), canon.begin(), canon.end());
  if (r_end != canon_root.end()) return std::nullopt;
  return canon;
}

}  // namespace

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/wav"}, {".mp4", "video/mp4"},
      {".webm", "video/webm"}, {".pdf", "application/pdf"}, {".xml", "application/xml"},
  };
  // Only ASCII letters are lowered, so logo.PNG is looked up as .png.
  std::string ext = file.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

Handler static_files(fs::path folder) {
  return [folder = std::move(folder)](Request& req) -> Response {
    if (auto file = resolve(folder, req.target.empty() ? req.path : req.target)) {
      if (auto body = read_whole(*file)) return Response::text(200, std::move(*body), content_type_for(*file));
    }
    auto index = read_whole(folder / "index.html");
    if (!index) return Response::empty(404);
    return Response::text(404, std::move(*index), "text/html; charset=utf-8");
  };
}

}  // namespace api
