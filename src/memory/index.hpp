// What memory search reads: every entry of a folder with the tokens of its searchable text,
// counted. Parsed files are kept between calls, process-wide, and every call checks each file
// of the folder against what was kept, so a search costs a directory listing and a status
// per file instead of reading and parsing every file again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/entry.hpp"
#include "memory/rank.hpp"

namespace memory {

struct IndexedEntry {
  MemoryEntry entry;
  std::vector<std::pair<uint32_t, uint32_t>> terms;  // distinct tokens by number, sorted, with their counts
  size_t length = 0;                                 // tokens in all

  static IndexedEntry of(MemoryEntry entry);
  // How often the token with this number occurs.
  uint32_t count(uint32_t token) const;
};

// The number every indexed entry gives the token; none when no indexed entry ever held it.
// Numbers are handed out for the life of the process.
std::optional<uint32_t> token_number(std::string_view token);
using IndexedEntries = std::vector<std::shared_ptr<const IndexedEntry>>;

// The entries MemoryStore::load_dir gives for the folder, in the same order, with their
// tokens. A kept file is used again only while its size, inode, modification and change
// times are those it had when it was read, and only once it had been left alone for a couple
// of seconds before that read (a file written twice within the file system's clock tick is
// read again): an entry edited by hand, added or removed is seen by the next call.
IndexedEntries load_dir_indexed(const std::filesystem::path& folder);

// How long a file must have been left alone before its parse is kept: 2 s unless set. A file
// written twice within one tick of the file system's clock can keep its size and times.
void set_index_settle_time(std::chrono::nanoseconds settle);

// Bm25Retriever::rank over indexed entries: the same pairs, in the same order, with the same
// scores as ranking their entries.
std::vector<std::pair<size_t, float>> rank_indexed(const Bm25Retriever& retriever, std::string_view query,
                                                   const IndexedEntries& entries, uint64_t now);

}  // namespace memory
