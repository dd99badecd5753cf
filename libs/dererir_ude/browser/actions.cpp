// The page actions of a browser session: element lookup and geometry, clicks, printing to
// PDF, key presses, typing, viewport and page measurements, and the state summary.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "dererir_ude/browser/session.hpp"
#include "dererir_ude/cdp/base64.hpp"
#include "dererir_ude/dom/service.hpp"
#include "stores/url_host.hpp"
#include "core/base64.hpp"

namespace dererir_ude::browser::session {

using core::json::Json;
using Client = std::shared_ptr<cdp::client::CdpClient>;

namespace {

// Last source of geometry in get_element_coordinates, giving the box relative to the viewport.
constexpr const char* kRectFunction =
    "function(){ const rect = this.getBoundingClientRect(); return "
    "{x:rect.x,y:rect.y,width:rect.width,height:rect.height}; }";
constexpr const char* kCheckedFunction = "(function(){return this.checked;})";
constexpr const char* kClickFunction = "function() { this.click(); }";
// Form controls have a `value`, even when it is empty; editable elements without one fall back to
// their text.
constexpr const char* kReadBackFunction =
    "function() { return this.value !== undefined ? this.value : this.textContent; }";
// Covered unless the element at the point is the element, lies inside it or contains it, or
// is part of a label that belongs to a form control.
constexpr const char* kOcclusionFunction = R"(function(x, y) {
  try {
    const el = document.elementFromPoint(x, y);
    if (!el) return false;
    if (el === this || this.contains(el) || el.contains(this)) return false;
    const labels = [];
    let cur = this;
    for (let i = 0; i < 3 && cur; i++) {
      if (cur.tagName === 'LABEL') labels.push(cur);
      cur = cur.parentElement;
    }
    if (this.tagName === 'INPUT' || this.tagName === 'SELECT' || this.tagName === 'TEXTAREA') {
      for (const l of labels) if (l.htmlFor && document.getElementById(l.htmlFor) === this) return false;
      for (const l of labels) if (l.contains(el)) return false;
    }
    return true;
  } catch (e) { return false; }
})";
// The prototype's setter is called instead of assigning to `value`, because frameworks such as
// React put a tracking property on the node itself and would otherwise take the following input
// event for no change.
constexpr const char* kClearFunction = R"(function() {
  const desc = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(this), 'value');
  if (desc && desc.set) desc.set.call(this, ''); else this.value = '';
  this.dispatchEvent(new Event('input', {bubbles:true}));
  this.dispatchEvent(new Event('change', {bubbles:true}));
})";
// Removes both the single marked elements and the debug container; a page without either is left
// as it is.
constexpr const char* kRemoveHighlights =
    "(function(){ document.querySelectorAll('[data-dererir-ude-highlight]').forEach(e => e.remove()); "
    "const d = document.getElementById('dererir-ude-debug-highlights'); if (d) d.remove(); })()";

