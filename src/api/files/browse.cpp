// Home folder, folder listings, file reads with encoding detection, stat, and the folder
// picker's browser.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/files/files.hpp"
#include "core/unicode.hpp"
#include "tools/file_io.hpp"

namespace api::files {

namespace {

// 10 * 1024 * 1024 bytes; a file of exactly this size is still read.
constexpr uint64_t kReadLimit = 10'485'760;

struct Listed {
  std::string name;
  bool folder = false;
  uint64_t size = 0;
  std::string key;  // the name lower-cased, for ordering
};

// Opens a folder's listing; the errno value when it cannot be opened.
struct DirHandle {
  // Null means the open failed; callers test it before use and read errno at once, before another
  // call can overwrite it.
  DIR* d = nullptr;
  explicit DirHandle(const std::string& path) : d(::opendir(path.c_str())) {}
  ~DirHandle() {
    if (d) ::closedir(d);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
};

// The folders and regular files of an open folder, in listing order; links and special
// entries left out, as are entries whose type cannot be read.
std::vector<Listed> read_entries(DIR* d, bool want_size) {
  std::vector<Listed> out;
  int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // The extra system call is made only when the size is wanted or the listing gave no type. Not
    // following links keeps a link from passing as its target. If the call fails for an entry of
    // known type, the entry stays in the list with size 0.
    bool have_stat = (want_size || e->d_type == DT_UNKNOWN) && ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool folder, file;
    if (e->d_type != DT_UNKNOWN) {
      folder = e->d_type == DT_DIR;
      file = e->d_type == DT_REG;
    } else {
      if (!have_stat) continue;
      folder = S_ISDIR(st.st_mode);
      file = S_ISREG(st.st_mode);
    }
    if (!folder && !file) continue;
    Listed l;
    l.name = path_text(name);
    l.folder = folder;
    l.size = have_stat ? static_cast<uint64_t>(st.st_size) : 0;
    l.key = core::text::to_lower(l.name);
    out.push_back(std::move(l));
  }
  // Folders first, then by the lower-cased name byte by byte; equal keys keep listing order.
  std::stable_sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) {
    // Folder "b" comes before file "A.txt", and among files "A.txt" comes before "b.txt", since
    // the keys are "a.txt" and "b.txt".
    if (a.folder != b.folder) return a.folder;
    return a.key < b.key;
  });
  return out;
}

// Milliseconds since 1970 of the modification time; 0 before 1970.
int64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  // 5 s and 250,000,000 ns give 5250.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

bool valid_utf8(std::string_view b) { return core::text::is_valid_utf8(b); }

// 16-bit units read from `bytes` (a trailing odd byte dropped), decoded as UTF-16 with
// each unpaired surrogate as U+FFFD.
std::string utf16_lossy(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](size_t i) -> uint32_t {
    // The casts matter where char is signed: a byte such as 0xFF would otherwise widen to a
    // negative number and spoil the combined unit.
    auto lo = static_cast<unsigned char>(bytes[i]), hi = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (lo | (hi << 8)) : ((lo << 8) | hi);
  };
  size_t n = bytes.size() / 2;
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(2 * k);
    // A high surrogate needs a following unit to pair with, so one at the very end falls through
    // to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      uint32_t v = unit(2 * (k + 1));
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The extra step of `k` then skips the low half, which would otherwise come out again as
        // U+FFFD. When the second unit is no low surrogate, only the first is replaced and the
        // second is decoded on its own.
        core::text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    core::text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

std::string utf32_from(std::string_view bytes, bool little) {
  std::vector<uint32_t> units;
  units.reserve(bytes.size() / 4);
  // One to three bytes left over at the end are dropped.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    uint32_t b0 = static_cast<unsigned char>(bytes[i]), b1 = static_cast<unsigned char>(bytes[i + 1]),
             b2 = static_cast<unsigned char>(bytes[i + 2]), b3 = static_cast<unsigned char>(bytes[i + 3]);
    units.push_back(little ? (b0 | b1 << 8 | b2 << 16 | b3 << 24) : (b3 | b2 << 8 | b1 << 16 | b0 << 24));
  }
  return fs_utf32_lossy(units);
}

// `substr` shortens to what is there, so a `b` shorter than the prefix compares unequal.
bool begins(std::string_view b, std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; }

// The returned path counts only when `refused` is empty; each caller checks that first.
std::string query_path(const Request& req, std::optional<Response>& refused) {
  std::string path;
  refused = read_query(req, {{"path", &path}});
  return path;
}

}  // namespace

std::string fs_utf32_lossy(const std::vector<uint32_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (uint32_t u : units) {
    // Surrogates (D800 to DFFF) and values above 10FFFF are not characters and cannot be written
    // as UTF-8, so each becomes U+FFFD.
    bool scalar = u <= 0xD7FF || (u >= 0xE000 && u <= 0x10FFFF);
    core::text::append_utf8(out, scalar ? u : 0xFFFD);
  }
  return out;
}

