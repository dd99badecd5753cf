// The channels of the data directory: every configured channel in memory by id, mirrored
// whole into data/channels.json on every change. The file holds secrets (bot tokens, the
// relay's shared tokens), so it is written owner-only and an existing file is narrowed to
// 0600 at load. The store has no lock of its own: the connector manager keeps it behind one
// mutex and every caller holds that mutex around each operation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "connectors/types.hpp"

namespace connectors::store {

class ChannelStore {
 public:
  // Reads `<root>/data/channels.json`. A missing, unreadable or unparsable file (one bad
  // record spoils the whole file) gives an empty store; an unparsable one is kept aside as
  // "channels.json.corrupt-<time>" by the first save. A store that is not `writable` (a
  // process beside a live manager) never writes the file.
  static ChannelStore load(const std::filesystem::path& root, bool writable = true);

  const std::filesystem::path& path() const { return path_; }
  // False for a store that never writes its file (see load).
  bool writable() const { return writable_; }

  // A copy of the channel with this id.
  std::optional<Channel> get(const std::string& id) const;
  // Files a copy under its id, replacing any record with that id wholly, and saves.
  void put(Channel channel);
  // Copies of every channel in ascending byte order of id.
  std::vector<Channel> list() const;
  // Replaces the state of a known channel and saves; an unknown id changes nothing.
  void set_state(const std::string& id, Json state);
  // Writes the whole map to the file; failures leave the file as it was.
  void save() const;
  // Removes the channel with this id and saves; false when there was none.
  bool remove(const std::string& id);

  // The map itself, for callers that change several channels before one save.
  std::unordered_map<std::string, Channel>& channels() { return channels_; }
  const std::unordered_map<std::string, Channel>& channels() const { return channels_; }

  // The file text the map gives (two-space indentation, members in id order).
  std::string file_text() const;

 private:
  std::filesystem::path path_;
  std::unordered_map<std::string, Channel> channels_;
  bool writable_ = false;  // set by load; a store made otherwise has no file to write
};

// The channels of a channels.json text, filed by id as a load files them; nothing when the
// text does not read.
std::optional<std::unordered_map<std::string, Channel>> parse_channels_file(std::string_view text);

}  // namespace connectors::store
