// The pack archive: a ZIP whose first entry is pack.json, built in memory during an export
// (PackBuilder, walk) and unpacked safely wherever a pack is opened (extract_pack_bytes),
// the manifest reader, workspace placeholders and the connectors of exported workspaces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "packs/records.hpp"

namespace packs {

inline constexpr uint64_t kMaxEntryBytes = 524288;        // one entry a builder packs
inline constexpr uint64_t kMaxPackBytes = 16777216;       // all entries of one pack
inline constexpr unsigned kMaxWalkFiles = 2000;
inline constexpr unsigned kMaxWalkDepth = 12;
// What an unpack accepts before it refuses the archive as a zip bomb.
inline constexpr uint64_t kMaxUnpackEntries = 20000;
inline constexpr uint64_t kMaxUnpackEntryBytes = 64ull << 20;
inline constexpr uint64_t kMaxUnpackBytes = 256ull << 20;
inline constexpr std::string_view kTooLarge = "pack archive too large";
inline constexpr std::string_view kWorkspacePlaceholder = "pack:workspace:";

using Entry = std::pair<std::string, std::string>;  // entry name, content

class PackBuilder {
 public:
  explicit PackBuilder(PackManifest manifest) : manifest_(std::move(manifest)) {}

  // Packs the entry unless it is larger than 512 KiB or would take the pack past 16 MiB;
  // then its name joins the passed-over names.
  void add_file(std::string name, std::string data);

  // The archive (pack.json first, then the entries as added) and the passed-over names.
  std::pair<std::string, std::vector<std::string>> finish() &&;

  const std::vector<Entry>& entries() const { return entries_; }
  uint64_t total() const { return total_; }

 private:
  PackManifest manifest_;
  std::vector<Entry> entries_;
  std::vector<std::string> skipped_;
  uint64_t total_ = 0;
};

// ZIP bytes of the entries in order, each file preceded by the folders on its way that are
// not yet in the archive; empty when the archive cannot be completed.
std::string build_zip(const std::vector<Entry>& entries);

// Adds the text files below `folder` as "files/<key>/<path below root>". Call with `root` and
// `folder` both the workspace folder, `count` 0 and `depth` 0. Entries whose real location
// (links resolved) lies outside the real workspace folder are passed over.
void walk(const std::filesystem::path& root, const std::filesystem::path& folder, const std::string& key,
          PackBuilder& builder, unsigned& count, unsigned depth);

// Unpacks the archive below `destination`: names that climb out, use "\" or hold empty
// parts are passed over, only regular files and folders are written, and an archive past
// 20,000 entries, 64 MiB in one entry or 256 MiB in all fails with "pack archive too large"
// (what was written before stays for the caller to remove).
core::Status extract_pack_bytes(std::string_view archive, const std::filesystem::path& destination);

// The same unpacker with one more rule of the caller's: `skip` sees each entry name that
// passed the safety tests (leading "/" removed) and leaves the entry out when it says so.
using EntryFilter = std::function<bool(std::string_view)>;
core::Status extract_zip_filtered(std::string_view archive, const std::filesystem::path& destination,
                                  const EntryFilter& skip);

// Whether `path` lies at or below `base`, compared part by part (no link resolved).
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& base);
// A name used as exactly one path component: not empty, ".", "..", and without "/", "\" or NUL.
bool is_plain_name(std::string_view name);

// Reads and checks pack.json in `folder`.
core::Result<PackManifest> parse_manifest(const std::filesystem::path& folder);

// Replaces every string value that is exactly a placeholder of a key in `map` by the map's
// text, at any depth; member names stay.
void rewrite_workspace_refs(core::json::Json& value, const std::map<std::string, std::string>& map);

// The connector names of the channels in data/channels.json bound to one of the workspaces,
// each once, in file order.
std::vector<std::string> connectors_for_workspaces(const std::filesystem::path& data_dir,
                                                   const std::vector<std::string>& workspace_ids);

}  // namespace packs
