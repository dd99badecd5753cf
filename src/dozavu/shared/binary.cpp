/*
 * Opens a compound file and reads root-level streams by name. OleFile::open runs Impl::load, which
 * checks the header and builds the FAT and the directory; the other methods rely on its success
 * because they use dir[0] unchecked. read_ole_stream finds an entry and lets Impl::read fetch it
 * from regular sectors or, for sizes below mini_cutoff, from the mini stream that load_mini
 * fetches on demand. The input bytes are only viewed, so they must outlive the OleFile.
 */
#include "dozavu/shared/binary.hpp"

#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "core/unicode.hpp"

// Our own compound-file reader over bytes in memory: header, FAT (with its DIFAT chain), the
// directory tree and the mini stream. Every chain walk is bounded by the number of sectors
// and every directory walk visits an entry at most once, so damaged files cannot loop.
namespace dozavu::shared::binary {

namespace {
constexpr uint64_t kStreamCap = 134'217'728;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoStream = 0xFFFFFFFF;
// Larger numbers are markers such as kEndOfChain, not positions in the file.
constexpr uint32_t kMaxRegSect = 0xFFFFFFFA;

// A field that would run past the end reads as 0, as in u32 and u64 below. Copying works at any
// alignment and keeps host byte order, so the format's little-endian fields need a little-endian
// host.
uint16_t u16(std::string_view b, size_t at) {
  uint16_t v = 0;
  if (at + 2 <= b.size()) std::memcpy(&v, b.data() + at, 2);
  return v;
}
uint32_t u32(std::string_view b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint64_t u64(std::string_view b, size_t at) {
  uint64_t v = 0;
  if (at + 8 <= b.size()) std::memcpy(&v, b.data() + at, 8);
  return v;
}
}  // namespace

bool has_ole_signature(std::string_view b) {
  return b.size() >= ole_signature_size && b.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
}

struct OleFile::Impl {
  struct Entry {
    std::string name;
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t left = kNoStream, right = kNoStream, child = kNoStream;
    uint32_t start = kEndOfChain;
    uint64_t size = 0;
  };
  std::string_view bytes;
  uint32_t sector_size = 512;
  uint32_t mini_cutoff = 4096;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> minifat;
  std::vector<Entry> dir;
  std::string mini_stream;

  size_t sector_count() const { return bytes.size() / sector_size; }  // upper bound, header included

  // The sectors of a chain, at most `limit` of them; false on a bad link or a loop.
  // A chain that ends early past `limit` sectors is cut there (true); a sector met twice is a loop.
  bool chain(uint32_t start, std::vector<uint32_t>& out, size_t limit) const {
    std::vector<bool> visited(fat.size());
    uint32_t s = start;
    while (s != kEndOfChain && out.size() < limit) {
      // The range tests must come first, because visited has one slot per FAT entry and s comes
      // straight from the file.
      if (s > kMaxRegSect || s >= fat.size() || visited[s]) return false;
      visited[s] = true;
      out.push_back(s);
      s = fat[s];
    }
    return true;
  }

  bool read_chain(uint32_t start, uint64_t want, std::string& out) const {
    std::vector<uint32_t> secs;
    // UINT64_MAX means the whole chain and skips the rounding, which would overflow. Otherwise the
    // size is rounded up to sectors: 1000 bytes at 512 each gives (1000 + 511) / 512 = 2.
    size_t limit = want == UINT64_MAX ? sector_count() : static_cast<size_t>((want + sector_size - 1) / sector_size);
    // A declared size larger than the file fails here, before any of it is collected.
    if (limit > sector_count()) return false;
    if (!chain(start, secs, limit)) return false;
    for (uint32_t s : secs) {
      // The header fills the first sector-sized block, so sector 0 starts at 512 with 512-byte
      // sectors and at 4096 with 4096-byte ones.
      uint64_t off = (static_cast<uint64_t>(s) + 1) * sector_size;
      if (off + sector_size > bytes.size()) return false;
      out.append(bytes.data() + off, sector_size);
    }
    if (want != UINT64_MAX) {
      // A chain that ended early leaves too few bytes. Otherwise the padding of the last sector is
      // cut off, which needs out to have been empty on entry.
      if (out.size() < want) return false;
      out.resize(want);
    }
    return true;
  }