DecodedText fs_decode_text(std::string_view b) {
  using namespace std::string_view_literals;
  const size_t n = b.size();
  // The mark alone is not enough: when the rest is not valid UTF-8, the bytes go on to the later
  // tests.
  if (n >= 3 && begins(b, "\xEF\xBB\xBF"sv) && valid_utf8(b.substr(3))) return {std::string(b.substr(3)), "utf-8-bom"};
  // Must come before the UTF-16 test, because FF FE also starts the UTF-32 mark. The `sv` suffix
  // keeps the zero bytes in the literal, where a plain C string would end at the first one.
  if (n >= 4 && begins(b, "\xFF\xFE\x00\x00"sv)) return {utf32_from(b.substr(4), true), "utf-32le"};
  if (n >= 4 && begins(b, "\x00\x00\xFE\xFF"sv)) return {utf32_from(b.substr(4), false), "utf-32be"};
  if (n >= 2 && begins(b, "\xFF\xFE"sv)) return {utf16_lossy(b.substr(2), true), "utf-16le"};
  if (n >= 2 && begins(b, "\xFE\xFF"sv)) return {utf16_lossy(b.substr(2), false), "utf-16be"};
  const bool utf8 = valid_utf8(b);
  const bool has_zero = b.find('\0') != std::string_view::npos;
  if (utf8 && !has_zero) return {std::string(b), "utf-8"};
  // Without a mark, zero bytes give UTF-16 away: Latin text has a zero in every unit, at odd
  // offsets when little-endian and at even ones when big-endian. One side must hold more than a
  // tenth of all bytes, so 20 bytes need at least 3 zeros there. The bytes 68 00 69 00 have two
  // odd zeros against a threshold of 0 and decode as little-endian "hi".
  if (n % 2 == 0 && n >= 4) {
    size_t even = 0, odd = 0;
    for (size_t i = 0; i < n; ++i)
      if (b[i] == '\0') (i % 2 == 0 ? even : odd)++;
    const size_t t = n / 10;
    if (odd > t || even > t) {
      bool little = odd > even;
      return {utf16_lossy(b, little), little ? "utf-16le" : "utf-16be"};
    }
  }
  // Valid UTF-8 with too few zeros to look like UTF-16 stays text, zeros included.
  if (utf8) return {std::string(b), "utf-8"};
  return {"", "binary", true};
}

Response get_home_path(const ApiState&, Request&) {
  Json out = Json::object();
  out["home"] = path_text(home_folder().value_or("."));
  return Response::json(200, out);
}

Response fs_list(const ApiState&, Request& req) {
  std::optional<Response> refused;
  std::string path = query_path(req, refused);
  if (refused) return *refused;
  DirHandle dir(path);
  if (!dir.d) return fs_err("cannot read folder: " + os_error_text(errno));
  Json entries = Json::array();
  // Sizes are wanted here, and names that start with a dot are kept, unlike in
  // `list_folder_entries`.
  for (auto& l : read_entries(dir.d, true)) {
    Json e = Json::object();
    e["name"] = l.name;
    e["path"] = path_text(join_name(path, l.name));
    e["type"] = l.folder ? "folder" : "file";
    e["size"] = l.size;
    entries.push_back(std::move(e));
  }
  Json out = fs_ok();
  out["path"] = path_text(path);
  out["entries"] = std::move(entries);
  return Response::json(200, out);
}

Response fs_read(const ApiState&, Request& req) {
  std::optional<Response> refused;
  std::string path = query_path(req, refused);
  if (refused) return *refused;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fs_err("cannot read file: " + os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fs_bad("Path is a folder");
  const auto size = static_cast<uint64_t>(st.st_size);
  // Going over the limit is not an error: the answer is a 200 with a flag and the measured size,
  // but no text. Both the check before the read and the one after it use it.
  auto too_large = [&] {
    Json out = fs_ok();
    out["too_large"] = true;
    out["size"] = size;
    return Response::json(200, out);
  };
  if (size > kReadLimit) return too_large();
  auto bytes = tools::file_io::read_bounded(path, kReadLimit);
  if (!bytes) {
    // The file grew past the limit after it was measured.
    if (bytes.error().kind == tools::file_io::kTooLarge) return too_large();
    return fs_err("cannot read file: " + with_os_code(bytes.error().message));
  }
  DecodedText d = fs_decode_text(*bytes);
  Json out = fs_ok();
  out["text"] = std::move(d.text);
  out["encoding"] = d.encoding;
  out["binary"] = d.binary;
  // The size is the byte count on disk, not the length of the decoded text; it and the
  // modification time were both measured before the read.
  out["size"] = size;
  out["modified"] = modified_ms(st);
  return Response::json(200, out);
}

Response fs_stat(const ApiState&, Request& req) {
  std::optional<Response> refused;
  std::string path = query_path(req, refused);
  if (refused) return *refused;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fs_err("cannot stat file: " + os_error_text(errno));
  Json out = fs_ok();
  out["size"] = static_cast<uint64_t>(st.st_size);
  out["modified"] = modified_ms(st);
  return Response::json(200, out);
}

Json list_folder_entries(const std::string& folder) {
  Json entries = Json::array();
  DirHandle dir(folder);
  // A folder that cannot be opened gives an empty list, so the caller cannot tell it from an empty
  // folder.
  if (!dir.d) return entries;
  for (auto& l : read_entries(dir.d, false)) {
    if (!l.name.empty() && l.name[0] == '.') continue;
    Json e = Json::object();
    e["name"] = l.name;
    e["path"] = path_text(join_name(folder, l.name));
    e["type"] = l.folder ? "folder" : "file";
    entries.push_back(std::move(e));
  }
  return entries;
}

Response browse_directories(const ApiState&, Request& req) {
  std::optional<Response> refused;
  std::string path = query_path(req, refused);
  if (refused) return *refused;
  std::string home = home_folder().value_or(".");
  // An empty path opens the home folder, or the current folder when no home is known.
  std::string folder = path.empty() ? home : path;
  Json out = Json::object();
  out["path"] = path_text(folder);
  out["home"] = path_text(home);
  out["platform"] = "linux";
  out["entries"] = list_folder_entries(folder);
  out["drives"] = Json::array();
  return Response::json(200, out);
}

}  // namespace api::files
