/*
 * Converts the tab list to and from JSON, changes it in memory and keeps it in its file. Reading
 * goes through the field tables; writing exists both through the tables (to_json) and as
 * hand-written text for answers and the file. A key added or moved in tab_table must therefore
 * also change in append_tab_json and app_tabs_text, or the texts stop matching to_json. The list
 * operations neither save nor lock; both are left to the caller.
 */
#include "browser/app_tabs.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/record.hpp"
#include "core/unicode.hpp"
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
    // Collected apart and moved over at the end, so a bad element leaves `out` as it was.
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

// The order of the fields is the order of the written keys. "app" and "markdown" are not Required:
// a record without them keeps the defaults of Tab, "browser" and an empty text. The table is built
// once, on first use.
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

// "active" may be absent, which leaves no tab shown; "tabs" must be there.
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

// The pointer goes into the vector, so adding or removing a tab can invalidate it.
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
  // Moved out first, because erase overwrites or destroys the element.
  Tab removed = std::move(*it);
  tabs.erase(it);
  // Only the loss of the shown tab moves the selection: with tabs a, b, c and a shown, removing a
  // shows c, while removing b leaves a shown.
  if (active && *active == id) {
    if (tabs.empty()) active.reset();
    else active = tabs.back().id;
  }
  return removed;
}

bool AppTabs::upsert(const Tab& tab, bool make_active) {
  bool added = false;
  // Replacing in place keeps the tab's position, and an id already shown stays shown even without
  // make_active.
  if (Tab* same = find(tab.id)) {
    *same = tab;
  } else {
    tabs.push_back(tab);
    added = true;
  }
  if (make_active) active = tab.id;
  return added;
}

void append_json_text(std::string& out, std::string_view text) { core::json::append_string(out, text); }

void append_tab_json(std::string& out, const Tab& t) {
  // Brings its own leading comma, so `first` must be set for the key right after an opening brace
  // and for no other. `k` is written without escaping and must be a plain literal.
  auto key = [&](const char* k, const std::string& v, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += k;
    out += "\":";
    append_json_text(out, v);
  };
  out += '{';
  key("id", t.id, true);
  key("title", t.title);
  key("app", t.app);
  key("kind", t.kind);
  key("url", t.url);
  key("html", t.html);
  key("text", t.text);
  key("markdown", t.markdown);
  out += ",\"results\":[";
  for (size_t i = 0; i < t.results.size(); ++i) {
    if (i) out += ',';
    out += '{';
    key("title", t.results[i].title, true);
    key("url", t.results[i].url);
    key("snippet", t.results[i].snippet);
    out += '}';
  }
  out += ']';
  key("status", t.status);
  key("message", t.message);
  key("created_at", t.created_at);
  key("updated_at", t.updated_at);
  out += '}';
}

void append_tabs_json_open(std::string& out, const AppTabs& tabs) {
  // Existing text, 64 for the frame, and per tab 200 for keys and punctuation plus its texts and
  // 100 per result. One tab with 1000 bytes of text and two results asks for 64 + 200 + 1000 + 200
  // = 1464 bytes on an empty `out`. Escapes or long results may exceed this; the string then
  // simply grows.
  size_t estimate = out.size() + 64;
  for (const auto& t : tabs.tabs)
    estimate += 200 + t.id.size() + t.title.size() + t.app.size() + t.kind.size() + t.url.size() + t.html.size() +
                t.text.size() + t.markdown.size() + t.message.size() + 100 * t.results.size();
  out.reserve(estimate);
  out += "{\"tabs\":[";
  for (size_t i = 0; i < tabs.tabs.size(); ++i) {
    if (i) out += ',';
    append_tab_json(out, tabs.tabs[i]);
  }
  out += "],\"active\":";
  if (tabs.active) append_json_text(out, *tabs.active);
  else out += "null";
}

std::filesystem::path app_tabs_path(const std::filesystem::path& data_dir) {
  return data_dir / "config" / "app-tabs.json";
}