// A JSON number as a double; anything else is absent.
std::optional<double> number_at(const Json* obj, const char* key) {
  // Null is accepted, so the result of a failed lookup can be passed straight in.
  if (!obj || !obj->is_object()) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The pointer leads into `result`, so the caller must keep the response alive while using it. Null
// stands for a missing response, a response that is no object, and a missing key.
const Json* member(const std::optional<Json>& result, const char* key) {
  if (!result || !result->is_object()) return nullptr;
  auto it = result->find(key);
  return it == result->end() ? nullptr : &*it;
}

// Truncates toward zero, saturating; NaN gives 0.
int32_t to_i32(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast, since converting a double outside the int32 range is
  // undefined. 3e9 gives 2147483647 and -2.7 gives -2.
  if (v <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// The bounding box of every point of a quad; non-numbers count as 0.
ElementRect rect_of_quad(const Json& quad) {
  // The array is flat, x and y in turn. [10,20, 110,20, 110,70, 10,70] gives x 10, y 20, width
  // 100, height 50; a rotated quad gives the upright box around it.
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  for (size_t i = 0; i < quad.size(); ++i) {
    double v = quad[i].is_number() ? quad[i].get<double>() : 0.0;
    bool is_x = i % 2 == 0;
    // The first point sets both minimum and maximum; starting from 0 would stretch every box to
    // the origin.
    if (i < 2) {
      (is_x ? min_x : min_y) = v;
      (is_x ? max_x : max_y) = v;
    } else if (is_x) {
      min_x = std::min(min_x, v), max_x = std::max(max_x, v);
    } else {
      min_y = std::min(min_y, v), max_y = std::max(max_y, v);
    }
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

// A press may already start a navigation, which leaves no document to receive the release. These
// messages then mean that the click took effect, so mouse_click_at does not fail on them.
bool release_counts_as_done(const core::Error& e) {
  return e.message.find("NoDocumentLoaded") != std::string::npos ||
         e.message.find("no document loaded") != std::string::npos;
}

// Used for both keyDown and keyUp so that the pair describes the same key. It carries no text;
// where a character is to be entered, a separate char event does that.
Json key_event(const char* type, const KeyInfo& k) {
  return Json{{"type", type},
              {"key", k.key},
              {"code", k.code},
              {"modifiers", k.modifiers},
              {"windowsVirtualKeyCode", k.windows_virtual_key_code}};
}

// Quotes, backslashes and line breaks come out escaped, so the text can be put into script source
// as one string literal and cannot end it early.
std::string json_literal(const std::string& text) { return core::json::dump_compact(Json(text)); }

// For these controls input_text sets the value by script instead of typing it. The datepicker test
// looks at attribute names, not values: an attribute called data-datepicker matches,
// class="datepicker" does not.
bool is_script_set_kind(const std::string& type, const std::unordered_map<std::string, std::string>& attrs) {
  static const char* const kKinds[] = {"date", "time", "datetime-local", "month", "week", "color", "range"};
  for (const char* k : kKinds)
    if (type == k) return true;
  for (const auto& [name, value] : attrs)
    if (name.find("datepicker") != std::string::npos) return true;
  return false;
}

}  // namespace

// Takes the centre of the element and pulls it into the viewport. With a 1280x720 viewport, a box
// at (100, 700) of 200x100 has its centre at (200, 750), which becomes (200, 719).
std::pair<double, double> click_point(const ElementRect& r, int32_t viewport_width, int32_t viewport_height) {
  // A viewport under one pixel has no point inside it; its upper bound falls to 0.
  double max_x = std::max(0.0, double(viewport_width) - 1), max_y = std::max(0.0, double(viewport_height) - 1);
  double cx = std::min(max_x, std::max(0.0, r.x + r.width * 0.5));
  double cy = std::min(max_y, std::max(0.0, r.y + r.height * 0.5));
  return {cx, cy};
}

// The ending is compared without regard to case, the "/pdf/" folder exactly as written.
bool is_pdf_url(const std::string& url) {
  std::string lower = core::text::ascii_lower(url);
  return (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".pdf") == 0) ||
         url.find("/pdf/") != std::string::npos;
}

// The outer optional says whether the text is a URL at all, the inner one whether that URL has a
// host. Both are needed because a URL without a host can still match another one.
bool same_host(const std::string& a, const std::string& b) {
  // A text that is not an absolute URL answers false; whatwg_host cannot tell that apart from
  // a URL without a host, so a URL scheme is required first.
  auto parsed = [](const std::string& u) -> std::optional<std::optional<std::string>> {
    size_t colon = u.find(':');
    // A scheme starts with a letter; a text without a colon, such as "example.com/a", is no
    // absolute URL and matches nothing, not even itself.
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(u[0]))) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
      char c = u[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string scheme = core::text::ascii_lower(u.substr(0, colon));
    auto host = stores::url::whatwg_host(u);
    bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
    if (special && (!host || host->empty())) return std::nullopt;  // a special URL without a valid host is no URL
    // An empty host is folded into "no host", so the comparison below has just one form of it to
    // deal with.
    if (host && host->empty()) return std::optional<std::string>{};
    return host;
  };
  auto ha = parsed(a), hb = parsed(b);
  if (!ha || !hb) return false;
  // Two URLs that both lack a host count as the same; one with a host never matches one without.
  if (!*ha && !*hb) return true;
  if (!*ha || !*hb) return false;
  return **ha == **hb;
}

// Null means either that no page has been captured yet or that the index is not in the latest map.
// The lock is needed because get_browser_state_summary replaces the map.
BrowserSession::NodeRef BrowserSession::get_element_by_index(uint64_t index) const {
  std::lock_guard g(selector_mu_);
  if (!selector_map_) return nullptr;
  auto it = selector_map_->find(index);
  return it == selector_map_->end() ? nullptr : it->second;
}

// Tries three sources in turn and takes the first usable one: content quads, the box model, then a
// script call. A failed protocol call only moves on to the next source. An error is returned only
// without a connection; an empty optional means the element has no geometry to offer.
core::Result<std::optional<ElementRect>> BrowserSession::get_element_coordinates(const std::string& sid,
                                                                                   int32_t backend_node_id) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  Json by_id{{"backendNodeId", backend_node_id}};
  if (auto r = client->send_session("DOM.getContentQuads", by_id, sid, std::nullopt); r) {
    // An inline element that wraps over several lines has one quad per line. Just the first is
    // used, because the centre of a box around all of them may lie outside the element. Eight
    // numbers are the four corners.
    const Json* quads = member(r->result, "quads");
    if (quads && quads->is_array() && !quads->empty() && (*quads)[0].is_array() && (*quads)[0].size() >= 8)
      return std::optional<ElementRect>(rect_of_quad((*quads)[0]));
  }
  if (auto r = client->send_session("DOM.getBoxModel", by_id, sid, std::nullopt); r) {
    const Json* model = member(r->result, "model");
    if (model && model->is_object() && model->contains("content") && (*model)["content"].is_array() &&
        (*model)["content"].size() >= 8)
      return std::optional<ElementRect>(rect_of_quad((*model)["content"]));
  }
  auto value = call_function_on(sid, backend_node_id, kRectFunction, true);
  if (!value || !value->is_object() || !value->contains("result")) return std::optional<ElementRect>();
  const Json& v = (*value)["result"].value("value", Json());
  auto x = number_at(&v, "x"), y = number_at(&v, "y"), w = number_at(&v, "width"), h = number_at(&v, "height");
  // A rectangle with a part missing is treated as none, so that callers do not click at a made-up
  // point.
  if (!x || !y || !w || !h) return std::optional<ElementRect>();
  return std::optional<ElementRect>(ElementRect{*x, *y, *w, *h});
}

// Clicks through the DOM, which needs no position, so it also reaches elements that are covered or
// have no box. click_element falls back to it.
core::Result<void> BrowserSession::js_click(const std::string& sid, int32_t backend_node_id) {
  if (!cdp_client()) return BrowserError::not_connected();
  auto r = call_function_on(sid, backend_node_id, kClickFunction, false);
  if (!r) return std::move(r).error();
  return {};
}

// Prints the page of the current session, decodes the base64 answer and writes it into the
// downloads folder. An existing file of that name is overwritten. On success the path is both
// recorded among the downloaded files and returned.
core::Result<std::string> BrowserSession::save_as_pdf_impl(const std::string& file_name) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  auto r = client->send_session("Page.printToPDF", Json{{"printBackground", true}, {"preferCSSPageSize", true}}, *sid,
                                30.0);
  if (!r) return BrowserError::from_cdp(r.error());
  const Json* data = member(r->result, "data");
  if (!data || !data->is_string()) return BrowserError::other("no pdf data");
  auto bytes = cdp::base64_decode_strict(data->get<std::string>());
  if (!bytes) return BrowserError::other(bytes.error().message);
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, opening the file below fails
  // and is reported.
  std::filesystem::create_directories(downloads_dir_, ec);
  auto path = downloads_dir_ / file_name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return BrowserError::other(std::error_code(errno, std::generic_category()).message());
  out.write(bytes->data(), std::streamsize(bytes->size()));
  out.close();
  // Buffered data may reach the disk only on close, so a full disk can show up here for the first
  // time.
  if (!out) return BrowserError::other(std::error_code(errno, std::generic_category()).message());
  // A path may hold bytes that are not UTF-8, while the recorded and returned name is used as
  // text.
  std::string text = core::text::repair_utf8(path.string());
  add_downloaded_file(text);
  return text;
}

