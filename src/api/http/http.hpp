// The request and response every HTTP handler sees. Handlers never see the HTTP library's
// types: the server (server.cpp, the one file that includes it) converts both ways.
#pragma once

#include <functional>
#include <map>
#include <memory>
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

// The open end of a streamed answer, handed over once the answer's head is sent. Nothing
// here blocks, and no thread of the server is held while a stream is open: what the socket
// cannot take at once waits in the connection's buffer and goes out as the client reads.
// Every member may be called from any thread.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Queues one chunk of the body; false once the stream is over (the client hung up, the
  // server stops, or the client read nothing for several seconds).
  virtual bool write(std::string_view data) = 0;
  // Bytes queued and not yet taken by the socket.
  virtual size_t pending() const = 0;
  // Whether the stream is over: write would return false.
  virtual bool closed() const = 0;
  // Ends the body; the connection closes once what is queued has gone.
  virtual void finish() = 0;
  // `wake` runs whenever the stream ends on the server's side or its queue empties, so that
  // the writer's owner can write more or let go. It must be quick and must not call back into
  // the writer.
  virtual void on_change(std::function<void()> wake) = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is a chunked stream (event streams): once the head is sent this is
  // called with the stream's writer and returns at once; whoever it hands the writer to
  // writes the body from then on.
  std::function<void(std::shared_ptr<StreamWriter>)> stream;

  void set_header(std::string name, std::string value);
  std::optional<std::string> header(std::string_view name) const;

  static Response json(int status, const Json& value);
  // {"error": message} with the status.
  static Response error(int status, std::string_view message);
  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response empty(int status);
  // A server-sent event stream whose frames ("data: ...\n\n") go to the writer `open` gets.
  static Response event_stream(std::function<void(std::shared_ptr<StreamWriter>)> open);
};

using Handler = std::function<Response(Request&)>;

}  // namespace api
