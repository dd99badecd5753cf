// The tool-server endpoints: the status list of every configured server with its tools, one
// server's tools, connect, disconnect and the OAuth sign-in of a server reached over HTTP.
// Every answer has status 200; a failure is reported in the body.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api::mcp {

// GET /api/mcp: {"servers": [{name, status, tool_count, tools}]} in byte order of names,
// after the once-only connection pass.
Response mcp_status(const ApiState& st, Request& req);
// GET /api/mcp/{server}: the live connection's tools, or its status text as the error.
Response mcp_server_tools(const ApiState& st, Request& req);
// DELETE /api/mcp/{server}: drops the live connection.
Response mcp_disconnect(const ApiState& st, Request& req);
// POST /api/mcp/{server}/connect: connects the server again by name.
Response mcp_connect(const ApiState& st, Request& req);
// POST /api/mcp/{server}/auth: the interactive sign-in, then a connection by name.
Response mcp_auth(const ApiState& st, Request& req);

}  // namespace api::mcp
