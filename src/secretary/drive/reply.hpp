// The driver model's answer to one step, and what is done with it: the JSON records
// DriveResponse and DriveAction, their tolerant reader (fences allowed, nothing else around
// the object) and the executor that carries one action out on the app's page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "secretary/cdp_backend.hpp"

namespace secretary::drive {

// One step on the page: "click", "fill", "type", "press" or "upload"; the element index of
// the snapshot as text; the text to fill or type, the key, or the file's absolute path.
struct DriveAction {
  std::string kind;
  std::string target;
  std::string value;

  static core::Result<DriveAction> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const DriveAction&) const = default;
};

struct DriveResponse {
  bool done = false;
  std::string note;
  std::optional<DriveAction> action;

  static core::Result<DriveResponse> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const DriveResponse&) const = default;
};

// Nothing for a reply that is not exactly one such object (an array of its values counts),
// after white space and one code fence are stripped.
std::optional<DriveResponse> parse_drive_response(std::string_view reply);

// The digits left after stripping every non-digit from both ends, read as a number above 0.
std::optional<uint64_t> upload_index(std::string_view target);

// Carries the action out; the page operation's own success or failure text.
core::Result<std::string> execute_action(cdp::CdpBackend& backend, const DriveAction& action);

}  // namespace secretary::drive
