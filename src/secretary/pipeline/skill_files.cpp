/*
 * Locates an application's skill folder and reads, repairs, writes and puts back the adapter.json
 * in it. read_adapter_text takes a snapshot before a change, and restore_adapter_text undoes the
 * change from that snapshot; working_document gives the JSON to edit and write_document saves it.
 * The only shared state is a replaceable reader behind a mutex, which read_adapter_text alone
 * consults.
 */
#include "secretary/pipeline/skill_files.hpp"

#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "core/unicode.hpp"
#include "skills/manager.hpp"
#include "stores/json_files.hpp"

namespace secretary::pipeline {

namespace fs = std::filesystem;

namespace improve {
// The search set is passed with its length, 3, so that the NUL byte belongs to it. An id such as
// "a/b" gives an empty path; a file name joined to that would be relative to the working
// directory, so test for it first.
fs::path skill_dir(app_state::AppState& state, std::string_view company_id, std::string_view app_id) {
  // The id names one folder: an id that could step out of the skills folder gets none.
  if (app_id.empty() || app_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return {};
  auto mgr = skills::skills_for_company(state, company_id.empty() ? "default" : std::string(company_id));
  if (!mgr) return {};
  return mgr->dir() / ("webapp-" + std::string(app_id));
}
}  // namespace improve

std::string skill_name_of(const webapp::WebApp& app) { return "webapp-" + app.id; }

std::shared_ptr<skills::SkillManager> skills_of(app_state::AppState& state, const webapp::WebApp& app) {
  return skills::skills_for_company(state, app.company_id.empty() ? "default" : app.company_id);
}

bool is_snake_case(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  // An empty file sets the fail bit on `s`, not on `in`, so it comes back as "" and not as
  // nothing.
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

namespace {
std::mutex g_reader_mu;
std::function<AdapterText(const fs::path&)> g_reader;

AdapterText read_from_disk(const fs::path& path) {
  std::error_code ec;
  // Missing needs a clear "no" from the file system. When the check itself fails, the read
  // decides, and a failed read gives Unreadable, which restore_adapter_text does not delete.
  if (!fs::exists(path, ec) && !ec) return {AdapterText::State::Missing, ""};
  auto text = read_text_file(path);
  if (!text) return {AdapterText::State::Unreadable, ""};
  return {AdapterText::State::Read, std::move(*text)};
}
}  // namespace

AdapterText read_adapter_text(const fs::path& path) {
  std::function<AdapterText(const fs::path&)> reader;
  {
    // The reader is copied under the lock and called after its release, so a slow read blocks
    // nobody and a reader may itself call the setter without deadlock.
    std::lock_guard lock(g_reader_mu);
    reader = g_reader;
  }
  return reader ? reader(path) : read_from_disk(path);
}

void set_adapter_text_reader_for_tests(std::function<AdapterText(const fs::path&)> reader) {
  std::lock_guard lock(g_reader_mu);
  g_reader = std::move(reader);
}

void restore_adapter_text(const fs::path& path, const AdapterText& before, const Json* fallback) {
  std::error_code ec;
  switch (before.state) {
    case AdapterText::State::Unreadable:
      if (fallback) write_document(path, *fallback);
      return;
    case AdapterText::State::Read:
      if (!core::text::is_blank(before.text)) {
        stores::atomic_write_text(path, before.text);
        return;
      }
      [[fallthrough]];
    case AdapterText::State::Missing:
      fs::remove(path, ec);
      return;
  }
}

Json adapter_skeleton(const webapp::WebApp& app) {
  Json doc = Json::object();
  doc["format"] = 1;
  doc["platform"] = Json{{"slug", app.id},
                         {"home", app.url},
                         {"family", core::text::is_blank(app.kind) ? std::string("other")
                                                                     : std::string(core::text::trim(app.kind))},
                         {"api_hosts", Json::array()}};
  doc["identity"] = Json::object();
  doc["monitors"] = Json::object();
  doc["interfaces"] = Json::object();
  return doc;
}

Json working_document(const fs::path& path, const webapp::WebApp& app) {
  auto text = read_text_file(path);
  if (!text) return adapter_skeleton(app);
  auto doc = core::json::parse(*text);
  if (!doc) return adapter_skeleton(app);
  bool shaped = doc->is_object();
  // An absent key passes, but a present one must be an object: {"monitors": null} leads to the
  // skeleton.
  if (shaped)
    for (const char* key : {"identity", "monitors", "interfaces"})
      if (auto it = doc->find(key); it != doc->end() && !it->is_object()) shaped = false;
  if (!shaped) {
    std::cerr << "[secretary] " << path.string()
              << " is not an adapter object (top level, identity, monitors or interfaces) \u2014 starting from the "
                 "skeleton\n";
    // The file on disk stays as it is until a caller writes the document.
    return adapter_skeleton(app);
  }
  // Only `interfaces` is filled in; `identity` and `monitors` may still be absent from the result.
  if (!doc->contains("interfaces")) (*doc)["interfaces"] = Json::object();
  return std::move(*doc);
}

void write_document(const fs::path& path, const Json& doc) {
  stores::atomic_write_text(path, core::json::dump_pretty(doc) + "\n");
}

}  // namespace secretary::pipeline
