/*
 * Builds nested lists from flat entries that carry a level, and turns level-text patterns into
 * number labels. The nesting works on a stack of frames, each covering a range of entries: items
 * at the frame's level are added to it, a deeper run gets a child frame, and a finished child's
 * lists are hung under the parent's last item. The label code is separate: a pattern is parsed
 * into literals and level references, which are later filled in through the caller's callbacks.
 */
#include "dozavu/shared/list.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace dozavu::shared::list {

namespace {
using model::block::Block;
using model::list::List;
using model::list::ListItem;
using model::list::MarkerKind;

// Doubles as the group of a list made only to hold nested ones, so that an entry of another group
// does not continue it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One level of nesting being built: the entries [pos, end) whose items sit at level `min`.
struct Frame {
  size_t pos = 0, end = 0;
  uint64_t min = 0;
  size_t depth = 1;
  std::vector<Block> result;
  std::optional<List> current;
  uint64_t group = 0;
  uint64_t last = 0;

  void close() {
    // Moving from the optional leaves it engaged, hence the reset that follows.
    if (current && !current->items.empty()) result.push_back(Block{std::move(*current)});
    current.reset();
  }
  // Hangs nested lists under the current list's last item, making an empty bullet item first.
  void adopt(std::vector<Block> nested) {
    if (nested.empty()) return;
    // Happens when a range opens with a deeper entry: with levels 1, 0 the first entry is nested
    // before any item exists at level 0.
    if (!current) {
      current = List{{}, 1, MarkerKind::Bullet};
      group = kMax;
      last = 0;
    }
    if (current->items.empty()) current->items.push_back(ListItem{});
    auto& blocks = current->items.back().blocks;
    for (auto& b : nested) blocks.push_back(std::move(b));
  }
  void add_item(ListEntry& e) {
    // Numbered items must also count up by one: 1, 2, 5 gives one list starting at 1 and another
    // starting at 5. The test against kMax keeps last + 1 from wrapping to 0.
    bool continues = current && group == e.group && current->kind == e.kind &&
                     (e.kind == MarkerKind::Bullet || (last != kMax && e.number == last + 1));
    if (!continues) {
      close();
      current = List{{}, e.kind == MarkerKind::Bullet ? 1 : e.number, e.kind};
      group = e.group;
    }
    current->items.push_back(ListItem{std::move(e.blocks), std::move(e.label), std::nullopt});
    last = e.number;
  }
};

uint64_t min_level(const std::vector<ListEntry>& e, size_t from, size_t to) {
  uint64_t m = kMax;
  for (size_t i = from; i < to; ++i) m = std::min(m, e[i].level);
  return m;
}
}  // namespace

// Built with an explicit stack so that deep level runs cannot exhaust the call stack, and
// capped at kMaxListDepth so that the output cannot nest (and indent) without bound.
std::vector<Block> build_lists(std::vector<ListEntry> entries) {
  if (entries.empty()) return {};
  std::vector<Frame> stack;
  stack.push_back(Frame{0, entries.size(), min_level(entries, 0, entries.size())});
  while (true) {
    // This reference dies as soon as the stack is pushed or popped, so results are moved out
    // before the pop and the position is advanced before the push.
    Frame& f = stack.back();
    if (f.pos == f.end) {
      f.close();
      if (stack.size() == 1) return std::move(f.result);
      std::vector<Block> done = std::move(f.result);
      stack.pop_back();
      stack.back().adopt(std::move(done));
      continue;
    }
    ListEntry& e = entries[f.pos];
    // At the depth cap deeper entries are added as plain items here, so no further frame is
    // opened.
    if (e.level <= f.min || f.depth >= kMaxListDepth) {
      f.add_item(e);
      ++f.pos;
      continue;
    }
    size_t run_end = f.pos;
    while (run_end < f.end && entries[run_end].level > f.min) ++run_end;
    // The child's level is the smallest in its run, so a jump from level 0 to 5 adds one level of
    // nesting, not five. It also ensures that some entry of the run is an item of the child
    // itself.
    Frame child{f.pos, run_end, min_level(entries, f.pos, run_end), f.depth + 1};
    f.pos = run_end;
    stack.push_back(std::move(child));
  }
}

void flush_list(std::vector<Block>& out, std::vector<ListEntry>& pending) {
  std::vector<ListEntry> taken;
  // Swapping leaves the pending list empty and ready for reuse, whatever happens next.
  taken.swap(pending);
  if (taken.empty()) return;
  for (auto& b : build_lists(std::move(taken))) out.push_back(std::move(b));
}

}  // namespace dozavu::shared::list

namespace dozavu::shared::numbering {

std::optional<std::string> composite_label(const NumberPattern& pattern, model::list::MarkerKind kind,
                                           uint64_t number, uint8_t highest_level,
                                           const std::function<model::list::MarkerKind(uint8_t)>& kind_of,
                                           const std::function<uint64_t(uint8_t)>& value_of) {
  if (pattern.texts.empty()) return std::nullopt;
  std::string out;
  for (const auto& t : pattern.texts) {
    if (auto* lit = std::get_if<Literal>(&t)) {
      out += lit->text;
      continue;
    }
    // Clamping keeps the callbacks from being asked for a level above the reader's last one.
    uint8_t level = std::min(std::get<LevelRef>(t).level, highest_level);
    auto k = pattern.legal ? model::list::MarkerKind::Decimal : kind_of(level);
    out += model::list::ordinal(k, value_of(level));
  }
  // A label equal to the one the marker kind and number already produce is not stored.
  if (out == model::list::label(kind, number)) return std::nullopt;
  return out;
}

std::vector<NumberText> parse_percent_pattern(std::string_view s) {
  std::vector<NumberText> out;
  std::string literal;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only "%1" to "%9" are references, stored from zero: "%1.%2." becomes level 0, ".", level 1,
    // ".". A "%0" or a final "%" stays literal text.
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] >= '1' && s[i + 1] <= '9') {
      if (!literal.empty()) out.emplace_back(Literal{std::exchange(literal, {})});
      out.emplace_back(LevelRef{static_cast<uint8_t>(s[i + 1] - '1')});
      ++i;
      continue;
    }
    literal += s[i];
  }
  if (!literal.empty()) out.emplace_back(Literal{std::move(literal)});
  return out;
}

}  // namespace dozavu::shared::numbering
