// The unified diff of the file writing tools: a line diff (dtl's O(NP) Myers variant)
// grouped into hunks with three lines of context.
#include <dtl/dtl.hpp>

#include "tools/files.hpp"

namespace tools::files {
namespace {

constexpr size_t kContext = 3;
// Largest product of the two middle line counts that goes to the diff search; its work grows
// with that product when the texts differ throughout.
constexpr size_t kMyersBudget = size_t{1} << 26;

// Lines that keep their '\n'; a last line without one is a line too.
std::vector<std::string_view> split_keep(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

// One run of the edit script: equal lines, or a change of `old_len` removed lines followed
// by `new_len` added lines (a deletion, an insertion or a replacement).
struct Op {
  bool equal = false;
  size_t old_at = 0, old_len = 0;
  size_t new_at = 0, new_len = 0;
};

std::vector<Op> diff_ops(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<Op> ops;
  auto push = [&](bool equal, size_t oi, size_t ni, size_t od, size_t nd) {
    if (od == 0 && nd == 0) return;
    if (!ops.empty() && ops.back().equal == equal) {
      ops.back().old_len += od;
      ops.back().new_len += nd;
    } else {
      ops.push_back(Op{equal, oi, od, ni, nd});
    }
  };
  // Common leading and trailing lines are equal runs of every shortest script; only the
  // middle goes to the diff algorithm.
  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  push(true, 0, 0, pre, pre);
  size_t na = a.size() - pre - suf, nb = b.size() - pre - suf;
  if (na > 0 && nb > 0 && na * nb <= kMyersBudget) {
    std::vector<std::string_view> ma(a.begin() + pre, a.begin() + pre + na), mb(b.begin() + pre, b.begin() + pre + nb);
    dtl::Diff<std::string_view, std::vector<std::string_view>> d(ma, mb);
    d.compose();
    size_t oi = pre, ni = pre;
    for (const auto& [line, info] : d.getSes().getSequence()) {
      (void)line;
      switch (info.type) {
        case dtl::SES_COMMON: push(true, oi, ni, 1, 1), ++oi, ++ni; break;
        case dtl::SES_DELETE: push(false, oi, ni, 1, 0), ++oi; break;
        case dtl::SES_ADD: push(false, oi, ni, 0, 1), ++ni; break;
      }
    }
  } else {
    // One side empty, or a middle so large and different that the search could run for
    // minutes: the middle is one replacement (a longer but still exact patch).
    push(false, pre, pre, na, nb);
  }
  push(true, pre + na, pre + nb, suf, suf);
  return ops;
}

// Hunks: the leading equal run cut to its last three lines, the trailing one to its first
// three, and an equal run of more than six lines splitting two hunks.
std::vector<std::vector<Op>> group_ops(const std::vector<Op>& ops) {
  std::vector<std::vector<Op>> groups;
  std::vector<Op> cur;
  for (size_t i = 0; i < ops.size(); ++i) {
    Op op = ops[i];
    if (!op.equal) {
      cur.push_back(op);
      continue;
    }
    size_t len = op.old_len;
    if (i == 0) {
      size_t keep = std::min(kContext, len);
      cur.push_back(Op{true, op.old_at + len - keep, keep, op.new_at + len - keep, keep});
    } else if (i + 1 == ops.size()) {
      size_t keep = std::min(kContext, len);
      cur.push_back(Op{true, op.old_at, keep, op.new_at, keep});
    } else if (len > 2 * kContext) {
      cur.push_back(Op{true, op.old_at, kContext, op.new_at, kContext});
      groups.push_back(std::move(cur));
      cur = {Op{true, op.old_at + len - kContext, kContext, op.new_at + len - kContext, kContext}};
    } else {
      cur.push_back(op);
    }
  }
  if (!cur.empty()) groups.push_back(std::move(cur));
  std::erase_if(groups, [](const std::vector<Op>& g) {
    return std::all_of(g.begin(), g.end(), [](const Op& o) { return o.equal; });
  });
  return groups;
}

// "start,count" of one side; an empty side names the line before it, as patch tools expect.
std::string range(size_t at, size_t count) {
  return std::to_string(count == 0 ? at : at + 1) + "," + std::to_string(count);
}

void put_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, std::string_view label) {
  std::string out = "--- a/" + std::string(label) + "\n+++ b/" + std::string(label) + "\n";
  auto a = split_keep(before);
  auto b = split_keep(after);
  for (const auto& hunk : group_ops(diff_ops(a, b))) {
    size_t old_count = 0, new_count = 0;
    for (const auto& op : hunk) old_count += op.old_len, new_count += op.new_len;
    out += "@@ -" + range(hunk.front().old_at, old_count) + " +" + range(hunk.front().new_at, new_count) + " @@\n";
    for (const auto& op : hunk) {
      if (op.equal) {
        for (size_t k = 0; k < op.old_len; ++k) put_line(out, ' ', a[op.old_at + k]);
        continue;
      }
      for (size_t k = 0; k < op.old_len; ++k) put_line(out, '-', a[op.old_at + k]);
      for (size_t k = 0; k < op.new_len; ++k) put_line(out, '+', b[op.new_at + k]);
    }
  }
  return out;
}

std::pair<uint64_t, uint64_t> diff_stats(std::string_view patch) {
  uint64_t add = 0, del = 0;
  bool in_hunks = false;
  for_each_line(patch, [&](std::string_view line) {
    if (line.starts_with("@@")) in_hunks = true;
    // The file header's "---" and "+++" lines come before the first hunk; inside hunks a
    // line starting with "+++" is an added line whose own text starts with "++".
    if (!in_hunks) return;
    if (line.starts_with("+")) ++add;
    else if (line.starts_with("-")) ++del;
  });
  return {add, del};
}

}  // namespace tools::files
