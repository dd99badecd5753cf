/*
 * Turns channel ids and workspace paths into memory folder paths, and finds which company and
 * which folders belong together. A workspace path is first lifted to its repository root, then
 * derive_id joins a cleaned last component and a SipHash of the path text; a channel id is only
 * cleaned character by character. memory_roots_for goes through the same path builders, so a
 * change in naming leads away from folders already on disk, while memory_roots simply walks what
 * is there.
 */
#include "memory/scopes.hpp"

#include <algorithm>
#include <cstdio>

#include "app_state/app_state.hpp"
#include "core/unicode.hpp"
#include "stores/companies.hpp"

namespace memory {

namespace fs = std::filesystem;

namespace {

// b must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined; round uses 13,
// 16, 17, 21 and 32.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  // One SipRound. Steps feed on words that earlier steps changed, so neither their order nor the
  // rotation counts can move without changing the hashes and the folder names built on them.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string channel_folder_name(std::string_view channel_id) {
  // Keeps ASCII letters, digits, '_' and '-'. A multi-byte character becomes one '-', not one per
  // byte, so "a b/é" gives "a-b--".
  std::string out;
  size_t i = 0;
  while (i < channel_id.size()) {
    unsigned char c = static_cast<unsigned char>(channel_id[i]);
    if (c < 0x80) {
      out += (ascii_alnum(c) || c == '_' || c == '-') ? static_cast<char>(c) : '-';
      ++i;
    } else {
      core::text::next_code_point(channel_id, i);
      out += '-';
    }
  }
  return out;
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void push_unique(std::vector<fs::path>& list, const fs::path& p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

}  // namespace

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const size_t n = data.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + k];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte and the 0 to 7 left-over bytes
  // below it: 11 bytes give 11 << 56 plus three bytes shifted by 0, 8 and 16.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t k = 0; i + k < n; ++k) last |= static_cast<uint64_t>(p[i + k]) << (8 * k);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

fs::path resolve_root(const fs::path& folder) {
  fs::path cur = folder;
  while (!cur.empty()) {
    std::error_code ec;
    if (fs::exists(cur / ".git", ec)) return cur;
    fs::path parent = cur.parent_path();
    // The root folder is its own parent, so without this stop the loop would not end; a relative
    // path runs out as an empty one instead.
    if (parent == cur) break;
    cur = parent;
  }
  return folder;
}

std::string derive_id(const fs::path& path) {
  const std::string& whole = path.native();
  // The last component, as a path's file name reads it after trailing separators.
  std::string_view rest = whole;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  std::string_view last;
  if (!(rest.size() == 1 && rest[0] == '/')) {
    size_t slash = rest.rfind('/');
    last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == "." ) {
      // "a/." names "a": step back over the current-folder marker.
      std::string_view before = rest.substr(0, rest.size() - 1);
      while (before.size() > 1 && before.back() == '/') before.remove_suffix(1);
      size_t s2 = before.rfind('/');
      last = s2 == std::string_view::npos ? before : before.substr(s2 + 1);
    }
    // A path ending in ".." has no usable name and, like "/", gets the name "root"; the hash still
    // tells such paths apart.
    if (last == "..") last = {};
  }
  std::string name;
  if (!last.empty() && core::text::is_valid_utf8(last)) {
    std::string_view head = core::text::take_chars(last, 24);
    size_t i = 0;
    while (i < head.size()) {
      unsigned char c = static_cast<unsigned char>(head[i]);
      if (c < 0x80) {
        name += ascii_alnum(c) ? static_cast<char>(c) : '-';
        ++i;
      } else {
        core::text::next_code_point(head, i);
        name += '-';
      }
    }
    size_t a = name.find_first_not_of('-');
    name = a == std::string::npos ? "" : name.substr(a, name.find_last_not_of('-') - a + 1);
  }
  if (name.empty()) name = "root";
  std::string bytes = core::text::repair_utf8(whole);
  // 0xff cannot occur in UTF-8, so it marks the end of the text. It is part of the hash input, and
  // leaving it out would rename the folders.
  bytes.push_back(static_cast<char>(0xff));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, bytes)));
  return name + "-" + hex;
}

fs::path channel_memory_dir(const fs::path& data_dir, std::string_view channel_id) {
  return data_dir / "ai" / "channels" / channel_folder_name(channel_id) / "memory";
}

fs::path workspace_memory_dir(const fs::path& data_dir, const fs::path& folder) {
  return data_dir / "ai" / "sessions" / derive_id(resolve_root(folder)) / "memory";
}

std::string company_for_session(app_state::AppState& app, const std::string& session_id) {
  auto session = app.sessions.with([&](const stores::sessions::SessionStore& s) { return s.get_session(session_id); });
  if (!session) return companies::default_company_id();
  if (!session->workspace_id.empty()) {
    auto ws = app.workspaces.with(
        [&](const stores::workspaces::WorkspaceStore& w) { return w.get_workspace(session->workspace_id); });
    // A known workspace settles the company even when that is the default one, while a directory
    // counts only when it names another company, so the channel still gets its turn.
    if (ws) return companies::workspace_company(ws->company_id);
  }
  if (!session->directory.empty()) {
    std::string c = companies::company_for_workspace_path(app.data_dir(), session->directory);
    if (c != companies::default_company_id()) return c;
  }
  if (!session->channel.empty()) return companies::company_for_channel(app.data_dir(), session->channel);
  return companies::default_company_id();
}

std::vector<fs::path> memory_roots(const fs::path& data_dir) {
  std::vector<fs::path> out = companies::all_company_memory_dirs(data_dir);
  for (const char* group : {"sessions", "channels"}) {
    std::error_code ec;
    fs::directory_iterator it(data_dir / "ai" / group, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      fs::path mem = it->path() / "memory";
      if (is_dir(mem)) out.push_back(mem);
    }
  }
  return out;
}

std::vector<fs::path> memory_roots_for(const fs::path& data_dir, std::string_view company_id) {
  const std::string cid = companies::normalize_company_id(company_id);
  // The company's own folder is listed without checking that it exists; workspace and channel
  // folders below are added only when they do.
  std::vector<fs::path> out{companies::company_memory_dir(data_dir, cid)};
  if (auto ws = companies::read_json_file(data_dir / "activity" / "workspaces.json"); ws && ws->is_object()) {
    for (const auto& [_, rec] : ws->items()) {
      if (!rec.is_object()) continue;
      std::string company;
      if (auto it = rec.find("company_id"); it != rec.end() && it->is_string()) company = it->get<std::string>();
      auto path = rec.find("path");
      if (companies::workspace_company(company) != cid || path == rec.end() || !path->is_string() ||
          path->get_ref<const std::string&>().empty())
        continue;
      fs::path mem = workspace_memory_dir(data_dir, path->get<std::string>());
      // Two workspaces inside one repository resolve to the same root and thus the same folder,
      // which must be listed once.
      if (is_dir(mem)) push_unique(out, mem);
    }
  }
  if (auto ch = companies::read_json_file(data_dir / "data" / "channels.json"); ch && ch->is_object()) {
    for (const auto& [id, _] : ch->items()) {
      if (companies::company_for_channel(data_dir, id) != cid) continue;
      fs::path mem = channel_memory_dir(data_dir, id);
      if (is_dir(mem)) push_unique(out, mem);
    }
  }
  return out;
}

}  // namespace memory
