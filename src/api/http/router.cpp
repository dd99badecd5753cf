/*
 * Requests are matched by splitting pattern and target at slashes and comparing them segment by
 * segment. Registration fills patterns_ and layers_; handle then matches once, wraps the outcome
 * (handler, 405 or fallback) in the layers and runs the chain. A match points into patterns_, so
 * registration has to be finished before requests are handled. Literals are compared without
 * decoding, while parameter values are decoded after the split, so an encoded slash stays inside
 * its parameter.
 */
#include "api/http/router.hpp"

#include "api/http/route_table.hpp"
#include "core/unicode.hpp"

namespace api {

namespace {

// Empty segments are kept and there is always at least one: "/" gives [""] and "/a/" gives ["a",
// ""], so a trailing slash makes a different path. The views point into the caller's text, which
// must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool method_accepts(const std::string& route_method, std::string_view method) {
  if (route_method == "ANY" || route_method == method) return true;
  return route_method == "GET" && method == "HEAD";  // HEAD is answered like GET
}

}  // namespace

// Malformed escapes pass through literally: "a%2Fb" becomes "a/b", while "100%" and "%zz" stay as
// they are. The result can hold any byte, which is why handle checks it for UTF-8.
std::string decode_segment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]);
      int b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string_view target_path(std::string_view target) {
  size_t q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> out;
  for (std::string_view seg : split_path(pattern)) {
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
      if (seg[1] == '*') {
        out.push_back({Segment::CatchAll, std::string(seg.substr(2, seg.size() - 3))});
      } else {
        out.push_back({Segment::Param, std::string(seg.substr(1, seg.size() - 2))});
      }
    } else {
      out.push_back({Segment::Literal, std::string(seg)});
    }
  }
  return out;
}

// Methods join a pattern only when its text is identical. "/a/{x}" and "/a/{y}" stay separate
// patterns, and since a match picks a single pattern, a method registered only on the second one
// would answer 405.
Router& Router::route(std::string_view method, std::string_view pattern, Handler handler, size_t body_limit) {
  for (auto& p : patterns_) {
    if (p.text == pattern) {
      p.methods.push_back({std::string(method), std::move(handler), body_limit});
      return *this;
    }
  }
  Pattern p;
  p.text = std::string(pattern);
  p.segments = parse_pattern(pattern);
  p.methods.push_back({std::string(method), std::move(handler), body_limit});
  patterns_.push_back(std::move(p));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Layer l) {
  layers_.push_back(std::move(l));
  return *this;
}

Router& Router::outer_fallback(Handler handler) {
  outer_fallback_ = std::move(handler);
  return *this;
}

