/*
 * Reads named parts out of a zip archive held in memory and, on request, parses them as XML.
 * part() does the reading and the other readers go through it; they differ in whether an absent or
 * damaged part is an error or merely absent. total_read_ is the shared budget: inflating a part
 * and repeated parsing both add to it. Resource limit errors pass through even the optional
 * readers, so a caller cannot mistake an exhausted budget for an absent part.
 */
#include "dozavu/package/archive.hpp"

#include <zip.h>

#include "core/log.hpp"
#include "dozavu/shared/binary.hpp"

namespace dozavu::package::archive {

namespace {
constexpr std::string_view kTarget = "dozavu::package::archive";

// Zip lookups and both maps use names without leading slashes, so "/a/b.xml" and "a/b.xml" are the
// same part.
std::string_view strip_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

std::string zip_error_text(zip_error_t* err) {
  const char* s = zip_error_strerror(err);
  return s ? s : "unknown error";
}

bool is_limit(const ConvertError& e) { return e.kind == ConvertError::Kind::ResourceLimit; }
}  // namespace

// Owns the libzip handle. zip_discard closes the archive without writing any changes.
struct Package::Zip {
  zip_t* za = nullptr;
  ~Zip() {
    if (za) zip_discard(za);
  }
};

Package::Package(std::unique_ptr<Zip> zip) : zip_(std::move(zip)) {}
// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Zip type.
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

Result<Package> Package::open(std::string_view input) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads straight from input, hence the lifetime
  // rule on open().
  zip_source_t* src = zip_source_buffer_create(input.data(), input.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    return ConvertError::malformed("not a readable zip archive: " + text);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    std::string text = zip_error_text(&err);
    zip_error_fini(&err);
    // A failed open leaves the source with the caller, so it is freed here. After a successful
    // open the archive owns it.
    zip_source_free(src);
    return ConvertError::malformed("not a readable zip archive: " + text);
  }
  zip_error_fini(&err);
  // From here the handle has an owner, so the early returns below close the archive.
  auto zip = std::make_unique<Zip>();
  zip->za = za;
  zip_int64_t n = zip_get_num_entries(za, 0);
  if (n < 0) return ConvertError::malformed("not a readable zip archive: " + zip_error_text(zip_get_error(za)));
  if (static_cast<uint64_t>(n) > max_entry_count)
    return ConvertError::resource_limit("max_entry_count", "archive contains " + std::to_string(n) + " entries");
  return Package(std::move(zip));
}

