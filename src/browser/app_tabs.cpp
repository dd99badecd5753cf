#include "browser/app_tabs.hpp"

#include <algorithm>

#include "core/record.hpp"
#include "stores/json_files.hpp"

namespace browser {

using core::json::Json;
namespace rec = core::record;

namespace {

// A search hit inside a tab: all three keys required, texts only.
core::Status read_result(const Json& v, SearchResult& out) {
  core::json::RecordReader r("SearchResult");
  r.field("title", out.title, core::json::Need::Required)
      .field("url", out.url, core::json::Need::Required)
      .field("snippet", out.snippet, core::json::Need::Required);
  return r.read(v);
}

struct ResultsCodec {
  static core::Status read(const Json& v, std::vector<SearchResult>& out) {
    if (!v.is_array()) return core::json::invalid_type(v, "a sequence");
    std::vector<SearchResult> tmp;
    tmp.reserve(v.size());
    for (const auto& e : v) {
      SearchResult r;
      TV_CHECK(read_result(e, r));
      tmp.push_back(std::move(r));
    }
    out = std::move(tmp);
    return {};
  }
  static Json write(const std::vector<SearchResult>& v) {
    Json out = Json::array();
    for (const auto& r : v) out.push_back(Json{{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}});
    return out;
  }
};

using rec::Required;

const auto& tab_table() {
  static const auto t = rec::table<Tab>(
      "Tab", rec::field<&Tab::id>("id", Required), rec::field<&Tab::title>("title", Required),
      rec::field<&Tab::app>("app"), rec::field<&Tab::kind>("kind", Required), rec::field<&Tab::url>("url", Required),
      rec::field<&Tab::html>("html", Required), rec::field<&Tab::text>("text", Required),
      rec::field<&Tab::markdown>("markdown"), rec::custom<Tab>(
          "results", [](const Json& v, Tab& t) { return ResultsCodec::read(v, t.results); },
          [](const Tab& t, Json& out) {
            out = ResultsCodec::write(t.results);
            return true;
          },
          Required),
      rec::field<&Tab::status>("status", Required), rec::field<&Tab::message>("message", Required),
      rec::field<&Tab::created_at>("created_at", Required), rec::field<&Tab::updated_at>("updated_at", Required));
  return t;
}

const auto& tabs_table() {
  static const auto t = rec::table<AppTabs>("AppTabs", rec::custom<AppTabs>(
                                                "tabs", [](const Json& v, AppTabs& l) { return core::json::read_value(v, l.tabs); },
                                                [](const AppTabs& l, Json& out) {
                                                  out = core::json::write_value(l.tabs);
                                                  return true;
                                                },
                                                Required),
                                            rec::field<&AppTabs::active>("active"));
  return t;
}

}  // namespace

std::string default_app() { return "browser"; }

Json Tab::to_json() const { return tab_table().write(*this); }
core::Result<Tab> Tab::from_json(const Json& v) { return tab_table().read(v); }

Json AppTabs::to_json() const { return tabs_table().write(*this); }
core::Result<AppTabs> AppTabs::from_json(const Json& v) { return tabs_table().read(v); }

const Tab* AppTabs::find(const std::string& id) const {
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
  return it == tabs.end() ? nullptr : &*it;
}

Tab* AppTabs::find(const std::string& id) {
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
  return it == tabs.end() ? nullptr : &*it;
}

bool AppTabs::set_active(const std::string& id) {
  if (!find(id)) return false;
  active = id;
  return true;
}

std::optional<Tab> AppTabs::remove(const std::string& id) {
  auto it = std::find_if(tabs.begin(), tabs.end(), [&](const Tab& t) { return t.id == id; });
  if (it == tabs.end()) return std::nullopt;
  Tab removed = std::move(*it);
  tabs.erase(it);
  if (active && *active == id) {
    if (tabs.empty()) active.reset();
    else active = tabs.back().id;
  }
  return removed;
}

bool AppTabs::upsert(const Tab& tab, bool make_active) {
  bool added = false;
  if (Tab* same = find(tab.id)) {
    *same = tab;
  } else {
    tabs.push_back(tab);
    added = true;
  }
  if (make_active) active = tab.id;
  return added;
}

std::filesystem::path app_tabs_path(const std::filesystem::path& data_dir) {
  return data_dir / "config" / "app-tabs.json";
}

AppTabs load_app_tabs(const std::filesystem::path& data_dir) {
  const auto path = app_tabs_path(data_dir);
  // read_store_text notes a file that cannot be read or is not UTF-8 as damaged itself.
  auto text = stores::read_store_text(path);
  if (text.state != stores::FileState::Ok) return {};
  auto value = core::json::parse_strict(text.text);
  if (!value) {
    stores::note_damaged(path);
    return {};
  }
  auto tabs = AppTabs::from_json(*value);
  if (!tabs) {
    stores::note_damaged(path);
    return {};
  }
  return std::move(*tabs);
}

std::string app_tabs_text(const AppTabs& tabs) { return core::json::dump_pretty(tabs.to_json()); }

void save_app_tabs(const std::filesystem::path& data_dir, const AppTabs& tabs) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "config", ec);
  if (ec) return;
  stores::atomic_write_text(app_tabs_path(data_dir), app_tabs_text(tabs));
}

void clean_app_tabs(AppTabs& tabs) {
  std::erase_if(tabs.tabs, [](const Tab& t) {
    return t.id.starts_with("web-") || (t.app == "browser" && t.kind == "url");
  });
  if (tabs.active && tabs.active->starts_with("web-")) {
    if (tabs.tabs.empty()) tabs.active.reset();
    else tabs.active = tabs.tabs.back().id;
  }
}

}  // namespace browser
