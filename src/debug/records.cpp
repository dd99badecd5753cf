/*
 * Turns issues and issue reports into compact JSON and back through one field table per type, and
 * renders them as short text. Reading text takes two steps, strict parsing and then the table, and
 * the first failure is handed to the caller. Nothing here changes the issue or report it works on.
 */
#include "debug/records.hpp"

#include "core/record.hpp"
#include "core/unicode.hpp"

namespace debug {

using core::record::field;
using core::record::OmitDefault;
using core::record::Required;

namespace {

// "file" and "line" are written only when present; absent or null reads as none.
constexpr auto kIssue = core::record::table<Issue>(
    "Issue",
    field<&Issue::id>("id", Required),
    field<&Issue::kind>("kind", Required),
    field<&Issue::title>("title", Required),
    field<&Issue::file>("file", OmitDefault),
    field<&Issue::line>("line", OmitDefault),
    field<&Issue::message>("message", Required),
    field<&Issue::signature>("signature", Required),
    field<&Issue::count>("count", Required),
    field<&Issue::exemplar>("exemplar", Required));

constexpr auto kIssueReport = core::record::table<IssueReport>(
    "IssueReport",
    field<&IssueReport::version>("version", Required),
    field<&IssueReport::clusters>("clusters", Required));

}  // namespace

core::Result<Issue> Issue::from_json(const Json& v) { return kIssue.read(v); }
Json Issue::to_json() const { return kIssue.write(*this); }

core::Result<IssueReport> IssueReport::from_json(const Json& v) { return kIssueReport.read(v); }
Json IssueReport::to_json() const { return kIssueReport.write(*this); }

std::string IssueReport::to_text() const { return core::json::dump_compact(to_json()); }

core::Result<IssueReport> IssueReport::parse(std::string_view text) {
  auto v = TV_TRY(core::json::parse_strict(text));
  return from_json(v);
}

std::string issue_to_text(const Issue& issue) { return core::json::dump_compact(issue.to_json()); }

core::Result<Issue> parse_issue(std::string_view text) {
  auto v = TV_TRY(core::json::parse_strict(text));
  return Issue::from_json(v);
}

std::string Issue::short_label() const {
  return "[" + kind + "] " + title + " (" + (file ? *file : std::string("?")) + ")";
}

// Zero is allowed for `max`. With 5 clusters, a `max` of 3 gives three issue lines and "… and 2
// more", while a `max` of 0 gives just "… and 5 more".
std::string IssueReport::to_prompt(size_t max) const {
  if (clusters.empty()) return "no issues found";
  std::string out;
  size_t shown = std::min(max, clusters.size());
  for (size_t i = 0; i < shown; ++i) {
    const Issue& is = clusters[i];
    std::string location = "?";
    // A line number is shown only behind a file name: "a.cpp:7" with both, "a.cpp" without a line,
    // and "?" without a file even if a line is set.
    if (is.file) location = is.line ? *is.file + ":" + std::to_string(*is.line) : *is.file;
    if (!out.empty()) out += "\n";
    out += is.kind + " · " + is.title + " · " + location + " · " +
           std::string(core::text::take_chars(is.message, 180)) + " (×" + std::to_string(is.count) + ")";
  }
  if (clusters.size() > shown) {
    // `out` is still empty when `max` is 0, and the text must not start with a line feed then.
    if (!out.empty()) out += "\n";
    out += "… and " + std::to_string(clusters.size() - shown) + " more";
  }
  return out;
}

}  // namespace debug
