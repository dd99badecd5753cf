#include "connectors/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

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

namespace {

// One member of the file's top-level object, as text.
struct MemberText {
  std::string_view name;   // the quoted name, quotes included
  std::string_view value;  // the value's text
};

size_t skip_ws(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the string that starts at t[i] (a quote); npos when it does not end.
size_t string_end(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Splits a top-level object into its members without parsing their values: strings are
// skipped whole and a value ends at the first "," or "}" outside every string and bracket.
// Nothing when the text is not laid out as one object of members; each value is then
// parsed on its own, so a value that is not exactly one JSON value still fails the file.
std::optional<std::vector<MemberText>> split_members(std::string_view t) {
  std::vector<MemberText> out;
  size_t i = skip_ws(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skip_ws(t, i + 1);
  if (i < t.size() && t[i] == '}') return skip_ws(t, i + 1) == t.size() ? std::optional(out) : std::nullopt;
  while (true) {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const size_t name_end = string_end(t, i);
    if (name_end == std::string_view::npos) return std::nullopt;
    MemberText m;
    m.name = t.substr(i, name_end - i);
    i = skip_ws(t, name_end);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    const size_t start = i + 1;
    size_t depth = 0;
    for (i = start; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '"') {
        i = string_end(t, i);
        if (i == std::string_view::npos) return std::nullopt;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    if (i >= t.size()) return std::nullopt;
    m.value = t.substr(start, i - start);
    out.push_back(m);
    if (t[i] == '}') return skip_ws(t, i + 1) == t.size() ? std::optional(out) : std::nullopt;
    if (t[i] != ',') return std::nullopt;
    i = skip_ws(t, i + 1);
  }
}

struct ParsedMember {
  std::string name;
  std::optional<Channel> channel;
};

ParsedMember parse_member(const MemberText& m) {
  ParsedMember out;
  auto name = core::json::parse_strict(m.name);
  auto value = core::json::parse_strict(m.value);
  if (!name || !name->is_string() || !value) return out;
  out.name = name->get<std::string>();
  reader::ReadScope scope(reader::ReadSource::Json);
  if (auto ch = Channel::from_json(*value)) out.channel = std::move(*ch);
  return out;
}

// Files the channels of the members in their order.
std::optional<std::unordered_map<std::string, Channel>> file_members(std::vector<ParsedMember> members) {
  std::unordered_map<std::string, Channel> out;
  out.reserve(members.size());
  for (auto& m : members) {
    if (!m.channel) return std::nullopt;
    Channel& ch = *m.channel;
    // A member named "<workspace>/<channel>" names the channel after its first "/".
    if (auto slash = m.name.find('/'); slash != std::string::npos) {
      std::string named = m.name.substr(slash + 1);
      if (ch.id.empty() || ch.id != named) ch.id = std::move(named);
    }
    std::string id = ch.id;
    out.insert_or_assign(std::move(id), std::move(ch));
  }
  return out;
}

// Files of this size and more are read on several threads, a share of the members each.
constexpr size_t kParallelBytes = 1 << 20;

}  // namespace

std::optional<std::unordered_map<std::string, Channel>> parse_channels_file(std::string_view text) {
  if (text.size() >= kParallelBytes)
    if (auto members = split_members(text)) {
      std::vector<ParsedMember> parsed(members->size());
      const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
      std::vector<std::jthread> pool;
      for (size_t w = 0; w < workers; ++w)
        pool.emplace_back([&, w] {
          for (size_t k = w; k < members->size(); k += workers) parsed[k] = parse_member((*members)[k]);
        });
      pool.clear();  // joins
      return file_members(std::move(parsed));
    }
  auto doc = core::json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  reader::ReadScope scope(reader::ReadSource::Json);
  std::vector<ParsedMember> members;
  for (const auto& [name, member] : doc->get_ref<const Json::object_t&>()) {
    auto ch = Channel::from_json(member);
    if (!ch) return std::nullopt;
    members.push_back({name, std::move(*ch)});
  }
  return file_members(std::move(members));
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

namespace {

// One member of the file as the pretty printer lays it out inside the top-level object.
void append_member(std::string& out, const std::string& id, const Channel& ch) {
  out += "  ";
  out += core::json::dump_compact(Json(id));
  out += ": ";
  for (char c : core::json::dump_pretty(ch.to_json())) {
    out += c;
    if (c == '\n') out += "  ";  // texts hold no raw line feeds: each one is the layout's
  }
}

// Stores of this many channels and more are written on several threads, a run of members each.
constexpr size_t kParallelChannels = 256;

}  // namespace

std::string ChannelStore::file_text() const {
  if (channels_.empty()) return "{}";
  std::vector<const std::pair<const std::string, Channel>*> members;
  members.reserve(channels_.size());
  for (const auto& m : channels_) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  const size_t workers =
      members.size() < kParallelChannels ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::string> parts(workers);
  auto write_run = [&](size_t w) {
    const size_t from = members.size() * w / workers, to = members.size() * (w + 1) / workers;
    for (size_t k = from; k < to; ++k) {
      if (k > from) parts[w] += ",\n";
      append_member(parts[w], members[k]->first, members[k]->second);
    }
  };
  if (workers == 1) {
    write_run(0);
  } else {
    std::vector<std::jthread> pool;
    for (size_t w = 0; w < workers; ++w) pool.emplace_back(write_run, w);
  }
  std::string out = "{\n";
  for (size_t w = 0; w < workers; ++w) {
    if (parts[w].empty()) continue;
    if (out.size() > 2) out += ",\n";
    out += parts[w];
  }
  out += "\n}";
  return out;
}

void ChannelStore::save() const {
  if (!writable_) return;
  stores::atomic_write_text(path_, file_text(), stores::WriteMode::OwnerOnly);
}

}  // namespace connectors::store
