// The application tabs of the side panel: one tab record, the list with its shown tab, the
// three list operations, and the list's file `config/app-tabs.json`. The application state
// holds one list behind its lock; the tab endpoints and the agents' tab tools change it and
// save it after every change. The operations here take no lock themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/search.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace browser {

// "browser": the `app` of a tab whose file leaves the key out.
std::string default_app();

struct Tab {
  std::string id;
  std::string title;
  std::string app = default_app();
  std::string kind;
  std::string url;
  std::string html;
  std::string text;
  std::string markdown;
  std::vector<SearchResult> results;
  std::string status;
  std::string message;
  std::string created_at;
  std::string updated_at;

  // All thirteen keys in their order, every one always written.
  core::json::Json to_json() const;
  // Every key but "app" and "markdown" required; unknown keys skipped; a repeated key or a
  // value of another type refuses the record.
  static core::Result<Tab> from_json(const core::json::Json& v);
};

struct AppTabs {
  std::vector<Tab> tabs;
  std::optional<std::string> active;

  // Makes the first tab with this id the shown one; false (nothing changed) when none has it.
  bool set_active(const std::string& id);
  // Takes the first tab with this id out. When it was the shown one, the last remaining tab
  // becomes shown (none when the list is now empty).
  std::optional<Tab> remove(const std::string& id);
  // Replaces the first tab with the same id in place, else appends; with make_active the
  // tab becomes the shown one. True when appended.
  bool upsert(const Tab& tab, bool make_active);
  // The first tab with this id.
  const Tab* find(const std::string& id) const;
  Tab* find(const std::string& id);

  core::json::Json to_json() const;
  static core::Result<AppTabs> from_json(const core::json::Json& v);
};

// The compact JSON text of a tab or a list, byte for byte what dumping `to_json()` gives,
// written straight into `out` (listings of a thousand tabs are answered often).
void append_json_text(std::string& out, std::string_view text);
void append_tab_json(std::string& out, const Tab& tab);
// {"tabs":[...],"active":...} without the closing brace, for answers that add keys.
void append_tabs_json_open(std::string& out, const AppTabs& tabs);

// The file of the list: `config/app-tabs.json` under the data directory.
std::filesystem::path app_tabs_path(const std::filesystem::path& data_dir);

// The list from its file; an empty list when the file is missing or does not read as a
// list. A file that exists but does not read is kept aside as "app-tabs.json.corrupt-<time>"
// by the next save instead of being written over.
AppTabs load_app_tabs(const std::filesystem::path& data_dir);

// The file text: the list pretty-printed with two spaces, no line end after the last brace.
std::string app_tabs_text(const AppTabs& tabs);

// Writes the list into its file through a temporary sibling renamed over it, so a crash or a
// full disk mid-write leaves the previous file whole. Creates `config` when missing. Failures
// are dropped: the list in memory stays the truth.
void save_app_tabs(const std::filesystem::path& data_dir, const AppTabs& tabs);

// The start-up clean-up: drops mirrored engine pages ("web-" ids) and fetched pages (app
// "browser", kind "url"), which do not outlive the process; an active "web-" id moves to the
// last remaining tab (none when none remains).
void clean_app_tabs(AppTabs& tabs);

}  // namespace browser
