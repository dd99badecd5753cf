// The connectors and channels endpoints: the installed connectors with the channels that use
// them, the channel listing with the built-in "files" channel, the upsert and deletion of a
// channel, and its ignore list. Web-application channels belong to a company: another
// company neither sees them nor changes them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "connectors/types.hpp"

namespace api::channels {

Response list_connectors(const ApiState& st, Request& req);
Response connector_status(const ApiState& st, Request& req);

Response list_channels(const ApiState& st, Request& req);
Response upsert_channel(const ApiState& st, Request& req);
Response delete_channel(const ApiState& st, Request& req);

Response add_channel_ignore(const ApiState& st, Request& req);
Response clear_channel_ignore(const ApiState& st, Request& req);
Response remove_channel_ignore(const ApiState& st, Request& req);

// The 409 answer when the stored channel `channel_id` is a web-application channel of another
// company than `company`; nothing otherwise (also when no such channel is stored).
std::optional<Response> check_channel_company(const ApiState& st, const std::string& company,
                                              const std::string& channel_id);
// The channels without the web-application channels of other companies, in order.
std::vector<connectors::Channel> visible_channels(const ApiState& st, const std::string& company,
                                                  std::vector<connectors::Channel> channels);
// The built-in channel of the watched files and folders: one input per watched record.
connectors::Channel builtin_files_channel(const ApiState& st);

}  // namespace api::channels
