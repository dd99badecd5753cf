/*
 * Checks a reported send against the live page: a probe script searches the page text and returns
 * a small JSON string, and the verifiers turn that into success or a feedback text for the model.
 */
#include "secretary/drive/verify.hpp"

#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace secretary::drive {

namespace {

// Found only when the page answered a text holding `"found":true`.
bool probe(cdp::CdpBackend& backend, const std::string& script) {
  auto v = backend.eval_raw(script);
  // JSON.stringify writes no spaces, so this exact fragment appears on a hit. A failed evaluation
  // or an answer that is not a string counts as not found.
  return v && v->is_string() && v->get<std::string>().find("\"found\":true") != std::string::npos;
}

}  // namespace

// Works on a clone of the body, so emptying the composers does not wipe what is typed on the real
// page. The text goes in as a JSON literal, which keeps its quotes and line feeds from breaking
// the script.
std::string message_probe(std::string_view text) {
  return "(function(v){const body=document.body.cloneNode(true);body.querySelectorAll('div[contenteditable=\"true\"],"
         "textarea,input').forEach(function(el){el.textContent='';});const t=(body.textContent||'');return "
         "JSON.stringify({found:t.indexOf(v)>=0});})(" +
         core::json::dump_compact(core::json::Json(std::string(text))) + ")";
}

std::string file_probe(std::string_view name) {
  return "(function(v){const t=(document.body&&(document.body.textContent||''))||'';return "
         "JSON.stringify({found:t.indexOf(v)>=0});})(" +
         core::json::dump_compact(core::json::Json(std::string(name))) + ")";
}

Verifier send_verifier(std::shared_ptr<cdp::CdpBackend> backend, std::string text) {
  return [backend = std::move(backend), text = std::move(text)]() -> core::Status {
    if (probe(*backend, message_probe(text))) return {};
    // A page may show each line in its own element, where textContent has no line feed between
    // them, so the whole text can be missing although every line is there.
    std::vector<std::string> lines;
    core::text::for_each_line(text, [&](std::string_view line) {
      if (auto t = core::text::trim(line); !t.empty()) lines.emplace_back(t);
    });
    for (const auto& line : lines)
      if (!probe(*backend, message_probe(line))) return core::fail(std::string(kMessageFeedback));
    return {};
  };
}

Verifier file_verifier(std::shared_ptr<cdp::CdpBackend> backend, std::string file_name) {
  return [backend = std::move(backend), name = std::move(file_name)]() -> core::Status {
    if (name.empty() || probe(*backend, file_probe(name))) return {};
    return core::fail(std::string(kFileFeedback));
  };
}

// The name ends up in the JSON literal of file_probe, and JSON text needs valid UTF-8, which a
// file name on disk need not be.
std::string verified_file_name(const std::filesystem::path& path) {
  return core::text::repair_utf8(path.filename().string());
}

}  // namespace secretary::drive
