// The route table of the local API, written down in one place: method, path pattern, the
// module that owns the handler, the handler's name and function, and the body limit.
#pragma once

#include <cstddef>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api {

// Request-body limits: 2 MiB everywhere but the issue-report upload.
inline constexpr size_t kDefaultBodyLimit = 2'097'152;
inline constexpr size_t kReportsBodyLimit = 104'857'600;

using RouteFn = Response (*)(const ApiState&, Request&);

struct RouteSpec {
  const char* method;   // GET, POST, PUT, PATCH, DELETE or ANY
  const char* path;     // with {name} and {*rest} parameters
  const char* module;   // the owning module, e.g. "api::sessions"
  const char* handler;  // the handler's name within it
  RouteFn fn;           // null until the owning module is built: answers 501
  size_t body_limit = kDefaultBodyLimit;
};

const std::vector<RouteSpec>& route_table();

// The answer of a route whose module is not built yet.
Response not_implemented();

}  // namespace api
