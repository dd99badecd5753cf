// The folder watch endpoint and the fuzzy file finder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <queue>

#include "api/files/files.hpp"
#include "api/http/json_body.hpp"
#include "core/unicode.hpp"
#include "fs_watcher/watcher.hpp"

namespace api::files {

namespace {

// Folders are opened at depths 0 (the root) to 19. This also caps the open descriptors, because
// each level of the recursion keeps its directory open.
constexpr int kMaxDepth = 20;

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // next_code_point moves `i` forward itself, which is why the loop has no step.
  for (size_t i = 0; i < s.size();) out.push_back(core::text::next_code_point(s, i));
  return out;
}

bool is_separator(char32_t c) { return c == U' ' || c == U'-' || c == U'.' || c == U'/' || c == U'_'; }

// The score of a candidate against a query already lower-cased and split into characters.
double score_lowered(const std::u32string& q, std::string_view candidate) {
  // Matching is greedy from left to right: each query character takes the first place that fits
  // after the previous one, even if a later place would score more. A query character left over
  // makes the whole score 0.
  if (q.empty() || candidate.empty()) return 0.0;
  const bool ascii = std::all_of(candidate.begin(), candidate.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::u32string original, lower;
  if (ascii) {
    original.assign(candidate.begin(), candidate.end());
    lower = original;
    for (auto& c : lower)
      if (c >= U'A' && c <= U'Z') c += 32;
  } else {
    original = code_points(candidate);
    // Lowering may change the number of characters, so the length tests use `lower`, and
    // `original` is indexed only after a bounds check.
    lower = code_points(core::text::to_lower(candidate));
  }
  if (lower.empty() || lower.size() < q.size()) return 0.0;
  size_t i = 0;
  double total = 0.0;
  bool prev_matched = false;
  for (size_t j = 0; j < lower.size() && i < q.size(); ++j) {
    if (lower[j] != q[i]) {
      prev_matched = false;
      continue;
    }
    // For "ab" against "a/b": "a" earns 1 + 0.5 + 0.3 + 0.1 = 1.9, "/" breaks the run, "b" earns 1
    // + 0.3 + 0.1 = 1.4. The total 3.3 is divided by 1.05 for the one extra character, about
    // 3.143.
    double s = 1.0;
    if (i == 0) s += 0.5;
    if (j == 0 || is_separator(lower[j - 1])) s += 0.3;
    if (prev_matched) s += 0.4;
    // The query is already lower-cased, so this rewards candidate characters that lowering leaves
    // unchanged, not agreement with the case the user typed.
    if (j < original.size() && original[j] == lower[j]) s += 0.1;
    total += s;
    ++i;
    prev_matched = true;
  }
  if (i < q.size()) return 0.0;
  // The subtraction cannot wrap: candidates shorter than the query have already left with 0.
  double penalty = 1.0 + 0.05 * static_cast<double>(lower.size() - q.size());
  // The floor keeps a full match in a very long candidate distinct from 0, the score of no match.
  return std::max(total * (1.0 / penalty), 0.01);
}

struct Candidate {
  double score;
  int kind;  // 0 file, 1 directory: files first among equal scores
  // Unique to each candidate, so `better` never meets a complete tie and the order does not depend
  // on the heap.
  uint64_t seq;
  std::string path;
};

// True when `a` goes before `b` in the answer.
bool better(const Candidate& a, const Candidate& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.seq < b.seq;
}

// Walks the tree and keeps the best `limit` candidates as they come, so memory stays bounded
// by the limit whatever the size of the tree; the answer is the same as sorting them all.
class Finder {
 public:
  // An empty query scores everything 0, so its threshold of 0 lets every item through, in kind and
  // walk order. `limit` must be at least 1, because `consider` looks at the top of a heap that has
  // reached the limit.
  Finder(std::string_view query, bool files, bool folders, uint64_t limit)
      : q_(code_points(core::text::to_lower(query))), threshold_(q_.empty() ? 0.0 : 0.5), files_(files),
        folders_(folders), limit_(limit) {}

  // `rel` is one buffer shared by the whole recursion: each entry is appended, offered and cut off
  // again, so it must leave every call as it came in.
  void walk(int dirfd, std::string& rel, int depth) {
    if (depth >= kMaxDepth) return;
    // On success the stream owns `dirfd` and closedir closes it; on failure it still has to be
    // closed here.
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
      ::close(dirfd);
      return;
    }
    const size_t base = rel.size();
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      bool folder = false, descend = false;
      unsigned char type = e->d_type;
      struct stat st {};
      // Some file systems do not report the type in the listing. An item that vanished in between
      // is skipped, and anything that is neither folder nor link counts as a file.
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        folder = descend = true;
      } else if (type == DT_LNK) {
        // A link to a folder is listed as a folder but not entered, so a link cycle cannot trap
        // the walk. A dangling link counts as a file.
        folder = ::fstatat(::dirfd(d), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (base > 0) rel += '/';
      rel += name;
      offer(rel, folder);
      if (descend && depth + 1 < kMaxDepth) {
        // Opened relative to the parent's descriptor and without following links, so a folder
        // replaced by a link since the listing is not entered. A folder that cannot be opened is
        // still offered, only without its contents.
        int child = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walk(child, rel, depth + 1);
      }
      rel.resize(base);
    }
    ::closedir(d);
  }

  void offer_root() { consider("/", true); }

  std::vector<Candidate> take() {
    std::vector<Candidate> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      // top() is const, but the move empties only the path; pop compares score, kind and number,
      // which stay intact.
      out.push_back(std::move(const_cast<Candidate&>(heap_.top())));
      heap_.pop();
    }
    // The heap gives up its worst candidate first, so the list comes out backwards.
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  void offer(const std::string& rel, bool folder) {
    std::string text = path_text(rel);
    std::replace(text.begin(), text.end(), '\\', '/');
    // The final slash is part of the scored text: a folder "src" is matched as "src/" and pays the
    // length penalty for one more character.
    if (folder) text += '/';
    consider(text, folder);
  }

  void consider(const std::string& text, bool folder) {
    ++seq_;
    if (folder ? !folders_ : !files_) return;
    double s = score_lowered(q_, text);
    if (s < threshold_) return;
    Candidate c{s, folder ? 1 : 0, seq_, {}};
    // With the heap full, a newcomer must beat the worst one kept. The path is filled in only
    // after that, so rejected items cost no string copy.
    if (heap_.size() >= limit_) {
      if (!better(c, heap_.top())) return;
      heap_.pop();
    }
    c.path = text;
    heap_.push(std::move(c));
  }

  // priority_queue puts the greatest element on top; with "better" standing in for "less", that is
  // the worst candidate.
  struct Worse {
    bool operator()(const Candidate& a, const Candidate& b) const { return better(a, b); }
  };

  std::u32string q_;
  double threshold_;
  bool files_, folders_;
  uint64_t limit_;
  uint64_t seq_ = 0;
  // The worst kept candidate on top.
  std::priority_queue<Candidate, std::vector<Candidate>, Worse> heap_;
};

std::optional<uint64_t> parse_limit(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so `v` never wraps: 18446744073709551615 passes, and the same
    // number ending in 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// Gives the raw score: the 0.5 threshold and the rounding belong to the search, not to this
// function.
double fuzzy_score(std::string_view query, std::string_view candidate) {
  return score_lowered(code_points(core::text::to_lower(query)), candidate);
}

std::vector<FoundFile> find_matches(const std::string& root, const std::string& query, const std::string& type,
                                    uint64_t limit) {
  std::vector<FoundFile> out;
  const bool files = type.empty() || type == "file", folders = type.empty() || type == "directory";
  // A zero limit, an unknown type and a root that cannot be opened all give an empty list, which
  // callers cannot tell from a search without matches.
  if (limit == 0 || (!files && !folders)) return out;
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return out;
  Finder finder(query, files, folders, limit);
  // Files are scored before folders in walk order; the sequence numbers keep that order
  // among equal scores whichever comes first in the walk, since the kind decides first.
  finder.offer_root();
  std::string rel;
  finder.walk(rootfd, rel, 0);
  // Scores are rounded to three decimals only after ordering, so two entries showing the same
  // score may still be ordered by a finer difference.
  for (auto& c : finder.take())
    out.push_back({std::move(c.path), c.kind == 0 ? "file" : "directory", std::round(c.score * 1000.0) / 1000.0});
  return out;
}

Response fs_watch(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string path;
  bool unwatch = false;
  core::json::RecordReader r("FsWatchRequest");
  r.field("path", path, core::json::Need::Required).field("unwatch", unwatch);
  if (auto read = r.read(body); !read.ok()) return unfit_body(read.error().message);
  if (path.empty()) return fs_bad("path is required");
  auto watcher = fs_watcher::of(st.app->services);
  if (!watcher) return fs_err("watcher init failed: the folder watcher is not running");
  Json out = fs_ok();
  if (unwatch) {
    watcher->unwatch(path);
    out["watching"] = false;
    return Response::json(200, out);
  }
  auto installed = watcher->watch(path);
  if (!installed) return fs_err(installed.error().message);
  out["watching"] = true;
  out["installed"] = *installed;
  return Response::json(200, out);
}

Response find_files(const ApiState& st, Request& req) {
  std::string query, root, type, limit_text;
  if (auto refused = read_query(req, {{"query", &query}, {"root", &root}, {"type", &type}, {"limit", &limit_text}},
                                {"query"}))
    return *refused;
  uint64_t limit = 20;
  // The count separates an absent limit, which means 20, from an empty "limit=", which parse_limit
  // refuses.
  if (req.query.count("limit")) {
    auto parsed = parse_limit(limit_text);
    if (!parsed) return Response::text(400, "Failed to deserialize query string: invalid digit found in string");
    limit = *parsed;
  }
  if (root.empty()) {
    auto parent = parent_of(st.app->data_dir().string());
    // A data directory "/srv/x/data" searches "/srv/x"; a bare "data" has the parent "", which
    // open would reject, so "." takes its place.
    root = parent && !parent->empty() ? *parent : ".";
  }
  Json out = Json::array();
  for (auto& f : find_matches(root, query, type, limit)) {
    Json e = Json::object();
    e["path"] = std::move(f.path);
    e["type"] = f.type;
    e["score"] = f.score;
    out.push_back(std::move(e));
  }
  return Response::json(200, out);
}

}  // namespace api::files