// Asks the page which element lies at the point, in viewport coordinates, and whether it hides
// this one. False also covers the cases where the question cannot be answered: a node without an
// object id or an answer that is not a boolean. Only failed protocol calls are errors.
core::Result<bool> BrowserSession::check_occlusion(const std::string& sid, int32_t backend_node_id, double x,
                                                   double y) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  // The handle lives in a group of its own, released afterwards like call_function_on's.
  std::string group = "dererir-ude-occlusion-" + std::to_string(next_group_++);
  auto resolved = client->send_session("DOM.resolveNode", Json{{"backendNodeId", backend_node_id}, {"objectGroup", group}},
                                       sid, std::nullopt);
  if (!resolved) return BrowserError::from_cdp(resolved.error());
  const Json* object = member(resolved->result, "object");
  // Without an object id there is nothing to call the function on.
  if (!object || !object->is_object() || !object->contains("objectId") || !(*object)["objectId"].is_string())
    return false;
  auto called = client->send_session("Runtime.callFunctionOn",
                                     Json{{"functionDeclaration", kOcclusionFunction},
                                          {"objectId", (*object)["objectId"]},
                                          {"arguments", Json::array({Json{{"value", x}}, Json{{"value", y}}})},
                                          {"returnByValue", true}},
                                     sid, std::nullopt);
  (void)client->send_session("Runtime.releaseObjectGroup", Json{{"objectGroup", group}}, sid, std::nullopt);
  // Looked at only after the group is released, so a failed call does not leave the handle alive
  // in the page.
  if (!called) return BrowserError::from_cdp(called.error());
  const Json* result = member(called->result, "result");
  return result && result->is_object() && result->contains("value") && (*result)["value"].is_boolean() &&
         (*result)["value"].get<bool>();
}

// Sends move, press and release in that order, with pauses between them. The move comes first so
// that the page sees the pointer arrive and can run its hover handling before the press.
core::Result<void> BrowserSession::mouse_click_at(const Client& client, const std::string& sid, double x, double y) {
  if (auto r = client->send_session("Input.dispatchMouseEvent", Json{{"type", "mouseMoved"}, {"x", x}, {"y", y}}, sid,
                                    std::nullopt);
      !r)
    return BrowserError::from_cdp(r.error());
  pause(50);
  // Press and release must name the same point, button and click count for the browser to make a
  // click of them.
  Json press{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  if (auto r = client->send_session("Input.dispatchMouseEvent", press, sid, 3.0); !r)
    return BrowserError::from_cdp(r.error());
  pause(80);
  Json release{{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}};
  // The one step whose failure can be accepted; move and press errors are returned as they are.
  if (auto r = client->send_session("Input.dispatchMouseEvent", release, sid, 5.0); !r && !release_counts_as_done(r.error()))
    return BrowserError::from_cdp(r.error());
  return {};
}

core::Result<void> BrowserSession::cdp_mouse_click(const std::string& sid, double x, double y) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  return mouse_click_at(client, sid, x, y);
}

