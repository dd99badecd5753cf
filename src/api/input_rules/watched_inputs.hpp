// The watched files and folders (`fs_inputs::FsInputStore`) as the interface edits them:
// list, add or change, remove, and each record's ignore list. Every change is announced as
// "fs.inputs.updated" on the global bus.
#pragma once

#include "api/http/http.hpp"
#include "api/state.hpp"

namespace api {

Response list_fs_inputs(const ApiState& st, Request& req);
Response upsert_fs_input(const ApiState& st, Request& req);
Response delete_fs_input(const ApiState& st, Request& req);
Response add_fs_input_ignore(const ApiState& st, Request& req);
Response clear_fs_input_ignore(const ApiState& st, Request& req);
Response remove_fs_input_ignore(const ApiState& st, Request& req);

}  // namespace api
