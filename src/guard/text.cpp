#include "guard/text.hpp"

#include <cstdio>

#include "core/unicode.hpp"

namespace guard {

std::string quoted(std::string_view text) { return core::text::debug_quoted(text); }

std::vector<std::string> segments_of(std::string_view command) {
  std::vector<std::string> segs;
  std::string cur;
  char quote = 0;
  auto finish = [&] {
    auto t = core::text::trim(cur);
    if (!t.empty()) segs.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote) {
      cur.push_back(c);
      if (c == quote) quote = 0;
      continue;
    }
    if (c == ';' || c == '\n') {
      finish();
    } else if (c == '&' || c == '|') {
      if (i + 1 < command.size() && command[i + 1] == c) ++i;
      finish();
    } else {
      if (c == '\'' || c == '"') quote = c;
      cur.push_back(c);
    }
  }
  finish();
  return segs;
}

core::Result<std::vector<std::string>> split(std::string_view segment) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  size_t i = 0;
  while (i < segment.size()) {
    size_t start = i;
    char32_t cp = core::text::next_code_point(segment, i);
    if (quote) {
      if (cp == static_cast<char32_t>(quote)) {
        quote = 0;
      } else {
        cur.append(segment.substr(start, i - start));
      }
      continue;
    }
    if (cp == '\'' || cp == '"') {
      quote = static_cast<char>(cp);
      in_word = true;
    } else if (core::text::is_white_space(cp)) {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur.append(segment.substr(start, i - start));
      in_word = true;
    }
  }
  if (quote) return core::fail("unterminated quote in the command");
  if (in_word) words.push_back(std::move(cur));
  return words;
}

bool is_env_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

// The final component of a word naming a program, as a path library would give it:
// trailing slashes and "." components do not count; ".." or the root alone have none.
std::optional<std::string> final_component(const std::string& word) {
  std::string w = word;
  while (true) {
    while (w.size() > 1 && w.back() == '/') w.pop_back();
    if (w.size() >= 2 && w.compare(w.size() - 2, 2, "/.") == 0) {
      w.resize(w.size() - 2);
      continue;
    }
    break;
  }
  if (w.empty() || w == "/" || w == "." ) return std::nullopt;
  size_t slash = w.rfind('/');
  std::string last = slash == std::string::npos ? w : w.substr(slash + 1);
  if (last.empty() || last == "..") return std::nullopt;
  if (!core::text::is_valid_utf8(last)) return std::nullopt;
  return last;
}

}  // namespace

std::optional<std::string> program_of(std::string_view segment) {
  auto words = split(segment);
  if (!words) return std::nullopt;
  for (const auto& w : *words) {
    if (is_env_assignment(w)) continue;
    if (auto last = final_component(w)) return *last;
    return w;
  }
  return std::nullopt;
}

std::vector<std::string> named_paths(const std::vector<std::string>& segments) {
  std::vector<std::string> out;
  auto is_lead = [](char c) { return c == '`' || c == '<' || c == '>' || c == '$' || c == '&' || c == '(' || c == '{'; };
  auto is_trail = [](char c) { return c == '`' || c == ')' || c == ',' || c == ';' || c == '}'; };
  for (const auto& seg : segments) {
    auto words = split(seg);
    if (!words) continue;
    for (const auto& raw : *words) {
      std::string_view w = raw;
      while (!w.empty() && is_lead(w.front())) w.remove_prefix(1);
      while (!w.empty() && is_trail(w.back())) w.remove_suffix(1);
      if (w.empty() || w.front() == '-' || w.find("://") != std::string_view::npos || is_env_assignment(w))
        continue;
      bool pathlike = w.front() == '/' || w.front() == '~' || w.starts_with("./") || w.starts_with("../") ||
                      w.find('/') != std::string_view::npos;
      if (!pathlike) continue;
      std::string word(w);
      bool seen = false;
      for (const auto& o : out) seen = seen || o == word;
      if (!seen) out.push_back(std::move(word));
    }
  }
  return out;
}

std::vector<std::string> command_paths(std::string_view command) { return named_paths(segments_of(command)); }

Path resolve(std::string_view word, const std::optional<Path>& home, const std::optional<Path>& base) {
  if (word.starts_with("~/")) return home ? *home / Path(std::string(word.substr(2))) : Path(std::string(word));
  if (word == "~") return home ? *home : Path(std::string(word));
  Path p{std::string(word)};
  if (p.is_relative() && base) return *base / p;
  return p;
}

Path resolve_cmd_token(std::string word, std::optional<Path> home, std::optional<Path> base) {
  return resolve(word, home, base);
}

Path normalize_join(const std::optional<Path>& base, const Path& path) {
  Path start = (path.is_absolute() || !base) ? path : *base / path;
  std::vector<std::string> parts;
  bool absolute = start.is_absolute();
  for (const auto& comp : start) {
    std::string c = comp.string();
    if (c == "/" || c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  Path out = absolute ? Path("/") : Path();
  for (auto& p : parts) out /= p;
  return out;
}

bool starts_with_components(const Path& path, const Path& root) {
  auto pi = path.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator adds an empty last component
    if (pi == path.end() || *pi != *ri) return false;
  }
  return true;
}

bool path_within(const Path& path, const Path& root, const std::optional<Path>& base) {
  return starts_with_components(normalize_join(base, path), normalize_join(std::nullopt, root));
}

std::string tidy_name(std::string_view name) {
  auto t = core::text::trim(name);
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    char32_t cp = core::text::next_code_point(t, i);
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '_';
    out.push_back(keep ? static_cast<char>(cp) : '-');
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "secret";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::optional<std::string> builtin_risky(std::string_view command) {
  std::string c = core::text::ascii_lower(command);
  auto has = [&](std::string_view f) { return c.find(f) != std::string::npos; };
  struct Entry {
    std::string_view fragment;
    std::string_view description;
    int condition;  // 0 none, 1 also "of=/dev/", 2 also a pipe into sh or bash
  };
  static constexpr Entry kEntries[] = {
      {"mkfs", "formats a filesystem", 0},
      {"dd ", "raw disk write", 1},
      {" of=/dev/", "raw disk write", 0},
      {":(){ :|:& };", "fork bomb", 0},
      {"rm -rf /", "deletes the filesystem root", 0},
      {"rm -rf ~", "deletes the home directory", 0},
      {"chmod -r /", "rewrites permissions from the root", 0},
      {"curl", "fetches a remote script", 2},
      {"wget", "fetches a remote script", 2},
      {"| sh", "pipes remote content into a shell", 0},
      {"| bash", "pipes remote content into a shell", 0},
      {"sudo", "elevates privileges", 0},
      {"git push --force", "force-pushes and can lose history", 0},
      {"git push -f", "force-pushes and can lose history", 0},
  };
  for (const auto& e : kEntries) {
    if (!has(e.fragment)) continue;
    if (e.condition == 1 && !has("of=/dev/")) continue;
    if (e.condition == 2 && !has("| sh") && !has("| bash")) continue;
    if (e.condition == 2) return "it " + std::string(e.description);
    return "it " + std::string(e.description) + " (" + std::string(e.fragment) + ")";
  }
  return std::nullopt;
}

}  // namespace guard