// Chooses between a real mouse click and a script click. The element is scrolled into view,
// measured and tested for cover; the mouse is used when the point is free, the script when it is
// covered or there is no box. `node` must not be null. The result holds the clicked point, a
// message, or a validation_error.
core::Result<Json> BrowserSession::click_element(const NodeRef& node) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  // The node may belong to another target than the current page, such as a frame with its own
  // target, so the session is chosen by the node.
  auto sid_r = get_or_create_cdp_session(node->target_id);
  if (!sid_r) return std::move(sid_r).error();
  const std::string sid = *sid_r;
  const int32_t id = node->backend_node_id;
  const std::string tag = node->tag_name();
  const auto attrs = node->attributes;
  auto attr = [&](const char* name) -> std::optional<std::string> {
    auto it = attrs.find(name);
    return it == attrs.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Refusals are successful results with a validation_error member, not errors, so a caller has to
  // look for that key.
  if (tag == "select")
    return Json{{"validation_error", "Cannot click on <select> elements. Use dropdown_options and select_dropdown instead."}};
  if (tag == "input" && attr("type") == "file") return Json{{"validation_error", "Cannot click on file input elements."}};
  // A print dialog lies outside the page and cannot be worked from here, so the page is saved as a
  // PDF and the button is not clicked. Any onclick text containing "print" matches, for example
  // "window.print()".
  if (auto onclick = attr("onclick"); onclick && onclick->find("print") != std::string::npos) {
    (void)save_as_pdf_impl("click-print.pdf");
    return Json{{"message", "Handled print button click"}};
  }
  // An empty optional means the state could not be read, which is kept apart from "not checked".
  auto read_checked = [&]() -> std::optional<bool> {
    auto r = call_function_on(sid, id, kCheckedFunction, true);
    if (!r || !r->is_object() || !r->contains("result")) return std::nullopt;
    const Json& res = (*r)["result"];
    if (!res.is_object() || !res.contains("value") || !res["value"].is_boolean()) return std::nullopt;
    return res["value"].get<bool>();
  };
  // Stays empty for elements other than radio buttons and checkboxes, which turns off the second
  // look after the click.
  std::optional<bool> checked_before;
  if (tag == "input" && (attr("type") == "radio" || attr("type") == "checkbox")) checked_before = read_checked();
  auto viewport = get_viewport_size(sid);
  // The same size get_viewport_size assumes when the browser reports none, so a failed query still
  // gives bounds to clamp to.
  auto [vw, vh] = viewport ? *viewport : std::pair<int32_t, int32_t>{1280, 720};
  (void)client->send_session("DOM.scrollIntoViewIfNeeded", Json{{"backendNodeId", id}}, sid, std::nullopt);
  pause(50);
  // Measured only after scrolling, because the coordinates are relative to the viewport and a
  // scroll moves them.
  auto rect = get_element_coordinates(sid, id);
  if (!rect) return std::move(rect).error();
  // Without a box there is no point to aim at; the click goes through the DOM and 0, 0 is reported
  // in place of a position.
  if (!*rect) {
    if (auto r = js_click(sid, id); !r) return std::move(r).error();
    return Json{{"click_x", 0}, {"click_y", 0}};
  }
  auto [cx, cy] = click_point(**rect, vw, vh);
  auto covered = check_occlusion(sid, id, cx, cy);
  if (!covered) return std::move(covered).error();
  // A mouse click here would hit whatever lies on top, so the element is clicked by script
  // instead.
  if (*covered) {
    if (auto r = js_click(sid, id); !r) return std::move(r).error();
  } else if (auto r = cdp_mouse_click(sid, cx, cy); !r) {
    return std::move(r).error();
  }
  if (checked_before) {
    // An unchanged state suggests that the first click missed: a box unchecked before and still
    // unchecked is clicked once more by script. If the state cannot be read there is no second
    // click, since it could undo the first. A radio button that was already selected gets the
    // second click too and stays selected.
    if (auto after = read_checked(); after && *after == *checked_before)
      if (auto r = js_click(sid, id); !r) return std::move(r).error();
  }
  (void)get_or_create_cdp_session(std::nullopt);
  // The click may have changed the page, so what was captured before no longer describes it.
  invalidate_dom_cache();
  return Json{{"click_x", cx}, {"click_y", cy}};
}

// Clicks the point as given in the current session's page: no clamping, no scrolling and no test
// for cover, unlike click_element.
core::Result<void> BrowserSession::click_coordinate(int32_t x, int32_t y) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  if (auto r = mouse_click_at(client, *sid, double(x), double(y)); !r) return r;
  invalidate_dom_cache();
  return {};
}

// A tap made of a touch start and a touch end, for pages that listen to touch rather than mouse
// events. The pause between them gives the contact a duration.
core::Result<void> BrowserSession::touch_click_coordinate(int32_t x, int32_t y) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  Json start{{"type", "touchStart"}, {"touchPoints", Json::array({Json{{"x", x}, {"y", y}, {"id", 1}}})}};
  if (auto r = client->send_session("Input.dispatchTouchEvent", start, *sid, 5.0); !r)
    return BrowserError::from_cdp(r.error());
  pause(120);
  // The end event carries an empty list, as the protocol allows no touch points in it.
  if (auto r = client->send_session("Input.dispatchTouchEvent", Json{{"type", "touchEnd"}, {"touchPoints", Json::array()}},
                                    *sid, 5.0);
      !r)
    return BrowserError::from_cdp(r.error());
  invalidate_dom_cache();
  return {};
}

// Hands the paths to the input directly, so no file chooser opens; this is the way to fill the
// file inputs that click_element refuses. The browser reads the files, so the paths must be valid
// where it runs.
core::Result<void> BrowserSession::upload_file(const NodeRef& node, const std::vector<std::string>& paths) {
  auto client = cdp();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(node->target_id);
  if (!sid) return std::move(sid).error();
  if (auto r = client->send_session("DOM.setFileInputFiles",
                                    Json{{"files", paths}, {"backendNodeId", node->backend_node_id}}, *sid, 30.0);
      !r)
    return BrowserError::from_cdp(r.error());
  invalidate_dom_cache();
  return {};
}

