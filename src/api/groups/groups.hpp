// The team rooms over HTTP: the room records, their transcripts and live events, the turn
// state and compaction of the members' sessions, the switches, firing triggers and running
// interactions by hand, the rooms' notes, task boards and calendars, and the day view over
// every room. The group runner is how an agent run posts into a room.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/http/http.hpp"
#include "api/state.hpp"
#include "tools/group_store.hpp"
#include "tools/tools.hpp"

namespace api {

// The id of a new room: every character other than an ASCII letter, digit, "_" or "-"
// (each non-ASCII character counted once) becomes "-"; an empty result is "group".
std::string sanitize_id(std::string_view requested);

}  // namespace api

namespace api::groups {

// The member names of a body (first occurrence of each, in order) and the priorities: the
// body's map with each member object's `priority` (cut to 32 bits) or 0 for a new name.
std::pair<std::vector<std::string>, std::map<std::string, int32_t>> parse_group_members(
    std::vector<Json> members, std::map<std::string, int32_t> priorities);

// A new room's company: an existing workspace's company, else the body's company resolved,
// else the request's company.
std::string resolve_group_company(const ApiState& st, const Headers& headers, const std::string& workspace,
                                  const std::string& company_id);

// A card built from a task body: "open" and "normal" for an empty status and priority, the
// author as requester when none is given; stamped now.
tools::OfficeTask group_task_from_payload(const std::string& group_id, const std::string& task_id, const Json& body,
                                          const std::string& author);

// Posts into a room as "channel" on behalf of an agent run: (room, text, author, meta);
// success is an empty text.
tools::GroupRunner group_runner(const ApiState& st);

Response list_groups(const ApiState& st, Request& req);
Response create_group(const ApiState& st, Request& req);
Response get_group(const ApiState& st, Request& req);
Response update_group(const ApiState& st, Request& req);
Response delete_group(const ApiState& st, Request& req);
Response set_group_enabled(const ApiState& st, Request& req);
Response set_group_auto_output(const ApiState& st, Request& req);
Response fire_group_trigger(const ApiState& st, Request& req);
Response run_group_interaction(const ApiState& st, Request& req);

Response list_group_messages(const ApiState& st, Request& req);
Response post_group_message(const ApiState& st, Request& req);
Response clear_group_messages(const ApiState& st, Request& req);
Response stream_group_events(const ApiState& st, Request& req);
Response get_group_turn(const ApiState& st, Request& req);
Response compact_group(const ApiState& st, Request& req);

Response list_group_notes(const ApiState& st, Request& req);
Response create_group_note(const ApiState& st, Request& req);
Response get_group_note(const ApiState& st, Request& req);
Response update_group_note(const ApiState& st, Request& req);
Response delete_group_note(const ApiState& st, Request& req);
Response set_group_note_pinned(const ApiState& st, Request& req);
Response group_note_history(const ApiState& st, Request& req);

Response list_group_tasks(const ApiState& st, Request& req);
Response create_group_task(const ApiState& st, Request& req);
Response update_group_task(const ApiState& st, Request& req);
Response delete_group_task(const ApiState& st, Request& req);

Response list_group_events(const ApiState& st, Request& req);
Response create_group_event(const ApiState& st, Request& req);
Response delete_group_event(const ApiState& st, Request& req);
Response office_today(const ApiState& st, Request& req);

}  // namespace api::groups
