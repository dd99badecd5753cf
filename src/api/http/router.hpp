// A small router of our own: routes with {name} and {*rest} path parameters, several
// methods per path, a body limit per route, layers (middleware) around the routes and the
// fallback, and an optional outer fallback that bypasses the layers (the interface files).
//
// Matching picks the most specific pattern: at each segment a literal beats {name}, which
// beats {*rest}. A path that matches a pattern without the request's method answers 405.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/http.hpp"

namespace api {

class Router {
 public:
  using Next = std::function<Response(Request&)>;
  using Layer = std::function<Response(Request&, const Next&)>;

  // `method` is GET, POST, PUT, PATCH, DELETE, OPTIONS or ANY (every method).
  Router& route(std::string_view method, std::string_view pattern, Handler handler,
                size_t body_limit);
  // For requests no route matches (inside the layers).
  Router& fallback(Handler handler);
  // Wraps everything added so far and later: the last layer added is the outermost.
  Router& layer(Layer layer);
  // For requests no route matches, answered outside the layers; replaces the fallback.
  Router& outer_fallback(Handler handler);

  // The body limit of the route that `method` and `target` reach (default when none).
  size_t body_limit(std::string_view method, std::string_view target) const;

  // True when a route of this router could match some path under `prefix` (used to keep a
  // mounted prefix from shadowing or being shadowed by the table).
  bool overlaps_prefix(std::string_view prefix) const;

  // Every (method, pattern) pair in registration order.
  std::vector<std::pair<std::string, std::string>> pairs() const;

  Response handle(Request& req) const;

 private:
  struct Segment {
    enum Kind { Literal, Param, CatchAll } kind;
    std::string text;  // literal text or parameter name
  };
  struct MethodRoute {
    std::string method;
    Handler handler;
    size_t body_limit;
  };
  struct Pattern {
    std::string text;
    std::vector<Segment> segments;
    std::vector<MethodRoute> methods;
  };
  struct Match {
    const Pattern* pattern = nullptr;
    const MethodRoute* method = nullptr;
    std::map<std::string, std::string> params;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  Match match(std::string_view method, std::string_view target) const;

  std::vector<Pattern> patterns_;
  Handler fallback_;
  Handler outer_fallback_;
  std::vector<Layer> layers_;
};

// Percent-decodes one path segment ("+" stays as it is).
std::string decode_segment(std::string_view s);
// The path part of a request target, without the query.
std::string_view target_path(std::string_view target);

}  // namespace api