// Sends down, an optional char event and up for one key. `text` is for keys that also enter
// something; the char event's key is fixed to "\r", which suits the Enter that type_chars sends.
core::Result<void> BrowserSession::dispatch_key(const std::string& sid, const std::string& key, const std::string& code,
                                                int32_t vk, int32_t modifiers, std::optional<std::string> text) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  KeyInfo k{key, code, vk, modifiers};
  if (auto r = client->send_session("Input.dispatchKeyEvent", key_event("keyDown", k), sid, std::nullopt); !r)
    return BrowserError::from_cdp(r.error());
  if (text)
    if (auto r = client->send_session("Input.dispatchKeyEvent", Json{{"type", "char"}, {"text", *text}, {"key", "\r"}},
                                      sid, std::nullopt);
        !r)
      return BrowserError::from_cdp(r.error());
  if (auto r = client->send_session("Input.dispatchKeyEvent", key_event("keyUp", k), sid, std::nullopt); !r)
    return BrowserError::from_cdp(r.error());
  return {};
}

// Splits the text at white space and presses the resulting keys one after another, so "Control+a
// Delete" is two presses. Each key is released before the next goes down. The first failing event
// ends the call, with the earlier keys already sent.
core::Result<void> BrowserSession::send_keys(const std::string& keys) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  std::vector<std::string> tokens;
  std::string cur;
  for (size_t i = 0; i < keys.size();) {
    size_t start = i;
    // Reads whole code points, so white space outside ASCII separates as well and other characters
    // are copied with all their bytes.
    char32_t c = core::text::next_code_point(keys, i);
    if (core::text::is_white_space(c)) {
      if (!cur.empty()) tokens.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(keys, start, i - start);
    }
  }
  // The last token has no white space after it to push it.
  if (!cur.empty()) tokens.push_back(std::move(cur));
  for (const auto& token : tokens) {
    KeyInfo k = special_key_info(token);
    // The whole token is tried as a key name first; if it is unknown, the part after the last "+"
    // is. "Control+Enter" is looked up as "Enter" when no key has the full name.
    if (k.key.empty() && token.find('+') != std::string::npos) k = special_key_info(token.substr(token.rfind('+') + 1));
    // A token that names no known key sends nothing, and the remaining tokens are still handled.
    if (k.key.empty()) continue;
    // The modifiers are added as bits to those the key already has: "ctrl+shift+Tab" gives 2 | 8 =
    // 10. They travel as flags on the key's own events; no separate events are sent for the
    // modifier keys.
    if (token.find('+') != std::string::npos) {
      size_t from = 0;
      for (;;) {
        size_t plus = token.find('+', from);
        std::string part = core::text::to_lower(token.substr(from, plus == std::string::npos ? plus : plus - from));
        if (part == "alt") k.modifiers |= 1;
        else if (part == "ctrl" || part == "control") k.modifiers |= 2;
        else if (part == "meta") k.modifiers |= 4;
        else if (part == "shift") k.modifiers |= 8;
        // Tested after the part is handled, so the piece behind the last "+" is examined too.
        if (plus == std::string::npos) break;
        from = plus + 1;
      }
    }
    // Unlike in type_chars, no char event follows.
    if (auto r = client->send_session("Input.dispatchKeyEvent", key_event("keyDown", k), *sid, std::nullopt); !r)
      return BrowserError::from_cdp(r.error());
    if (auto r = client->send_session("Input.dispatchKeyEvent", key_event("keyUp", k), *sid, std::nullopt); !r)
      return BrowserError::from_cdp(r.error());
  }
  invalidate_dom_cache();
  return {};
}

// Types one code point at a time as keyDown, char and keyUp. The two delays set the pace:
// input_text uses 5 and 1 ms, type_to_page 10 and 0. On a failed event the call stops, and what
// was typed so far stays in the page.
core::Result<void> BrowserSession::type_chars(const Client& client, const std::string& sid, const std::string& text,
                                              int down_to_char_ms, int char_to_up_ms) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = core::text::next_code_point(text, i);
    // A line break is sent as the Enter key with "\r" as its text, so a page may react to it as to
    // a real Enter, for instance by submitting a form.
    if (c == '\n') {
      if (auto r = dispatch_key(sid, "Enter", "Enter", 13, 0, std::string("\r")); !r) return r;
      continue;
    }
    KeyInfo k = key_info_for_char(c);
    if (auto r = client->send_session("Input.dispatchKeyEvent", key_event("keyDown", k), sid, std::nullopt); !r)
      return BrowserError::from_cdp(r.error());
    pause(down_to_char_ms);
    // This event enters the character. The keyDown before it carries no text, so the character
    // does not appear twice.
    if (auto r = client->send_session("Input.dispatchKeyEvent", Json{{"type", "char"}, {"text", k.key}, {"key", k.key}},
                                      sid, std::nullopt);
        !r)
      return BrowserError::from_cdp(r.error());
    if (char_to_up_ms > 0) pause(char_to_up_ms);
    if (auto r = client->send_session("Input.dispatchKeyEvent", key_event("keyUp", k), sid, std::nullopt); !r)
      return BrowserError::from_cdp(r.error());
  }
  return {};
}