Result<std::optional<Bytes>> Package::part(std::string_view raw_name) {
  std::string name(strip_slashes(raw_name));
  // A cache hit shares the same bytes and adds nothing to total_read_.
  if (auto it = cache_.find(name); it != cache_.end()) return std::optional<Bytes>(it->second);
  zip_t* za = zip_->za;
  zip_int64_t idx = zip_name_locate(za, name.c_str(), ZIP_FL_ENC_RAW);
  // libzip takes a C string, so a name with an embedded NUL would be looked up by its shortened
  // form and could match another entry. It is treated as absent instead.
  if (idx < 0 || name.size() != std::char_traits<char>::length(name.c_str())) return std::optional<Bytes>();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, idx, 0, &st) != 0)
    return ConvertError::malformed_part(name, "unreadable archive entry: " + zip_error_text(zip_get_error(za)));
  // Refuses early on the declared size. That size may be missing or false, so the read loop
  // enforces its own cap.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > max_entry_bytes)
    return ConvertError::resource_limit("max_entry_bytes",
                                        name + " declares " + std::to_string(st.size) + " decompressed bytes");
  zip_file_t* f = zip_fopen_index(za, idx, 0);
  if (!f) return ConvertError::malformed_part(name, "unreadable archive entry: " + zip_error_text(zip_get_error(za)));
  // The cap is the smaller of the entry limit and the budget left: with 500,000,000 bytes already
  // read, 36,870,912 remain and become the cap.
  uint64_t remaining = total_read_ >= max_total_bytes ? 0 : max_total_bytes - total_read_;
  uint64_t cap = std::min(remaining, max_entry_bytes);
  std::string out;
  // Bounded by the cap, so a false declared size cannot force a larger allocation.
  out.reserve(std::min<uint64_t>((st.valid & ZIP_STAT_SIZE) ? st.size : 0, cap) + 1);
  char buf[65536];
  std::string read_error;
  while (out.size() <= cap) {
    // Reads at most one byte beyond the cap. That extra byte separates a part that is too large
    // from one that fits exactly.
    uint64_t want = std::min<uint64_t>(sizeof buf, cap + 1 - out.size());
    zip_int64_t got = zip_fread(f, buf, want);
    if (got < 0) {
      // The message is copied now because the error belongs to f, which is closed before the text
      // is used.
      read_error = zip_error_text(zip_file_get_error(f));
      break;
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(f);
  if (!read_error.empty()) return ConvertError::malformed_part(name, "corrupt archive entry: " + read_error);
  if (out.size() > cap) {
    // Names the limit that actually set the cap: the entry limit if the budget left was at least
    // that large, otherwise the total.
    if (remaining >= max_entry_bytes)
      return ConvertError::resource_limit("max_entry_bytes", name + " exceeds the decompression cap");
    return ConvertError::resource_limit("max_total_bytes", name + " exceeds the archive's remaining decompression budget");
  }
  total_read_ += out.size();
  auto bytes = std::make_shared<const std::string>(std::move(out));
  cache_.emplace(name, bytes);
  return std::optional<Bytes>(bytes);
}

Result<std::optional<Bytes>> Package::optional_part(std::string_view name) {
  auto r = part(name);
  if (r) return r;
  if (is_limit(r.error())) return std::move(r).error();
  core::log::warn(kTarget, "skipping unreadable part " + std::string(name) + ": " + r.error().display());
  return std::optional<Bytes>();
}

// The first parse is already paid for by the read in part(). A cached part of 10 MB parsed three
// times therefore costs 30 MB in total.
Result<xml::Element> Package::parse_counted(const std::string& key, const Bytes& bytes) {
  if (parses_[key]++ > 0)
    if (Status s = count_again(key, bytes->size()); !s) return std::move(s).error();
  return xml::parse_xml(*bytes);
}

// Nothing is added when the size does not fit, so a refused call leaves the total as it was.
Status Package::count_again(std::string_view name, uint64_t size) {
  uint64_t remaining = total_read_ >= max_total_bytes ? 0 : max_total_bytes - total_read_;
  if (size > remaining)
    return ConvertError::resource_limit("max_total_bytes",
                                        std::string(name) + " exceeds the archive's remaining decompression budget");
  total_read_ += size;
  return {};
}

Result<std::optional<xml::Element>> Package::optional_xml_part(std::string_view name) {
  auto bytes = optional_part(name);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) return std::optional<xml::Element>();
  // Parse counts go by the stripped name, so spelling a part with a leading slash does not start a
  // new count.
  auto tree = parse_counted(std::string(strip_slashes(name)), **bytes);
  if (tree) return std::optional<xml::Element>(std::move(*tree));
  if (is_limit(tree.error())) return std::move(tree).error();
  core::log::warn(kTarget, "skipping corrupt part " + std::string(name) + ": " + tree.error().display());
  return std::optional<xml::Element>();
}

// Here an absent part is an error, and read or parse failures are returned instead of logged.
Result<xml::Element> Package::required_xml_part(std::string_view name) {
  auto bytes = part(name);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) return ConvertError::missing_part(std::string(name));
  return parse_counted(std::string(strip_slashes(name)), **bytes);
}

// Only the cached bytes go. The parse count stays, so parsing the part after reading it again is
// still charged as a repeat.
void Package::release(std::string_view name) { cache_.erase(std::string(strip_slashes(name))); }

// Looks only at the archive's directory, so true does not promise that the part can be inflated.
bool Package::has_part(std::string_view raw_name) const {
  std::string name(strip_slashes(raw_name));
  if (name.size() != std::char_traits<char>::length(name.c_str())) return false;
  return zip_name_locate(zip_->za, name.c_str(), ZIP_FL_ENC_RAW) >= 0;
}

// Password-protected Office documents are stored as an OLE file with these streams, and either one
// is enough to report encryption. An OLE file that cannot be opened gets the general error.
Status probe_ole(std::string_view input) {
  if (!shared::binary::has_ole_signature(input)) return {};
  if (auto ole = shared::binary::OleFile::open(input)) {
    if (ole->has_stream("EncryptionInfo") || ole->has_stream("EncryptedPackage")) return ConvertError::encrypted();
  }
  return ConvertError::malformed("OLE compound document where an OOXML package was expected (legacy binary format?)");
}

}  // namespace dozavu::package::archive
