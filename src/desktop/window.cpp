/*
 * Builds the WebKit context and webviews that show the program's interface, carries page commands
 * to native code and events back, and opens app-tab windows behind thread-neutral handles.
 * make_web_context comes first: it registers the scheme whose requests on_scheme_request answers
 * from built-in assets, and make_webview then ties a view to that context, the bridge script and
 * the signal handlers. A page call runs through on_script_message to dispatch_command and returns
 * through answer, while emit_app_event goes the other way, over the list of live views. Work that
 * may start on another thread is posted to the event loop before it touches a widget.
 */
#include "desktop/window.hpp"

#include <atomic>
#include <filesystem>
#include <vector>

#include "api/http/security.hpp"
#include "desktop/assets.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/main_thread.hpp"

namespace desktop {

// Addresses and the scheme registration below use api::kDesktopScheme alone, so a change to
// kDeepLinkScheme without it has to stop the build.
static_assert(api::kDesktopScheme == std::string_view(kDeepLinkScheme),
              "the interface is served under the scheme the API accepts as the desktop's origin");

namespace {

// Gives the page `window.tolvane.invoke(command, args)`, a promise of the answer, and
// `window.tolvane.listen(event, handler)`, which calls handler({event, payload}) for every
// application event of that name and returns the function that stops listening.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.tolvane && window.tolvane.invoke) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvane;
  if (!handler) return;
  var listeners = Object.create(null);
  window.tolvane = Object.freeze({
    invoke: function (command, args) {
      return handler.postMessage({ cmd: String(command), args: args === undefined ? {} : args });
    },
    listen: function (event, fn) {
      var name = String(event);
      (listeners[name] = listeners[name] || []).push(fn);
      return function () {
        var list = listeners[name] || [];
        var at = list.indexOf(fn);
        if (at >= 0) list.splice(at, 1);
      };
    }
  });
  Object.defineProperty(window, '__tolvaneEmit', {
    value: function (event, payload) {
      (listeners[event] || []).slice().forEach(function (fn) {
        try { fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
      });
    }
  });
})();)JS";

// The webviews made by make_webview that are still alive (touched on the event loop only).
std::vector<WebKitWebView*>& interface_views() {
  // Created on first use and never destroyed, so a view whose "destroy" signal fires during
  // program exit still finds a valid list.
  static auto* views = new std::vector<WebKitWebView*>();
  return *views;
}

// Takes the view off the list before its memory goes, or emit_app_event would call into a dead
// object. GTK may emit "destroy" more than once; a pointer that is already gone is then simply not
// found.
void forget_view(GtkWidget* widget, gpointer) {
  auto& views = interface_views();
  std::erase(views, WEBKIT_WEB_VIEW(widget));
}

void on_scheme_request(WebKitURISchemeRequest* req, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(req);
  AssetAnswer a = resolve_asset(path ? path : "/", builtin_assets());
  // g_bytes_new copies the body, so WebKit can go on reading the stream after `a` has ended with
  // this function.
  GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
  webkit_uri_scheme_response_set_content_type(resp, a.mime.c_str());
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), nullptr);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  // The request, the response and the stream each hold their own reference to what they need, so
  // the local ones are dropped here; without this each request would leak its body.
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// One per webview, attached to the view and deleted with it. `services` is borrowed and must
// outlive the views that use it.
struct ViewCtx {
  const CommandServices* services;
  bool grant_permissions;
};