  // Returns null on success, else a fixed text saying why the file was refused. The sector size
  // has to be set before anything that calls sector_count or read_chain.
  const char* load() {
    if (bytes.size() < 512 || !has_ole_signature(bytes)) return "not a compound file signature";
    if (u16(bytes, 0x1C) != 0xFFFE) return "bad byte order mark";
    uint16_t shift = u16(bytes, 0x1E);
    if (shift != 9 && shift != 12) return "bad sector size";
    sector_size = 1u << shift;
    // A shift of 6 means 64-byte mini sectors, the size that read has built in.
    if (u16(bytes, 0x20) != 6) return "bad mini sector size";
    mini_cutoff = u32(bytes, 0x38);
    uint32_t fat_sectors = u32(bytes, 0x2C);
    if (fat_sectors > sector_count()) return "FAT larger than the file";
    // FAT sector numbers: 109 in the header, the rest along the DIFAT chain.
    std::vector<uint32_t> fat_secs;
    // Stops at the declared count, so unused header slots are never taken for sector numbers.
    for (int k = 0; k < 109 && fat_secs.size() < fat_sectors; ++k) fat_secs.push_back(u32(bytes, 0x4C + 4 * k));
    uint32_t difat = u32(bytes, 0x44);
    // The last four bytes of a DIFAT sector link to the next one, leaving 127 FAT sector numbers
    // in a 512-byte sector.
    size_t per = sector_size / 4 - 1;
    std::unordered_set<uint32_t> seen;
    while (fat_secs.size() < fat_sectors && difat <= kMaxRegSect) {
      if (!seen.insert(difat).second) return "DIFAT chain loops";
      uint64_t off = (static_cast<uint64_t>(difat) + 1) * sector_size;
      if (off + sector_size > bytes.size()) return "DIFAT sector out of range";
      std::string_view sec = bytes.substr(off, sector_size);
      for (size_t k = 0; k < per && fat_secs.size() < fat_sectors; ++k) fat_secs.push_back(u32(sec, 4 * k));
      difat = u32(sec, 4 * per);
    }
    if (fat_secs.size() < fat_sectors) return "FAT sectors missing";
    for (uint32_t s : fat_secs) {
      uint64_t off = (static_cast<uint64_t>(s) + 1) * sector_size;
      if (s > kMaxRegSect || off + sector_size > bytes.size()) return "FAT sector out of range";
      // Appending the FAT sectors in order makes the index into fat equal the sector number: with
      // 128 entries per sector, entry 130 is slot 2 of the second one.
      for (size_t k = 0; k < sector_size / 4; ++k) fat.push_back(u32(bytes, off + 4 * k));
    }
    std::string dir_bytes;
    if (!read_chain(u32(bytes, 0x30), UINT64_MAX, dir_bytes)) return "unreadable directory chain";
    for (size_t at = 0; at + 128 <= dir_bytes.size(); at += 128) {
      std::string_view e = std::string_view(dir_bytes).substr(at, 128);
      Entry d;
      // The length is in bytes, not characters, and is capped at the 64 bytes the name field
      // holds.
      uint16_t name_len = std::min<uint16_t>(u16(e, 0x40), 64);
      for (size_t k = 0; k + 1 < name_len; k += 2) {
        char16_t c = u16(e, k);
        if (c == 0) break;
        // Units are converted one at a time, so each half of a surrogate pair becomes its own
        // U+FFFD.
        core::text::append_utf8(d.name, (c >= 0xD800 && c <= 0xDFFF) ? U'\uFFFD' : char32_t(c));
      }
      d.type = static_cast<uint8_t>(e[0x42]);
      d.left = u32(e, 0x44);
      d.right = u32(e, 0x48);
      d.child = u32(e, 0x4C);
      d.start = u32(e, 0x74);
      // Files with 512-byte sectors use only the low half of the size field; the upper half may
      // hold junk.
      d.size = shift == 9 ? u32(e, 0x78) : u64(e, 0x78);
      // Unused slots are kept as well, since left, right and child are indexes into this array.
      dir.push_back(std::move(d));
    }
    if (dir.empty() || dir[0].type != 5) return "no root entry";
    // The mini FAT and the mini stream are read only when some stream needs them.
    return nullptr;
  }