// Empties the field by script, and only if that call fails falls back to selecting the content
// with the mouse and deleting it.
core::Result<void> BrowserSession::clear_text_field(const std::string& sid, int32_t backend_node_id) {
  if (call_function_on(sid, backend_node_id, kClearFunction, false)) return {};
  auto rect = get_element_coordinates(sid, backend_node_id);
  if (!rect) return std::move(rect).error();
  // With no box there is nowhere to click, and the call ends without an error.
  if (!*rect) return {};
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  double x = (*rect)->x + (*rect)->width * 0.5, y = (*rect)->y + (*rect)->height * 0.5;
  // A click count of 3 makes a triple click, which selects the whole content of a single-line
  // field for the Delete that follows.
  const Json events[] = {
      Json{{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 3}},
      Json{{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 3}},
  };
  for (const auto& e : events)
    if (auto r = client->send_session("Input.dispatchMouseEvent", e, sid, std::nullopt); !r)
      return BrowserError::from_cdp(r.error());
  for (const char* type : {"keyDown", "keyUp"})
    if (auto r = client->send_session("Input.dispatchKeyEvent",
                                      Json{{"type", type}, {"key", "Delete"}, {"code", "Delete"}, {"windowsVirtualKeyCode", 46}},
                                      sid, std::nullopt);
        !r)
      return BrowserError::from_cdp(r.error());
  return {};
}

// Tells the page's own code about the typed text, for frameworks that listen to input, change or
// blur. It is an extra step: errors are caught in the script and the result of the call is
// ignored. For nodes that show signs of React the value is set again through the prototype's
// setter, followed by one more input event.
void BrowserSession::trigger_framework_events(const std::string& sid, int32_t backend_node_id, const std::string& text) {
  std::string fn = "function() { try { const data = " + json_literal(text) +
                   "; this.dispatchEvent(new InputEvent('input', {data: data, inputType: 'insertText', bubbles: true}));"
                   " this.dispatchEvent(new Event('change', {bubbles: true}));"
                   " this.dispatchEvent(new Event('blur', {bubbles: true}));"
                   " if (this._reactFiber || Object.keys(this).some(k => k.startsWith('__reactInternalInstance$'))) {"
                   " Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(this, data);"
                   " this.dispatchEvent(new Event('input', {bubbles: true})); } } catch (e) {} }";
  (void)call_function_on(sid, backend_node_id, fn, false);
}

// Types into whatever has the focus, as no element is known. The empty optional tells the caller
// that there is no value to compare.
core::Result<std::optional<Json>> BrowserSession::type_to_page(const std::string& sid, const std::string& text) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  if (auto r = type_chars(client, sid, text, 10, 0); !r) return std::move(r).error();
  invalidate_dom_cache();
  return std::optional<Json>();
}

// Takes one of three ways: typing to the page when there is no node id, setting the value by
// script for date-like controls, or typing key by key. Only the last reads the value back and
// returns an object; the other two return an empty optional.
core::Result<std::optional<Json>> BrowserSession::input_text(const NodeRef& node, const std::string& text, bool clear) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid_r = get_or_create_cdp_session(node->target_id);
  if (!sid_r) return std::move(sid_r).error();
  const std::string sid = *sid_r;
  const int32_t id = node->backend_node_id;
  auto type_it = node->attributes.find("type");
  const std::string type = type_it == node->attributes.end() ? "" : type_it->second;
  // Must come before the DOM calls below, which need a real node id.
  if (id == 0) return type_to_page(sid, text);
  (void)client->send_session("DOM.scrollIntoViewIfNeeded", Json{{"backendNodeId", id}}, sid, std::nullopt);
  (void)client->send_session("DOM.focus", Json{{"backendNodeId", id}}, sid, std::nullopt);
  // Keystrokes in such controls go to a picker or to separate parts, so the value is set as a
  // whole. The text must already have the control's own format, for example 2024-05-01 for a date;
  // the browser turns an invalid date into an empty value.
  if (is_script_set_kind(type, node->attributes)) {
    // The value is set before the events are sent, so handlers that read it already find the new
    // one.
    std::string fn = "function() { const v = " + json_literal(text) +
                     "; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(this, v);"
                     " this.dispatchEvent(new FocusEvent('focus', {bubbles:true}));"
                     " this.dispatchEvent(new Event('input', {bubbles:true, cancelable:true}));"
                     " this.dispatchEvent(new Event('change', {bubbles:true, cancelable:true}));"
                     " this.dispatchEvent(new FocusEvent('blur', {bubbles:true})); return this.value; }";
    (void)call_function_on(sid, id, fn, true);
    invalidate_dom_cache();
    return std::optional<Json>();
  }
  // Without `clear` the typed text is added to what the field already holds.
  if (clear)
    if (auto r = clear_text_field(sid, id); !r) return std::move(r).error();
  if (auto r = type_chars(client, sid, text, 5, 1); !r) return std::move(r).error();
  trigger_framework_events(sid, id, text);
  std::optional<std::string> actual;
  // The page may have reformatted or shortened the text, so the value is read last, after the
  // extra events have run their handlers.
  if (auto r = call_function_on(sid, id, kReadBackFunction, true);
      r && r->is_object() && r->contains("result") && (*r)["result"].is_object() &&
      (*r)["result"].contains("value") && (*r)["result"]["value"].is_string())
    actual = (*r)["result"]["value"].get<std::string>();
  invalidate_dom_cache();
  // An empty object means typed but not readable, which differs from the empty optional of the
  // other two ways.
  return std::optional<Json>(actual ? Json{{"actual_value", *actual}} : Json::object());
}

