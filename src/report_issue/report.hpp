// Issue reports: a form of text fields and up to three captured files (the interface's event
// stream, the rendered conversation, the back end's event stream). When the form names a
// chat session, the back end's capture of that session's events is attached. A signed-in
// user's report is forwarded to the maker's online service; otherwise, or when forwarding
// fails, it is kept as loose files in a new folder under <data>/reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <variant>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace report_issue {

using core::json::Json;

inline constexpr size_t kMaxTextBytes = 200'000;
inline constexpr size_t kMaxFileBytes = 67'108'864;
inline constexpr std::chrono::seconds kForwardTimeout{120};

// One part of the uploaded form as the HTTP layer read it.
struct Part {
  std::string name;
  std::string filename;  // non-empty for a file part
  std::string content_type;
  std::string content;
};

struct Attachment {
  std::string filename;
  std::string bytes;
};

struct ReportFiles {
  std::optional<Attachment> stream;
  std::optional<Attachment> rendered;
  std::optional<Attachment> backend_stream;
};

// What the endpoint answers.
struct Answer {
  int status = 200;
  Json body;
};

// The string under `key` when `value` is an object holding a string there; else "".
std::string field(const Json& value, const std::string& key);

// Reads the parts into the report fields (names in first-seen order) and the attachments,
// or yields the refusal. `form_error` is the reader's complaint about a malformed body.
struct Parsed {
  Json fields = Json::object();
  ReportFiles files;
};
std::variant<Parsed, Answer> parse_report(const std::vector<Part>& parts, const std::optional<std::string>& form_error);

// Writes the report into a new folder under <data>/reports and answers the local save.
Answer save_locally(const std::filesystem::path& data_dir, const Json& fields, const ReportFiles& files);

// Sends the report to <maker api>/api/reports/ with the Bearer token; any failure becomes
// a local save (logged as one "[reports]" line on standard error).
Answer forward_to_web(const std::filesystem::path& data_dir, const std::string& token, const Json& fields,
                      const ReportFiles& files);

// The whole endpoint: parse, validate the subject, attach the session's capture, then forward
// or save.
Answer report_issue(const std::filesystem::path& data_dir, const std::vector<Part>& parts,
                    const std::optional<std::string>& form_error);

}  // namespace report_issue
