// A web-app skill's own server program for loopback tests: a python3 HTTP server that the
// skill manager starts like any skill server (--port, --dir). GET answers 200 (its health),
// POST /api/call/<action> answers what replies.json in the skill folder says for that action
// ({"status": n, "body": "raw text"}; 404 without an entry) and appends each call, as
// {"action", "body"}, to calls.jsonl there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Writes SKILL.md (an interactive skill with server.py) and server.py into `skill_dir`
// unless a SKILL.md is there; then replies.json.
void install_fake_skill_server(const std::filesystem::path& skill_dir, const std::string& skill_name,
                               const nlohmann::ordered_json& replies);
// The calls the server received, in order.
std::vector<nlohmann::ordered_json> fake_skill_server_calls(const std::filesystem::path& skill_dir);

}  // namespace testing_support