// Answers one call on the event loop, whichever thread produced the result.
void answer(WebKitScriptMessageReply* reply, JSCContext* js, core::Result<Json> result) {
  // The closure takes over the references to `reply` and `js` that on_script_message added and
  // releases them at its end. answer must therefore run just once per call: a second run would
  // release them twice.
  post_to_main([reply, js, result = std::move(result)] {
    if (result) {
      std::string text = core::json::dump_compact(*result);
      JSCValue* v = jsc_value_new_from_json(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      // An error rejects the promise that invoke returned to the page, with this message as its
      // text.
      webkit_script_message_reply_return_error_message(reply, result.error().message.c_str());
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  });
}

// Turns the {cmd, args} object posted by the bridge script into a dispatch_command call. A call
// without `args` passes an empty object on. Returning TRUE tells WebKit that the reply is handled
// here, whether it was given already or comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  auto* ctx = static_cast<ViewCtx*>(g_object_get_data(G_OBJECT(view), "tolvane-view-ctx"));
  // Tested on each call, not once at creation, because a view can navigate to a foreign page after
  // it was built.
  if (!ctx || !shows_own_interface(view)) {
    webkit_script_message_reply_return_error_message(reply, "commands are only available to the TolVane interface");
    return TRUE;
  }
  char* json = jsc_value_to_json(value, 0);
  // A value with no JSON form, such as undefined, gives a null pointer; it is parsed as "null",
  // which is no object and so ends in the "invalid command call" answer.
  auto parsed = core::json::parse(json ? json : "null");
  g_free(json);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !parsed->at("cmd").is_string()) {
    webkit_script_message_reply_return_error_message(reply, "invalid command call");
    return TRUE;
  }
  std::string cmd = parsed->at("cmd").get<std::string>();
  Json args = parsed->contains("args") ? parsed->at("args") : Json::object();
  JSCContext* js = jsc_value_get_context(value);
  // The command may answer after this handler has returned, so both objects need references of
  // their own until answer lets them go.
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  // Shared by the copies of `send`, on whatever thread they run. exchange returns the old value:
  // the first caller sees false and answers, later ones see true and do nothing.
  auto replied = std::make_shared<std::atomic<bool>>(false);
  Reply send = [reply, js, replied](core::Result<Json> r) {
    if (replied->exchange(true)) return;
    answer(reply, js, std::move(r));
  };
  if (!dispatch_command(cmd, args, send, *ctx->services)) send(core::fail("command " + cmd + " not found"));
  return TRUE;
}

// Hands the view's own flag and its present address to permission_granted; a view that has loaded
// nothing counts as having an empty address. TRUE keeps WebKit's default handling from running as
// well.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
  auto* ctx = static_cast<ViewCtx*>(data);
  // Camera, microphone, notifications and location go to the program's own interface only.
  const char* uri = webkit_web_view_get_uri(view);
  if (permission_granted(ctx->grant_permissions, uri ? uri : "")) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace

bool shows_own_interface(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_own_interface_uri(uri);
}

// The caller owns the returned context. With `data_dir` "/d", site data goes to "/d/webview" and
// the cache to "/d/webview/cache". The scheme is registered before the context is returned, so no
// view can ask for an interface page too early.
WebKitWebContext* make_web_context(const std::string& data_dir, bool automation) {
  std::string base = (std::filesystem::path(data_dir) / "webview").string();
  std::string cache = (std::filesystem::path(data_dir) / "webview" / "cache").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(api::kDesktopScheme);
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  webkit_web_context_set_automation_allowed(ctx, automation);
  return ctx;
}

// Nothing is loaded here. The view comes back with a floating reference, which the container it is
// added to takes over; the caller then loads an address.
WebKitWebView* make_webview(WebKitWebContext* ctx, const CommandServices* services, bool grant_permissions,
                            bool automation) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string allow(api::kDesktopScheme);
  allow += "://*/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  // Injection at document start makes window.tolvane exist before the page's own scripts run. The
  // allow list, ended by a null pointer, limits the script to interface addresses, and frames
  // inside the page do not get it.
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The name must match messageHandlers.tolvane in kBridgeScript and the "::tolvane" detail of the
  // signal connected below, or calls from the page never arrive.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tolvane", nullptr);
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                            "website-policies", policies, "is-controlled-by-automation", automation,
                                            nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  auto* vctx = new ViewCtx{services, grant_permissions};
  g_object_set_data_full(G_OBJECT(view), "tolvane-view-ctx", vctx, [](gpointer p) { delete static_cast<ViewCtx*>(p); });
  g_signal_connect(webkit_web_view_get_user_content_manager(view), "script-message-with-reply-received::tolvane",
                   G_CALLBACK(on_script_message), view);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), vctx);
  interface_views().push_back(view);
  g_signal_connect(view, "destroy", G_CALLBACK(forget_view), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  return view;
}