namespace {

// Owns the response; the pointers from `at` lead into it and must not outlive it.
struct Metrics {
  std::optional<Json> result;
  const Json* at(const char* pointer) const {
    if (!result) return nullptr;
    auto ptr = Json::json_pointer(pointer);
    // Presence is tested first, because reading a missing path of a constant JSON value is an
    // error.
    return result->contains(ptr) ? &(*result)[ptr] : nullptr;
  }
  // The first member present among the views, in order.
  std::optional<double> first(std::initializer_list<const char*> views, const char* key) const {
    // A view that is present but lacks a numeric `key` is passed over too, so each value finds its
    // own source.
    for (const char* v : views)
      if (auto n = number_at(at(v), key)) return n;
    return std::nullopt;
  }
};

// The shared query behind get_viewport_size and get_page_info, which pick different parts of the
// answer.
core::Result<Metrics> layout_metrics(const Client& client, const std::string& sid) {
  auto r = client->send_session("Page.getLayoutMetrics", Json::object(), sid, 10.0);
  if (!r) return BrowserError::from_cdp(r.error());
  return Metrics{r->result};
}

}  // namespace

core::Result<std::pair<int32_t, int32_t>> BrowserSession::get_viewport_size(const std::string& sid) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto m = layout_metrics(client, sid);
  if (!m) return std::move(m).error();
  // The CSS view is preferred, as the plain one may be in device pixels; it serves browsers that
  // do not report the CSS one. 1280x720 is used when neither has the number.
  double w = m->first({"/cssLayoutViewport", "/layoutViewport"}, "clientWidth").value_or(1280);
  double h = m->first({"/cssLayoutViewport", "/layoutViewport"}, "clientHeight").value_or(720);
  return std::make_pair(to_i32(w), to_i32(h));
}

// Turns the layout metrics into sizes and scroll offsets in CSS pixels, then derives how much of
// the page lies outside the viewport on each side.
core::Result<views::PageInfo> BrowserSession::get_page_info() {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  auto m = layout_metrics(client, *sid);
  if (!m) return std::move(m).error();
  views::PageInfo p;
  double css_width = m->first({"/cssVisualViewport", "/cssLayoutViewport"}, "clientWidth").value_or(1280);
  double device_width = m->first({"/visualViewport"}, "clientWidth").value_or(css_width);
  // With 2560 device pixels over 1280 CSS pixels the ratio is 2. A CSS width of 0 gives 1 instead
  // of a division by zero.
  p.device_pixel_ratio = css_width > 0 ? device_width / css_width : 1.0;
  p.viewport_width = to_i32(m->first({"/cssLayoutViewport", "/layoutViewport"}, "clientWidth").value_or(1280));
  p.viewport_height = to_i32(m->first({"/cssLayoutViewport", "/layoutViewport"}, "clientHeight").value_or(720));
  // The fallback is multiplied by the ratio because the result is divided by it below: a page
  // without a content size comes out as large as its viewport.
  double content_w = number_at(m->at("/contentSize"), "width").value_or(p.viewport_width * p.device_pixel_ratio);
  double content_h = number_at(m->at("/contentSize"), "height").value_or(p.viewport_height * p.device_pixel_ratio);
  // At a ratio of 2, a content width of 2560 gives a page width of 1280.
  p.page_width = to_i32(content_w / p.device_pixel_ratio);
  p.page_height = to_i32(content_h / p.device_pixel_ratio);
  p.scroll_x = to_i32(m->first({"/cssVisualViewport", "/cssLayoutViewport"}, "pageX").value_or(0));
  p.scroll_y = to_i32(m->first({"/cssVisualViewport", "/cssLayoutViewport"}, "pageY").value_or(0));
  // What lies above and to the left is just what has been scrolled past.
  p.hidden_above = p.scroll_y;
  p.hidden_left = p.scroll_x;
  // In 64 bits, so saturated members cannot overflow before the floor at 0.
  p.hidden_below = int32_t(std::clamp<int64_t>(int64_t(p.page_height) - p.viewport_height - p.scroll_y, 0, INT32_MAX));
  // A page 2000 wide in a viewport of 1280, scrolled by 100, hides 620 to the right; a page
  // narrower than the viewport hides 0.
  p.hidden_right = int32_t(std::clamp<int64_t>(int64_t(p.page_width) - p.viewport_width - p.scroll_x, 0, INT32_MAX));
  return p;
}

// Best effort: without a connection or session it does nothing, and a failed script is ignored, so
// a screenshot does not fail because of it.
void BrowserSession::remove_highlights() {
  auto client = cdp_client();
  if (!client) return;
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return;
  (void)client->send_session("Runtime.evaluate",
                             Json{{"expression", kRemoveHighlights}, {"returnByValue", false}, {"awaitPromise", false}},
                             *sid, std::nullopt);
}

core::Result<std::string> BrowserSession::take_screenshot(bool beyond_viewport) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  // Done before the capture so that the markings do not show in the picture; they are not put
  // back.
  remove_highlights();
  auto r = client->capture_screenshot(*sid, "png", std::nullopt, beyond_viewport);
  if (!r) return BrowserError::from_cdp(r.error());
  return *r;
}