Router::Match Router::match(std::string_view method, std::string_view target) const {
  auto segs = split_path(target_path(target));
  Match best;
  std::vector<int> best_rank;
  for (const auto& p : patterns_) {
    bool tail = !p.segments.empty() && p.segments.back().kind == Segment::CatchAll;
    // A catch-all needs at least one segment of its own; other patterns need the exact count. This
    // also keeps the segs[0] and segs[1] reads below in range.
    if (tail ? segs.size() < p.segments.size() : segs.size() != p.segments.size()) continue;
    if (!p.segments.empty() && p.segments.front().kind == Segment::Literal && p.segments.front().text != segs[0]) continue;
    if (p.segments.size() > 1 && p.segments[1].kind == Segment::Literal && p.segments[1].text != segs[1]) continue;
    std::vector<int> rank;
    std::map<std::string, std::string> params;
    bool ok = true;
    size_t i = 0;
    for (; i < p.segments.size(); ++i) {
      const Segment& s = p.segments[i];
      if (s.kind == Segment::CatchAll) {
        if (i >= segs.size()) { ok = false; break; }
        std::string rest;
        for (size_t j = i; j < segs.size(); ++j) {
          if (j > i) rest.push_back('/');
          rest += decode_segment(segs[j]);
        }
        // "/files/" has an empty tail and so does not match "/files/{*path}".
        if (rest.empty()) { ok = false; break; }
        params[s.text] = rest;
        rank.push_back(0);
        i = segs.size();
        break;
      }
      if (i >= segs.size()) { ok = false; break; }
      if (s.kind == Segment::Literal) {
        if (segs[i] != s.text) { ok = false; break; }
        rank.push_back(2);
      } else {
        if (segs[i].empty()) { ok = false; break; }
        params[s.text] = decode_segment(segs[i]);
        rank.push_back(1);
      }
    }
    if (!ok) continue;
    if (p.segments.empty() || p.segments.back().kind != Segment::CatchAll) {
      if (i != segs.size()) continue;
    }
    // Ranks compare from the left, so the earliest difference decides: for /a/b, "/a/{x}" ranks
    // {2,1} and beats "/{y}/b" with {1,2}. On a tie the pattern registered first stays.
    if (best.pattern == nullptr || rank > best_rank) {
      best.pattern = &p;
      best.params = std::move(params);
      best_rank = std::move(rank);
    }
  }
  if (best.pattern) {
    // The pattern is settled before the method is looked at, so a less specific pattern that has
    // the method is not tried. Within the pattern the first accepting entry wins.
    for (const auto& m : best.pattern->methods) {
      if (method_accepts(m.method, method)) {
        best.method = &m;
        break;
      }
    }
  }
  return best;
}

size_t Router::body_limit(std::string_view method, std::string_view target) const {
  Match m = match(method, target);
  return m.method ? m.method->body_limit : kDefaultBodyLimit;
}

// Walks the prefix against the start of each pattern. For "/api/foo", both "/api/foo/x" and
// "/api/{id}" overlap; "/api/bar" does not, and neither does "/api", which ends too early.
bool Router::overlaps_prefix(std::string_view prefix) const {
  auto pre = parse_pattern(prefix);
  for (const auto& p : patterns_) {
    bool overlap = true;
    for (size_t i = 0; i < pre.size(); ++i) {
      if (i >= p.segments.size()) {
        overlap = false;
        break;
      }
      const Segment& s = p.segments[i];
      if (s.kind == Segment::CatchAll) break;  // swallows the rest: overlaps
      if (s.kind == Segment::Literal && s.text != pre[i].text) {
        overlap = false;
        break;
      }
    }
    if (overlap) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> Router::pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : patterns_) {
    for (const auto& m : p.methods) out.emplace_back(m.method, p.text);
  }
  return out;
}

Response Router::handle(Request& req) const {
  Match m = match(req.method, req.target.empty() ? req.path : req.target);
  // Only a path with no pattern leaves here; a wrong method still goes through the layers to its
  // 405.
  if (!m.pattern && outer_fallback_) return outer_fallback_(req);

  // Holds m by reference, so a layer may call next only while handle is running.
  Next inner = [this, &m](Request& r) -> Response {
    if (m.method) {
      // A parameter is handed over as text; one whose decoded bytes are not UTF-8 is
      // refused here, before any handler sees it.
      for (const auto& [name, value] : m.params) {
        if (!core::text::is_valid_utf8(value))
          return Response::text(400, "Invalid URL: the path parameter `" + name + "` is not valid UTF-8");
      }
      r.path_params = m.params;
      return m.method->handler(r);
    }
    if (m.pattern) {
      std::string allow;
      for (const auto& mr : m.pattern->methods) {
        if (!allow.empty()) allow += ", ";
        allow += mr.method;
      }
      Response res = Response::error(405, "method not allowed");
      res.set_header("allow", allow);
      return res;
    }
    if (fallback_) return fallback_(r);
    return Response::empty(404);
  };
  Next chain = inner;
  for (const auto& l : layers_) {
    // Each pass wraps the chain built so far, so the first layer added sits next to the routes and
    // the last one runs first. A layer that returns without calling next stops the request there.
    chain = [l, next = std::move(chain)](Request& r) { return l(r, next); };
  }
  return chain(req);
}

}  // namespace api
