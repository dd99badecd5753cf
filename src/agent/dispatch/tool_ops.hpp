// The operations the tool dispatch hands a tool call to. The dispatch reads a call's
// arguments by kind and names the operation ("fs_stat", "browser_click", "skill_load", ...);
// a `ToolOps` serves it. `HandleOps` serves them on the run's tool handle: the operations
// built so far run there, and an operation whose subsystem is not part of this process
// answers a sentence that names the missing tool, never a made-up result.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace tools { class Tools; }

namespace agent::dispatch {

using core::json::Json;

// One operation with its arguments after reading. `args` holds the present keys only, each
// in the JSON form of its kind: a text, an integer, a count (a non-negative integer that fits
// 32 bits), a real, a flag, a list of texts, an object of texts (headers) or any value.
struct OpCall {
  std::string tool;  // the tool the model called ("fs")
  std::string op;    // the operation that serves it ("fs_stat")
  Json args = Json::object();
};

// What a tool call answers: its text for the model, and for a few tools a message part that
// is stored after the call's own part.
struct ToolAnswer {
  std::string text;
  std::optional<Json> part;
  // The call could not be made at all (a grouped tool without a known operation); the text
  // then names the problem without the "Error: " prefix.
  bool refused = false;
};

class ToolOps {
 public:
  virtual ~ToolOps() = default;
  // Runs the operation and answers its text (and part). May block for as long as the
  // operation takes.
  virtual ToolAnswer call(const OpCall& call) = 0;
};

// The run's tool handle as the dispatch sees it. Holds its own copy of the handle.
class HandleOps final : public ToolOps {
 public:
  HandleOps(const tools::Tools& tools, std::string agent = "main");
  ~HandleOps() override;
  ToolAnswer call(const OpCall& call) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Error: the {tool} tool is not available in this process." — the answer of an operation
// whose subsystem this process does not run.
std::string not_available(std::string_view tool);

}  // namespace agent::dispatch