// "Page" stands in when the page could not be asked; an answer that holds no text gives an empty
// title.
std::string BrowserSession::get_current_page_title() {
  auto client = cdp_client();
  if (!client) return "Page";
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return "Page";
  auto r = client->evaluate(*sid, "document.title", true, false);
  if (!r) return "Page";
  if (r->is_object() && r->contains("result") && (*r)["result"].is_object() && (*r)["result"].contains("value") &&
      (*r)["result"]["value"].is_string())
    return (*r)["result"]["value"].get<std::string>();
  return "";
}

// Captures the page's DOM, screenshot, measurements and tabs, stores them in the session's caches
// and returns the summary. A failed screenshot or measurement leaves its member empty; a failed
// DOM capture is an error only if the connection is closed.
core::Result<views::BrowserStateSummary> BrowserSession::get_browser_state_summary(bool include_screenshot) {
  auto client = cdp_client();
  if (!client) return BrowserError::not_connected();
  auto sid = get_or_create_cdp_session(std::nullopt);
  if (!sid) return std::move(sid).error();
  // The service borrows this session for the length of the call only.
  std::shared_ptr<dom::session_port::BrowserSessionPort> self(std::shared_ptr<void>(), this);
  auto service = dom::service::DomService::for_session(self, 1000);

  // The screenshot and the page information run on pool threads while this thread captures
  // the page; every job is waited for before the call returns.
  auto shot_p = std::make_shared<std::promise<std::optional<std::string>>>();
  // The promise is shared with the job, so it is still alive if this thread wakes and moves on
  // while the job is finishing its set_value.
  auto shot_f = shot_p->get_future();
  if (include_screenshot) {
    core::blocking::spawn([this, shot_p] {
      auto r = take_screenshot(false);
      shot_p->set_value(r ? std::optional<std::string>(core::base64_encode(*r)) : std::nullopt);
    });
  } else {
    // Fulfilled at once, so the wait below is the same with and without a screenshot.
    shot_p->set_value(std::nullopt);
  }
  auto info_p = std::make_shared<std::promise<std::optional<views::PageInfo>>>();
  auto info_f = info_p->get_future();
  core::blocking::spawn([this, info_p] {
    auto r = get_page_info();
    info_p->set_value(r ? std::optional<views::PageInfo>(*r) : std::nullopt);
  });
  auto tabs_p = std::make_shared<std::promise<std::vector<views::TabInfo>>>();
  auto tabs_f = tabs_p->get_future();
  core::blocking::spawn([this, tabs_p] { tabs_p->set_value(list_tabs()); });

  auto captured = service.get_serialized_dom_tree(nullptr);
  views::BrowserStateSummary s;
  // The three waits come before the capture's outcome is examined: the jobs use `this`, and an
  // early return on failure would leave them running.
  s.screenshot = shot_f.get();
  s.page_info = info_f.get();
  s.tabs = tabs_f.get();
  std::shared_ptr<const dom::views::EnhancedDomTreeNode> tree;
  // If the capture failed on a live connection, the DOM state and the tree stay empty, and the
  // caches below are replaced with that.
  if (captured) {
    s.dom_state = std::move(captured->serialized_state);
    tree = std::move(captured->enhanced_root);
  } else if (client->is_closed()) {
    // With the connection gone an empty page would be a false answer; the caches keep
    // what they held.
    return std::move(captured).error();
  }
  // The caches' previous contents are swapped out under their locks and let go on a pool
  // job: dropping the last hold on a large page's tree takes tens of milliseconds, which
  // neither the readers of the caches nor this call's caller need to wait for.
  struct Previous {
    std::optional<SelectorMap> selector_map;
    std::shared_ptr<const dom::views::EnhancedDomTreeNode> tree;
    std::optional<views::BrowserStateSummary> summary;
  };
  auto previous = std::make_shared<Previous>();
  {
    // The copy is made before the lock is taken, so readers wait only for the exchange. Each cache
    // has its own lock and no two are held together here.
    std::optional<SelectorMap> fresh(s.dom_state.selector_map);
    std::lock_guard g(selector_mu_);
    previous->selector_map = std::exchange(selector_map_, std::move(fresh));
  }
  {
    std::lock_guard g(tree_mu_);
    previous->tree = std::exchange(dom_tree_, std::move(tree));
  }
  s.url = current_url_sync().value_or("");
  s.title = get_current_page_title();
  s.is_pdf = is_pdf_url(s.url);
  // Copied to the top level of the summary; without page information both keep their initial
  // values.
  if (s.page_info) s.hidden_above = s.page_info->hidden_above, s.hidden_below = s.page_info->hidden_below;
  {
    // Copied once all members are set, so cached_summary never hands out a half-filled summary.
    std::optional<views::BrowserStateSummary> fresh(s);
    std::lock_guard g(summary_mu_);
    previous->summary = std::exchange(summary_, std::move(fresh));
  }
  // The job receives the only hold on the old contents, so their destruction happens there and not
  // when this function returns.
  core::blocking::spawn([previous = std::move(previous)]() mutable { previous.reset(); });
  return s;
}

// Returns a copy made under the lock, which a later capture cannot change; empty until the first
// summary has been stored.
std::optional<views::BrowserStateSummary> BrowserSession::cached_summary() const {
  std::lock_guard g(summary_mu_);
  return summary_;
}

}  // namespace dererir_ude::browser::session
