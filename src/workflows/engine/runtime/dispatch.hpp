// Node dispatch: one node of a running workflow executed by its kind. The kinds are fixed
// texts matched exactly; a node leaves its output in the run's variables under its id and
// ".result" and answers the route the walk follows ("done", or "in"/"out" for the route
// kinds), or an error text that ends the run. Kinds the program does not know are offered to
// the plugins, after the built-in ones, so a plugin never takes over a built-in kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "workflows/document.hpp"
#include "workflows/engine/context_bag.hpp"
#include "workflows/engine/registry.hpp"
#include "workflows/engine/run.hpp"

namespace app_state { struct AppState; }

namespace workflows::engine {

// Runs `node`; the route taken or the error text. Writes only the bag and `transcripts`.
// `cancel`, the run's flag when given, also ends the node's outside exchange (the web).
core::Result<std::string> ops_execute(app_state::AppState& app, const Workflow& workflow, const Node& node,
                                      ContextBag& context, Transcripts& transcripts, const std::string& workspace,
                                      uint64_t depth, const CancelFlag& cancel = {});

// Sets "<node id>.result" to `value` (replacing an earlier one) and answers "done".
std::string record_output(ContextBag& context, const Node& node, Json value);

// The variable `name` when it is a non-empty JSON string; else the empty text.
std::string context_text(const ContextBag& context, std::string_view name);

// The node setting `key` when it is a JSON string; else the empty text.
std::string setting_string(const Node& node, std::string_view key);

// True for "wait.reply" and "wait.delay", the kinds the walk parks at.
bool is_wait_kind(std::string_view kind);

}  // namespace workflows::engine
