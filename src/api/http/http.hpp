// The request and response every HTTP handler sees. Handlers never see the HTTP library's
// types: the server (server.cpp, the one file that includes it) converts both ways.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace api {

using core::json::Json;

// Headers in the order they were sent or set; names compare without regard to ASCII case.
using Headers = std::vector<std::pair<std::string, std::string>>;
bool same_header_name(std::string_view a, std::string_view b);
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct Request {
  std::string method;  // upper case: GET, POST, ...
  std::string path;    // decoded path, without the query
  std::string target;  // the request target as sent (path and query, still encoded)
  std::multimap<std::string, std::string> query;
  Headers headers;
  std::string body;
  std::vector<FormPart> form_parts;
  // Set when a multipart body could not be read to its end (the parts before stay).
  std::optional<std::string> form_error;
  std::map<std::string, std::string> path_params;  // values of {name} and {*path}
  std::string remote_addr;

  // The first value of a header, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> query_param(std::string_view name) const;
  // A path parameter ("" when the route has none of that name).
  std::string param(std::string_view name) const;
};

// Where a streamed body is written. write() returns false once the client has gone;
// stop_token() is requested when the server shuts down.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view data) = 0;
  virtual std::stop_token stop_token() const = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this function as a chunked stream (event streams).
  std::function<void(StreamSink&)> stream;

  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;

  static Response json(int status, const Json& value);
  // {"error": message} with the status.
  static Response error(int status, std::string_view message);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status);
  // A server-sent event stream: the function writes "data: ...\n\n" frames until it returns.
  static Response event_stream(std::function<void(StreamSink&)> body);
};

using Handler = std::function<Response(Request&)>;

}  // namespace api
