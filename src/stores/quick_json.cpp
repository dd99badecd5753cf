#include "stores/quick_json.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace stores {
namespace {

using core::json::Json;
using Members = std::vector<std::pair<std::string, Json>>;

class Reader {
 public:
  explicit Reader(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  bool document(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  // The limit is one level short of the general parser's, so whatever this reader takes
  // that parser takes as well.
  bool object(Json& out, size_t depth) {
    if (depth >= core::json::kMaxDepth) return false;
    ++p_;
    out = Json::object();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // The members are gathered in a scratch list of this depth and moved into the object
    // once, at their final count: growing the object's own list member by member would copy
    // every value gathered so far (its names are const, so its elements cannot move).
    if (scratch_.size() <= depth) scratch_.resize(depth + 1);
    Members& gathered = scratch_[depth];
    gathered.clear();
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      gathered.emplace_back(std::move(key), Json());
      if (!value(gathered.back().second, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      take_members(gathered, out.get_ref<Json::object_t&>());
      return true;
    }
  }

  // A repeated name keeps its first place and takes the last value.
  static void take_members(Members& gathered, Json::object_t& members) {
    using List = Json::object_t::Container;
    List& list = members;
    list.reserve(gathered.size());
    if (gathered.size() <= 32) {
      for (auto& [key, v] : gathered) {
        auto same = std::find_if(list.begin(), list.end(), [&](const auto& m) { return m.first == key; });
        if (same != list.end()) same->second = std::move(v);
        else list.emplace_back(std::move(key), std::move(v));
      }
    } else {
      // Large objects look their names up in a table (the names stay in `gathered` meanwhile).
      std::unordered_map<std::string_view, size_t> place;
      place.reserve(gathered.size());
      for (auto& [key, v] : gathered) {
        auto [at, added] = place.emplace(key, list.size());
        if (!added) list[at->second].second = std::move(v);
        else list.emplace_back(key, std::move(v));
      }
    }
    gathered.clear();
  }

  bool array(Json& out, size_t depth) {
    if (depth >= core::json::kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool code_unit(unsigned& u) {
    if (end_ - p_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return false;
      u = u * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  bool string(std::string& s) {
    ++p_;  // the opening quote
    for (;;) {
      // Plain bytes up to the next quote, backslash or control character, copied at once.
      const char* q = p_;
      while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
      s.append(p_, static_cast<size_t>(q - p_));
      p_ = q;
      if (p_ == end_) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a raw control character
      if (++p_ == end_) return false;
      switch (*p_++) {
        case '"': s += '"'; break;
        case '\\': s += '\\'; break;
        case '/': s += '/'; break;
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          unsigned u;
          if (!code_unit(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          core::text::append_utf8(s, static_cast<char32_t>(u));
          break;
        }
        default: return false;
      }
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    const char* q = p_;
    const bool negative = q < end_ && *q == '-';
    if (negative) ++q;
    auto digits = [&] {
      const char* d = q;
      while (q < end_ && *q >= '0' && *q <= '9') ++q;
      return q > d;
    };
    if (q == end_) return false;
    if (*q == '0') ++q;
    else if (!digits()) return false;
    bool integer = true;
    if (q < end_ && *q == '.') {
      ++q;
      if (!digits()) return false;
      integer = false;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (!digits()) return false;
      integer = false;
    }
    p_ = q;
    if (integer) {
      if (negative) {
        int64_t v;
        auto r = std::from_chars(start, q, v);
        if (r.ec == std::errc() && r.ptr == q) {
          out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(start, q, v);
        if (r.ec == std::errc() && r.ptr == q) {
          out = v;
          return true;
        }
      }
    }
    // Fractions, exponents and integers too large for 64 bits are doubles; anything that is
    // not a finite double as read (out of range, or below the smallest) is left to the
    // general parser.
    double d;
    auto r = std::from_chars(start, q, d);
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  // One scratch list of members per depth (a deque, so that a deeper level's list being
  // added never moves the lists of the levels above it).
  std::deque<Members> scratch_;
};

}  // namespace

std::optional<Json> quick_parse(std::string_view text) {
  Json out;
  Reader r(text);
  try {
    if (!r.document(out)) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace stores
