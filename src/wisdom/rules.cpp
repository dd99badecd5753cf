/*
 * Builds proposals from corrections and lists the saved rules for the system prompt.
 * build_direct_proposal wraps a lesson in a one-off correction and passes it to build_proposal,
 * which writes rule and skill artifacts with front matter and a name from slugify.
 * rules_system_hint works from the other side: it takes applies_to and name from the front matter
 * of the files in the rules folder, keeps those meant for the agent and prints them newest first
 * within fixed limits.
 */
#include "wisdom/rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <vector>

#include "agents/agents.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace wisdom {

namespace fs = std::filesystem;

namespace {

std::string trigger_line(const std::optional<std::string>& trigger) {
  if (!trigger || trigger->empty()) return "";
  return "\n\nTrigger: " + *trigger;
}

void strip_trailing_hyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

// The file's text and modification time (nanoseconds since the Unix epoch; 0 when it
// cannot be read); none when it cannot be read or is not UTF-8.
std::optional<std::pair<std::string, int64_t>> read_text(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text;
  int64_t mtime = 0;
  // A failed fstat only leaves the time at 0 and the buffer unreserved; the read still goes ahead.
  if (::fstat(fd, &st) == 0) {
    mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A folder named like a rule file opens but fails here, so it is skipped like an unreadable
    // file.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  return std::make_pair(std::move(text), mtime);
}

struct RuleItem {
  std::string name;
  std::string body;
  int64_t mtime = 0;  // the epoch when it cannot be read
};

}  // namespace

// Every run of other characters becomes one hyphen, with none at the start or end: "Always use
// UTF-8!" gives "always-use-utf-8". Only ASCII letters are lowered. Text without a letter or digit
// gives "wisdom-rule", so the result is never empty.
std::string slugify(std::string_view text) {
  std::string out;
  bool last_hyphen = false;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = core::text::next_code_point(text, i);
    if (core::text::is_alphanumeric(cp)) {
      if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
      core::text::append_utf8(out, cp);
      last_hyphen = false;
    } else if (!out.empty() && !last_hyphen) {
      out += '-';
      last_hyphen = true;
    }
  }
  strip_trailing_hyphens(out);
  if (out.empty()) return "wisdom-rule";
  // Both limits are needed: 80 characters of three bytes each are 240 bytes, which the second cut
  // brings to at most 200. A cut can end on a hyphen, hence the strip after each.
  if (core::text::char_count(out) > 80) {
    out = std::string(core::text::take_chars(out, 80));
    strip_trailing_hyphens(out);
  }
  if (out.size() > 200) {
    out = std::string(core::text::cut_bytes(out, 200));
    strip_trailing_hyphens(out);
  }
  return out;
}

Proposal build_proposal(const Correction& c) {
  const std::string trig = trigger_line(c.trigger);
  const std::string slug = slugify(c.intent);
  Proposal p;
  if (c.category == "memory") {
    p.kind = "memory";
    p.artifact = c.intent + trig;
  } else if (c.category == "skill") {
    p.kind = "skill";
    p.artifact = "---\nname: " + slug + "\ndescription: " + c.intent + "\nenv: none\n---\n\n# " + c.intent + "\n\n" +
                 c.intent + "\n" + trig + "\n";
  } else {
    // Any category other than memory and skill lands here. The empty applies_to makes
    // rules_system_hint show the rule to every agent.
    p.kind = "rule";
    p.artifact = "---\nname: " + slug + "\ndescription: " + c.intent + "\napplies_to: \nversion: 1\n---\n\n# " +
                 c.intent + "\n\n" + c.intent + "\n" + trig + "\n";
  }
  p.id = stores::new_id();
  p.title = c.intent;
  p.summary = c.intent;
  p.evidence = c.evidence;
  p.occurrences = c.occurrences;
  p.status = "pending";
  p.created_at = stores::now_iso();
  p.updated_at = p.created_at;
  p.staff = c.staff;
  p.source = c.source.empty() ? default_source() : c.source;
  p.action = default_action();
  return p;
}

