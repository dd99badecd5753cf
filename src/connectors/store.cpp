#include "connectors/store.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "connectors/reader.hpp"
#include "stores/json_files.hpp"

namespace connectors::store {

namespace fs = std::filesystem;

namespace {

// An existing file readable by others is narrowed to its owner before anything else.
void narrow_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

std::optional<std::unordered_map<std::string, Channel>> parse_channels_file(std::string_view text) {
  auto doc = core::json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  reader::ReadScope scope(reader::ReadSource::Json);
  std::unordered_map<std::string, Channel> out;
  for (const auto& [name, member] : doc->get_ref<const Json::object_t&>()) {
    auto ch = Channel::from_json(member);
    if (!ch) return std::nullopt;
    // A member named "<workspace>/<channel>" names the channel after its first "/".
    if (auto slash = name.find('/'); slash != std::string::npos) {
      std::string named = name.substr(slash + 1);
      if (ch->id.empty() || ch->id != named) ch->id = std::move(named);
    }
    std::string id = ch->id;
    out.insert_or_assign(std::move(id), std::move(*ch));
  }
  return out;
}

ChannelStore ChannelStore::load(const fs::path& root, bool writable) {
  ChannelStore s;
  s.path_ = root / "data" / "channels.json";
  s.writable_ = writable;
  narrow_to_owner(s.path_);
  auto text = stores::read_store_text(s.path_);
  if (text.state != stores::FileState::Ok) return s;
  if (auto parsed = parse_channels_file(text.text)) s.channels_ = std::move(*parsed);
  else stores::note_damaged(s.path_);
  return s;
}

std::optional<Channel> ChannelStore::get(const std::string& id) const {
  auto it = channels_.find(id);
  if (it == channels_.end()) return std::nullopt;
  return it->second;
}

void ChannelStore::put(Channel channel) {
  std::string id = channel.id;
  channels_.insert_or_assign(std::move(id), std::move(channel));
  save();
}

std::vector<Channel> ChannelStore::list() const {
  std::vector<Channel> out;
  out.reserve(channels_.size());
  for (const auto& [id, ch] : channels_) out.push_back(ch);
  std::stable_sort(out.begin(), out.end(), [](const Channel& a, const Channel& b) { return a.id < b.id; });
  return out;
}

void ChannelStore::set_state(const std::string& id, Json state) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  it->second.state = std::move(state);
  save();
}

bool ChannelStore::remove(const std::string& id) {
  if (channels_.erase(id) == 0) return false;
  save();
  return true;
}

std::string ChannelStore::file_text() const {
  std::vector<const std::pair<const std::string, Channel>*> members;
  members.reserve(channels_.size());
  for (const auto& m : channels_) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  Json doc = Json::object();
  auto& out = doc.get_ref<Json::object_t&>();
  out.reserve(members.size());
  for (const auto* m : members) out.emplace_back(m->first, m->second.to_json());
  return core::json::dump_pretty(doc);
}

void ChannelStore::save() const {
  if (!writable_) return;
  stores::atomic_write_text(path_, file_text(), stores::WriteMode::OwnerOnly);
}

}  // namespace connectors::store