AppTabs load_app_tabs(const std::filesystem::path& data_dir) {
  const auto path = app_tabs_path(data_dir);
  // read_store_text notes a file that cannot be read or is not UTF-8 as damaged itself.
  auto text = stores::read_store_text(path);
  // Anything but Ok, a missing file included, gives an empty list.
  if (text.state != stores::FileState::Ok) return {};
  auto value = core::json::parse_strict(text.text);
  if (!value) {
    stores::note_damaged(path);
    return {};
  }
  // Valid JSON of the wrong shape counts as damaged just like text that does not parse.
  auto tabs = AppTabs::from_json(*value);
  if (!tabs) {
    stores::note_damaged(path);
    return {};
  }
  return std::move(*tabs);
}

// The file form, written straight as text: the same bytes as the JSON library's two-space
// pretty dump of `to_json()`, without building the JSON tree of the whole list first (the
// list is saved after every change, mirrored pages included).
std::string app_tabs_text(const AppTabs& tabs) {
  std::string out;
  // The allowances per tab and per result are larger than in the compact form, since indentation
  // and line ends are added.
  size_t estimate = 64;
  for (const auto& t : tabs.tabs)
    estimate += 400 + t.title.size() + t.url.size() + t.html.size() + t.text.size() + t.markdown.size() +
                t.message.size() + 150 * t.results.size();
  out.reserve(estimate);
  // Two spaces per level: the keys of a tab sit at depth 3, six spaces, and those of a result at
  // depth 5, ten spaces. The braces and brackets written as literals must keep to the same scale.
  auto indent = [&](int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); };
  auto member = [&](int depth, const char* key, const std::string& v, bool last = false) {
    indent(depth);
    out += '"';
    out += key;
    out += "\": ";
    append_json_text(out, v);
    out += last ? "\n" : ",\n";
  };
  out += "{\n";
  // The pretty dump puts an empty array on one line as [], so it needs a branch of its own to keep
  // the bytes equal; the results of a tab are handled the same way.
  if (tabs.tabs.empty()) {
    out += "  \"tabs\": [],\n";
  } else {
    out += "  \"tabs\": [\n";
    for (size_t i = 0; i < tabs.tabs.size(); ++i) {
      const Tab& t = tabs.tabs[i];
      out += "    {\n";
      member(3, "id", t.id);
      member(3, "title", t.title);
      member(3, "app", t.app);
      member(3, "kind", t.kind);
      member(3, "url", t.url);
      member(3, "html", t.html);
      member(3, "text", t.text);
      member(3, "markdown", t.markdown);
      if (t.results.empty()) {
        out += "      \"results\": [],\n";
      } else {
        out += "      \"results\": [\n";
        for (size_t r = 0; r < t.results.size(); ++r) {
          out += "        {\n";
          member(5, "title", t.results[r].title);
          member(5, "url", t.results[r].url);
          member(5, "snippet", t.results[r].snippet, true);
          out += r + 1 < t.results.size() ? "        },\n" : "        }\n";
        }
        out += "      ],\n";
      }
      member(3, "status", t.status);
      member(3, "message", t.message);
      member(3, "created_at", t.created_at);
      // The last key takes no comma; a key added after it must take over the flag.
      member(3, "updated_at", t.updated_at, true);
      out += i + 1 < tabs.tabs.size() ? "    },\n" : "    }\n";
    }
    out += "  ],\n";
  }
  out += "  \"active\": ";
  if (tabs.active) append_json_text(out, *tabs.active);
  else out += "null";
  out += "\n}";
  return out;
}

void save_app_tabs(const std::filesystem::path& data_dir, const AppTabs& tabs) {
  std::error_code ec;
  // Reports through `ec` instead of throwing; a directory that exists already is no error.
  std::filesystem::create_directories(data_dir / "config", ec);
  if (ec) return;
  stores::atomic_write_text(app_tabs_path(data_dir), app_tabs_text(tabs));
}

void clean_app_tabs(AppTabs& tabs) {
  // Erased before the selection is looked at, so that back() below is a tab that survived. With
  // tabs web-1 and n1 and web-1 shown, web-1 goes and n1 becomes the shown one.
  std::erase_if(tabs.tabs, [](const Tab& t) {
    return t.id.starts_with("web-") || (t.app == "browser" && t.kind == "url");
  });
  if (tabs.active && tabs.active->starts_with("web-")) {
    if (tabs.tabs.empty()) tabs.active.reset();
    else tabs.active = tabs.tabs.back().id;
  }
}

}  // namespace browser