Proposal build_direct_proposal(const std::string& category, const std::string& intent,
                               const std::optional<std::string>& trigger, const std::string& excerpt,
                               const std::string& source, const std::optional<std::string>& staff) {
  // This correction exists only for the call and is not stored; its single evidence entry names no
  // session or message and carries only the excerpt.
  Correction c;
  c.id = stores::new_id();
  c.intent = intent;
  c.category = category;
  c.source = source;
  c.created_at = stores::now_iso();
  c.evidence.push_back(EvidenceRef{"", "", excerpt, c.created_at});
  c.trigger = trigger;
  c.staff = staff;
  c.confidence = 1.0f;
  c.occurrences = 1;
  c.resolved = true;
  return build_proposal(c);
}

fs::path rules_dir(const fs::path& data_dir) { return data_dir / "ai" / "rules"; }

std::string rules_system_hint(const fs::path& data_dir, std::string_view agent) {
  const fs::path dir = rules_dir(data_dir);
  // Listed with the folder's descriptor, and each file opened relative to it: the prompt
  // builder calls this for every system prompt.
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return "";
  // The descriptor belongs to listing and is closed by closedir, so it must not be closed on its
  // own.
  const int dir_fd = ::dirfd(listing);
  std::vector<RuleItem> rules;
  while (const dirent* ent = ::readdir(listing)) {
    const std::string_view file_name = ent->d_name;
    const size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view ext = file_name.substr(dot + 1);
    if (ext != "md" && ext != "markdown") continue;
    auto text = read_text(dir_fd, ent->d_name);
    if (!text) continue;
    auto [front, body] = ::agents::split_frontmatter(text->first);
    // A missing or empty applies_to means every agent. Otherwise it is a comma-separated list,
    // compared without regard to spaces around names or ASCII case: "main, Editor" matches agent
    // "editor".
    if (auto a = front.find("applies_to"); a != front.end() && !a->second.empty()) {
      bool applies = false;
      std::string_view rest = a->second;
      while (true) {
        size_t comma = rest.find(',');
        if (core::text::iequals_ascii(core::text::trim(rest.substr(0, comma)), agent)) applies = true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      if (!applies) continue;
    }
    RuleItem item;
    if (auto n = front.find("name"); n != front.end()) item.name = n->second;
    else item.name = core::text::repair_utf8(file_name.substr(0, dot));
    item.body = std::string(core::text::trim(body));
    if (item.body.empty()) continue;
    item.mtime = text->second;
    rules.push_back(std::move(item));
  }
  ::closedir(listing);
  std::stable_sort(rules.begin(), rules.end(), [](const RuleItem& a, const RuleItem& b) { return a.mtime > b.mtime; });

  std::string list;
  size_t list_chars = 0;
  size_t shown = 0;
  for (const auto& r : rules) {
    if (shown == 10) break;
    std::string flat;
    std::string_view rest = r.body;
    bool first = true;
    while (true) {
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!first) flat += ' ';
      flat += line;
      first = false;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    if (core::text::char_count(flat) > 200) flat = std::string(core::text::take_chars(flat, 200)) + "...";
    std::string line = "\n- " + r.name + ": " + flat;
    const size_t line_chars = core::text::char_count(line);
    // The first line that does not fit ends the list, so only the newest rules are shown. With
    // 20-character names and cut bodies a line has 3 + 20 + 2 + 203 = 228 characters: eight make
    // 1824 and a ninth would reach 2052. Of 12 such rules the note below then reports 4 more; the
    // note itself is not counted against the 2000.
    if (list_chars + line_chars > 2000) break;
    list += line;
    list_chars += line_chars;
    ++shown;
  }
  if (shown < rules.size())
    list += "\n- +" + std::to_string(rules.size() - shown) + " more rules in " + dir.string();
  // Empty only when no rule applied, because any rule left out has already added the note.
  if (list.empty()) return "";
  return "\n\n" + std::string(kRulesHeader) + "\n" + std::string(core::text::trim(list)) + "\n===";
}

}  // namespace wisdom
