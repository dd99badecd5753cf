// WebSocket client connections of a plugin script (tvp.wsConnect, wsRecv, wsSend, wsClose).
// Each connection splits into a sending half behind a turn lock (sends, pong replies and the
// close take turns) and a receiving half that one receive at a time takes out of the table.
// Every operation answers a result record as compact JSON text; failures are records with
// "ok" false, never a throw. The waits run on worker threads of the engine context and end
// when their stop token is asked to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "core/clock.hpp"

namespace plugins::quickjs {

struct WsWriter;
struct WsReader;

// One open connection in the table: `reader` is empty while a receive runs on it.
struct WsEntry {
  std::shared_ptr<WsWriter> writer;
  std::shared_ptr<WsReader> reader;
};

// The open WebSocket connections of one engine and their id counter (independent of the
// socket ids).
struct WsTable {
  std::mutex mu;  // held only to look up, insert, remove, or take and put back a reader
  std::map<uint64_t, WsEntry> map;
  std::atomic<uint64_t> next{1};
  std::shared_ptr<core::Clock> clock = core::system_clock();  // measures the time limits
};

inline constexpr uint64_t kMaxWsConnectMs = 60000;
inline constexpr uint64_t kMaxWsRecvMs = 600000;
inline constexpr uint64_t kWsSendMs = 5000;
// How long a close (or a pong reply) may wait for its frame to go out before the host
// gives the connection up anyway.
inline constexpr uint64_t kWsCloseMs = 5000;
// A larger incoming message ends the connection.
inline constexpr size_t kMaxWsMessage = size_t{16} << 20;

std::string ws_connect(WsTable& t, const std::string& url, const std::string& headers, uint64_t ms,
                       std::stop_token stop);
std::string ws_recv(WsTable& t, uint64_t id, uint64_t ms, std::stop_token stop);
std::string ws_send(WsTable& t, uint64_t id, const std::string& text, std::stop_token stop);
void ws_close(WsTable& t, uint64_t id, std::stop_token stop);

// The same operations in two steps, so that the host object does the table work in call
// order on the engine thread and only the waits on worker threads.
struct WsRecvStart {
  std::string answer;                // set when the receive ends at once (unknown id, in flight)
  std::shared_ptr<WsReader> reader;  // else the receiving half, taken out of the table
};
WsRecvStart ws_take_reader(WsTable& t, uint64_t id);
std::string ws_recv_taken(WsTable& t, uint64_t id, std::shared_ptr<WsReader> reader, uint64_t ms,
                          std::stop_token stop);
// The sending half of the id, or none.
std::shared_ptr<WsWriter> ws_find_writer(WsTable& t, uint64_t id);
std::string ws_send_with(WsTable& t, uint64_t id, const std::shared_ptr<WsWriter>& writer, const std::string& text,
                         std::stop_token stop);
// Removes the id from the table; its sending half when it was there.
std::shared_ptr<WsWriter> ws_remove(WsTable& t, uint64_t id);
// Sends the close frame on a removed connection and lets it go.
void ws_close_writer(std::shared_ptr<WsWriter> writer, core::Clock& clock, std::stop_token stop);

}  // namespace plugins::quickjs