// Both arguments are written as JSON, so quotes in them are escaped and cannot end the script's
// literals early: the event a"b becomes "a\"b". The leading test makes the script do nothing on a
// page where the bridge was not installed.
void emit_app_event(const std::string& event, const Json& payload) {
  std::string script = "window.__tolvaneEmit && window.__tolvaneEmit(" + core::json::dump_compact(Json(event)) + ", " +
                       core::json::dump_compact(payload) + ")";
  post_to_main([script = std::move(script)] {
    for (WebKitWebView* view : interface_views()) {
      if (!shows_own_interface(view)) continue;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void present_window(GtkWidget* window) {
  gtk_widget_show(window);
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

namespace {

// Shared by the tab's handle and its window's "destroy" handler, so a handle that outlives the
// window finds `alive` false instead of a dangling widget.
struct TabState {
  GtkWidget* window = nullptr;  // touched on the event loop only
  std::atomic<bool> alive{true};
};

// Each closure copies the shared state and never captures `this`, so the handle may be dropped
// while posted work still waits.
class GtkTabWindow : public app_windows::WindowHandle {
 public:
  explicit GtkTabWindow(std::shared_ptr<TabState> s) : s_(std::move(s)) {}

  std::optional<bool> is_visible() override {
    auto out = std::make_shared<std::optional<bool>>();
    auto s = s_;
    if (!run_on_main([s, out] {
          // A hidden window gives false; a destroyed one leaves the result empty, the same answer
          // as when the event loop did not run the closure.
          if (s->alive && s->window) *out = gtk_widget_get_visible(s->window) != FALSE;
        })) {
      return std::nullopt;
    }
    return *out;
  }
  void show() override {
    auto s = s_;
    post_to_main([s] {
      if (s->alive && s->window) present_window(s->window);
    });
  }
  void request_close() override {
    auto s = s_;
    post_to_main([s] {
      // Works like the user closing the window. The state changes only once on_tab_destroy runs.
      if (s->alive && s->window) gtk_window_close(GTK_WINDOW(s->window));
    });
  }

 private:
  std::shared_ptr<TabState> s_;
};

void on_tab_destroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<std::shared_ptr<TabState>*>(data);
  (*s)->alive = false;
  (*s)->window = nullptr;
}

}  // namespace

GtkTabWindows::GtkTabWindows(WebKitWebContext* ctx, const CommandServices* services, std::string icon_path)
    : ctx_(ctx), services_(services), icon_path_(std::move(icon_path)) {}

// The path must bring its own leading slash, as none is added: "/a?b=1" gives the scheme followed
// by "://localhost/a?b=1".
std::string GtkTabWindows::tab_address(const std::string& path_and_query) const {
  std::string address(api::kDesktopScheme);
  address += "://localhost";
  address += path_and_query;
  return address;
}

core::Result<std::shared_ptr<app_windows::WindowHandle>> GtkTabWindows::build_tab_window(const std::string& tab_id,
                                                                                        const std::string& address,
                                                                                        const std::string& title) {
  auto state = std::make_shared<TabState>();
  auto built = std::make_shared<std::atomic<bool>>(false);
  // Members are copied to locals because [=] would otherwise capture `this` and tie the closure to
  // the lifetime of this object.
  WebKitWebContext* ctx = ctx_;
  const CommandServices* services = services_;
  std::string icon = icon_path_;
  bool ran = run_on_main([=] {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    std::string role = "apptab-" + tab_id;
    gtk_window_set_role(GTK_WINDOW(win), role.c_str());
    gtk_widget_set_name(win, role.c_str());
    gtk_window_set_title(GTK_WINDOW(win), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), 940, 720);
    GdkGeometry geo{};
    geo.min_width = 480;
    geo.min_height = 360;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (!icon.empty()) gtk_window_set_icon_from_file(GTK_WINDOW(win), icon.c_str(), nullptr);
    // App tabs get neither the permission grant nor automation.
    WebKitWebView* view = make_webview(ctx, services, false, false);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, address.c_str());
    state->window = win;
    // The signal gets its own heap-allocated shared_ptr, which keeps the state alive for
    // on_tab_destroy even if the handle is gone; the notify function deletes that copy when the
    // handler is disconnected.
    g_signal_connect_data(win, "destroy", G_CALLBACK(on_tab_destroy), new std::shared_ptr<TabState>(state),
                          [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<TabState>*>(p); },
                          GConnectFlags(0));
    gtk_widget_show_all(win);
    *built = true;
  });
  if (!ran || !*built) return core::fail("the desktop event loop did not answer");
  return std::shared_ptr<app_windows::WindowHandle>(std::make_shared<GtkTabWindow>(state));
}

}  // namespace desktop