  bool load_mini() {
    // For the root entry, start and size describe the mini stream; a size of zero leaves nothing
    // to load.
    if (!mini_stream.empty() || dir[0].size == 0) return true;
    if (dir[0].size > kStreamCap * 4) return false;
    if (!read_chain(dir[0].start, dir[0].size, mini_stream)) return false;
    std::string mf;
    uint32_t count = u32(bytes, 0x40);
    // Bounds the declared mini FAT size by the file size before reading it.
    if (static_cast<uint64_t>(count) * sector_size > bytes.size()) return false;
    if (!read_chain(u32(bytes, 0x3C), static_cast<uint64_t>(count) * sector_size, mf)) return false;
    for (size_t k = 0; k + 4 <= mf.size(); k += 4) minifat.push_back(u32(mf, k));
    return true;
  }

  // The direct children of the root in the tree's in-order sibling order, each once.
  std::vector<uint32_t> root_children() const {
    std::vector<uint32_t> out, stack;
    std::unordered_set<uint32_t> seen;
    uint32_t cur = dir[0].child;
    while (true) {
      // The stack replaces recursion, so a deep tree cannot exhaust the call stack. kNoStream lies
      // beyond dir and ends a branch, as does an entry already seen. A child 3 with left 1 and
      // right 5 yields 1, 3, 5.
      while (cur < dir.size() && seen.insert(cur).second) {
        stack.push_back(cur);
        cur = dir[cur].left;
      }
      if (stack.empty()) break;
      uint32_t n = stack.back();
      stack.pop_back();
      out.push_back(n);
      cur = dir[n].right;
    }
    return out;
  }

  const Entry* stream(std::string_view name) const {
    // Looks at streams directly under the root only; the first match wins, ignoring ASCII case.
    for (uint32_t k : root_children())
      if (dir[k].type == 2 && core::text::iequals_ascii(dir[k].name, name)) return &dir[k];
    return nullptr;
  }

  // At most `want` bytes of a stream; false when its chain is damaged.
  bool read(const Entry& e, uint64_t want, std::string& out) {
    // Asking for more than the stream holds is no error; the request shrinks to its size.
    want = std::min(want, e.size);
    // The test is strict: with a cutoff of 4096, a stream of 4095 bytes is in the mini stream and
    // one of 4096 in regular sectors.
    if (e.size < mini_cutoff) {
      if (!load_mini()) return false;
      uint32_t s = e.start;
      std::vector<bool> visited(minifat.size());
      while (out.size() < want) {
        if (s > kMaxRegSect || s >= minifat.size() || visited[s]) return false;
        visited[s] = true;
        // The mini stream has no header, so unlike regular sectors there is no offset of one: mini
        // sector 3 starts at 192.
        uint64_t off = static_cast<uint64_t>(s) * 64;
        if (off + 64 > mini_stream.size()) return false;
        // The last piece may be partial: 100 bytes are taken as 64 and then 36.
        out.append(mini_stream.data() + off, std::min<uint64_t>(64, want - out.size()));
        s = minifat[s];
      }
      return true;
    }
    return read_chain(e.start, want, out);
  }
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// Impl to delete it.
OleFile::OleFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OleFile::OleFile(OleFile&&) noexcept = default;
OleFile& OleFile::operator=(OleFile&&) noexcept = default;
OleFile::~OleFile() = default;

std::optional<OleFile> OleFile::open(std::string_view bytes, std::string* reason) {
  auto impl = std::make_unique<Impl>();
  impl->bytes = bytes;
  // The reason is written only on failure and may be null.
  if (const char* why = impl->load()) {
    if (reason) *reason = why;
    return std::nullopt;
  }
  return OleFile(std::move(impl));
}

std::vector<std::string> OleFile::root_entries() const {
  std::vector<std::string> out;
  for (uint32_t k : impl_->root_children()) out.push_back(impl_->dir[k].name);
  return out;
}

bool OleFile::has_stream(std::string_view name) const { return impl_->stream(name) != nullptr; }

Result<std::string> read_ole_stream(OleFile& file, std::string_view name) {
  const OleFile::Impl::Entry* e = file.impl_->stream(name);
  if (!e) return ConvertError::missing_part(std::string(name));
  std::string out;
  // One byte beyond the cap is requested, so a stream of exactly kStreamCap bytes passes while a
  // longer one shows itself by the extra byte.
  if (!file.impl_->read(*e, kStreamCap + 1, out))
    return ConvertError::malformed_part(std::string(name), "unreadable stream: damaged sector chain");
  if (out.size() > kStreamCap)
    return ConvertError::resource_limit("max_entry_bytes", std::string(name) + " stream exceeds the read cap");
  return out;
}

}  // namespace dozavu::shared::binary
