/*
 * Hosts web views in GTK windows and lets other threads work them by label or id. Calls through
 * the AppHandle interface are carried to the GTK loop's thread, where the maps of windows and
 * views are read and changed, while waits for page loads stay off that thread. Destroy signals
 * take entries out of the maps again. The host is either installed on its own, with
 * attach_main_window adding the main window, or created by the embedded runtime on a thread that
 * runs its own loop until stop_embedded_ui_runtime ends it.
 */
#include "desktop/engine_host.hpp"

#include <pthread.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/main_thread.hpp"

namespace desktop {

using browser_agent::adapter::WebviewId;
using browser_agent::adapter::WebviewOp;
using browser_agent::adapter::WindowOp;

// Callers hold ids and labels, not widgets. Most operations preset their answer to a failure and
// overwrite it on the loop, so work that was not run shows up as an error. Signal handlers carry a
// plain pointer to the host, so it has to outlive the windows and views registered with it.
class GtkEngineHost final : public browser_agent::adapter::AppHandle {
 public:
  // The pointers own nothing: GTK owns the widgets, and the window's "destroy" handler erases the
  // entry.
  struct Win {
    GtkWidget* window = nullptr;
    GtkWidget* stage = nullptr;  // a GtkFixed
  };
  // Shared between the waiting thread and the signal handler through a shared_ptr, because the
  // wait can time out and return while the handler is still connected.
  struct StartLoad {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string uri;  // the page whose load counts; empty: any page

    // Waits for the load from the calling thread (never the loop's), at most `limit`.
    void wait(std::chrono::seconds limit) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, limit, [&] { return done; });
    }
  };

  // Marks `st` done when `view` finishes loading (its page, when st->uri is set); the
  // handler's id.
  static gulong notify_load_finished(GtkWidget* view, const std::shared_ptr<StartLoad>& st) {
    // The signal connection owns this heap copy. GLib runs the delete function below when the
    // handler is disconnected or the view goes away, so it must not be freed elsewhere.
    auto* hold = new std::shared_ptr<StartLoad>(st);
    return g_signal_connect_data(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* w, WebKitLoadEvent ev, gpointer data) {
          if (ev != WEBKIT_LOAD_FINISHED) return;
          auto& st = **static_cast<std::shared_ptr<StartLoad>*>(data);
          const char* uri = webkit_web_view_get_uri(w);
          // A finished load of some other page, such as one under way when the wait began, does
          // not end a wait for a given page.
          if (!st.uri.empty() && (!uri || st.uri != uri)) return;
          std::lock_guard g(st.mu);
          st.done = true;
          st.cv.notify_all();
        }),
        hold, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<StartLoad>*>(data); },
        GConnectFlags(0));
  }
  // Like Win, this does not own its widget; the view's "destroy" handler removes the entry, after
  // which references to it are dead.
  struct View {
    GtkWidget* widget = nullptr;
    std::string label;
    std::string window;
    bool autoresize = false;
    std::shared_ptr<const browser_agent::adapter::NavigationGate> gate;  // touched on the loop only
  };

  // The map is walked in id order and later matches overwrite earlier ones, so of several views
  // with one label the newest is returned.
  std::optional<WebviewId> webview(const std::string& label) override {
    std::optional<WebviewId> out;
    on_loop([&] {
      for (auto& [id, v] : views_) {
        if (v.label == label) out = id;
      }
    });
    return out;
  }

  // Also answers false when the loop did not run the query, so false does not prove that the
  // window is absent.
  bool has_window(const std::string& label) override {
    bool out = false;
    on_loop([&] { out = windows_.count(label) > 0; });
    return out;
  }

  core::Status build_window(const browser_agent::adapter::WindowSpec& spec) override {
    core::Status out = core::fail("the event loop did not answer");
    on_loop([&] {
      GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height));
      if (spec.min_size) {
        GdkGeometry geo{};
        geo.min_width = static_cast<int>(spec.min_size->first);
        geo.min_height = static_cast<int>(spec.min_size->second);
        gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geo, GDK_HINT_MIN_SIZE);
      }
      GtkWidget* stage = gtk_fixed_new();
      gtk_container_add(GTK_CONTAINER(win), stage);
      gtk_widget_show(stage);
      // Registered before it is shown, so the "destroy" and "size-allocate" handlers are in place
      // from the first layout.
      register_window(spec.label, win, stage);
      if (spec.visible) gtk_widget_show(win);
      out = {};
    });
    return out;
  }

  // Builds the view on the loop, then waits on the calling thread for its start page. Called on
  // the loop's own thread, the wait would hold up the very load it waits for. A load that takes
  // longer than 10 seconds is no failure: the id is returned all the same.
  core::Result<WebviewId> add_child_webview(const std::string& window, const browser_agent::adapter::WebviewSpec& spec,
                                            double x, double y, double width, double height) override {
    core::Result<WebviewId> out = core::fail("the event loop did not answer");
    // The start page's load must be over before anything navigates the new view, or that
    // load would replace the page asked for.
    auto started = std::make_shared<StartLoad>();
    on_loop([&] {
      auto w = windows_.find(window);
      if (w == windows_.end()) {
        out = core::fail("no window labelled " + window);
        return;
      }
      // With a data directory the site data and cache persist under it; without one they live in
      // memory and end with the view's context.
      WebKitWebsiteDataManager* data = nullptr;
      if (spec.data_dir) {
        std::string base = spec.data_dir->string();
        std::string cache = (*spec.data_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
      } else {
        data = webkit_website_data_manager_new_ephemeral();
      }
      WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
      // WebKit keeps cookies in memory unless given a file, even when the other site data is
      // stored on disk.
      if (spec.data_dir) {
        std::string cookies = (*spec.data_dir / "cookies.sqlite").string();
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      }
      WebKitUserContentManager* ucm = webkit_user_content_manager_new();
      // The scripts run at document start, ahead of the page's own scripts, and in the top frame
      // only, so embedded frames do not get them.
      for (const auto& src : spec.init_scripts) {
        WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
      }
      GtkWidget* view = GTK_WIDGET(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
      // The view holds its own references to these objects, so the ones taken at creation are
      // given back here.
      g_object_unref(ucm);
      g_object_unref(ctx);
      g_object_unref(data);
      WebviewId id = next_id_++;
      // The entry is stored before signals are connected and the load starts, because the handlers
      // find the view by its id. Its gate is still empty, so the start page is not judged.
      views_[id] = View{view, spec.label, window, false};
      g_object_set_data(G_OBJECT(view), "tolvane-webview-id", reinterpret_cast<gpointer>(static_cast<uintptr_t>(id)));
      // Whatever destroys the widget, a Close operation or the end of its window, the entry leaves
      // the map here, and later calls with the id answer "the webview is closed".
      g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                         auto id = static_cast<WebviewId>(
                             reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(widget), "tolvane-webview-id")));
                         static_cast<GtkEngineHost*>(self)->views_.erase(id);
                       }),
                       this);
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
      gtk_fixed_put(GTK_FIXED(w->second.stage), view, static_cast<int>(x), static_cast<int>(y));
      gtk_widget_set_size_request(view, static_cast<int>(std::max(width, 1.0)), static_cast<int>(std::max(height, 1.0)));
      gtk_widget_show(view);
      // Connected before the load is started, so that its end cannot be missed.
      notify_load_finished(view, started);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
      out = id;
    });
    if (out) started->wait(std::chrono::seconds(10));
    return out;
  }

  core::Status webview_op(WebviewId id, WebviewOp op) override {
    // Reset waits for a load and therefore must not run inside with_view, which would block the
    // loop that delivers the load. The Reset case in the switch below only completes the
    // enumeration.
    if (op == WebviewOp::Reset) return reset(id);
    return with_view(id, [&](View& v) -> core::Status {
      switch (op) {
        case WebviewOp::Show:
          gtk_widget_show(v.widget);
          // A size or place set while the view was hidden is otherwise not laid out
          // until something else resizes the window.
          gtk_widget_queue_resize(v.widget);
          break;
        case WebviewOp::Hide: gtk_widget_hide(v.widget); break;
        case WebviewOp::Focus: gtk_widget_grab_focus(v.widget); break;
        case WebviewOp::AutoResizeOn:
          // Fits the view at once; from then on the stage's "size-allocate" handler refits it
          // whenever the stage is laid out.
          v.autoresize = true;
          fit_to_window(v);
          break;
        case WebviewOp::AutoResizeOff: v.autoresize = false; break;
        // Destroying the widget runs the "destroy" handler, which erases this entry from views_,
        // so `v` must not be touched afterwards.
        case WebviewOp::Close: gtk_widget_destroy(v.widget); break;
        case WebviewOp::Reset: break;
      }
      return {};
    });
  }

  core::Status set_webview_position(WebviewId id, double x, double y) override {
    return with_view(id, [&](View& v) -> core::Status {
      GtkWidget* stage = gtk_widget_get_parent(v.widget);
      if (!GTK_IS_FIXED(stage)) return core::fail("the webview has no place to move in");
      gtk_fixed_move(GTK_FIXED(stage), v.widget, static_cast<int>(x), static_cast<int>(y));
      return {};
    });
  }

  // While automatic resizing is on, this size lasts only until the stage is next laid out, when
  // fit_to_window sets the window's size again.
  core::Status set_webview_size(WebviewId id, double width, double height) override {
    return with_view(id, [&](View& v) -> core::Status {
      gtk_widget_set_size_request(v.widget, static_cast<int>(width), static_cast<int>(height));
      return {};
    });
  }

  core::Status reparent_webview(WebviewId id, const std::string& window) override {
    return with_view(id, [&](View& v) -> core::Status {
      auto w = windows_.find(window);
      if (w == windows_.end()) return core::fail("no window labelled " + window);
      GtkWidget* old = gtk_widget_get_parent(v.widget);
      if (old == w->second.stage) return {};
      // Removing the view from its old stage drops that container's reference. Without this extra
      // one the widget could be destroyed on the way, which would also erase `v`.
      g_object_ref(v.widget);
      if (old) gtk_container_remove(GTK_CONTAINER(old), v.widget);
      // The view lands at the new window's top left corner with its size request unchanged; a
      // caller that wants another place sets it afterwards. A move to the same window returned
      // above and keeps the position.
      gtk_fixed_put(GTK_FIXED(w->second.stage), v.widget, 0, 0);
      g_object_unref(v.widget);
      v.window = window;
      return {};
    });
  }

  core::Status window_op(const std::string& label, WindowOp op) override {
    core::Status out = core::fail("the event loop did not answer");
    on_loop([&] {
      auto w = windows_.find(label);
      if (w == windows_.end()) {
        out = core::fail("no window labelled " + label);
        return;
      }
      GtkWindow* win = GTK_WINDOW(w->second.window);
      switch (op) {
        case WindowOp::Show: gtk_widget_show(GTK_WIDGET(win)); break;
        case WindowOp::Hide: gtk_widget_hide(GTK_WIDGET(win)); break;
        case WindowOp::Unminimize: gtk_window_deiconify(win); break;
        case WindowOp::Focus: gtk_window_present(win); break;
        // This only asks the window to close, as its close button would. The label stays
        // registered until the window is really destroyed.
        case WindowOp::Close: gtk_window_close(win); break;
      }
      out = {};
    });
    return out;
  }

  // Success means that the script was handed to a live view. Its result and errors are not
  // reported; eval_with_callback is the way to get a value.
  core::Status eval(WebviewId id, const std::string& script) override {
    return with_view(id, [&](View& v) -> core::Status {
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(v.widget), script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return {};
    });
  }

  // Runs `script` as an expression and passes its value to `done` as JSON text, later and on the
  // loop's thread, so `done` must not block. The text is empty when the script fails or its value
  // has no JSON form. If the view is closed, the error status is the only answer and `done` is not
  // called.
  core::Status eval_with_callback(WebviewId id, const std::string& script,
                                  std::function<void(std::string)> done) override {
    return with_view(id, [&](View& v) -> core::Status {
      auto* cb = new std::function<void(std::string)>(std::move(done));
      // The line break keeps a trailing line comment from swallowing the bracket: "document.title
      // // x" still ends in a ")" on a line of its own. The function is asynchronous, so a promise
      // returned by the script is awaited.
      std::string body = "return (" + script + "\n);";
      webkit_web_view_call_async_javascript_function(
          WEBKIT_WEB_VIEW(v.widget), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* src, GAsyncResult* res, gpointer data) {
            // Takes back ownership of the callback allocated above, so it is freed once this
            // completion has run.
            std::unique_ptr<std::function<void(std::string)>> fn(static_cast<std::function<void(std::string)>*>(data));
            GError* err = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            std::string text;
            if (value) {
              if (char* json = jsc_value_to_json(value, 0)) {
                text = json;
                g_free(json);
              }
              g_object_unref(value);
            }
            if (err) g_error_free(err);
            (*fn)(std::move(text));
          },
          cb);
      return {};
    });
  }

  // Ends the page's web process and loads a blank page in a new one, then waits (off the
  // loop) until that load has finished, at most 5 seconds.
  core::Status reset(WebviewId id) {
    auto loaded = std::make_shared<StartLoad>();
    loaded->uri = "about:blank";
    gulong handler = 0;
    auto status = with_view(id, [&](View& v) -> core::Status {
      webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(v.widget));
      // Connected after the old process is ended and before the new load starts, so the blank
      // page's finish is caught.
      handler = notify_load_finished(v.widget, loaded);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(v.widget), "about:blank");
      return {};
    });
    if (!status) return status;
    // A timeout is not reported: the reset still answers success when the blank page is slow.
    loaded->wait(std::chrono::seconds(5));
    (void)with_view(id, [&](View& v) -> core::Status {
      // Frees the handler's share of `loaded`. If the view was closed during the wait, the handler
      // went with it and the failed lookup is ignored.
      g_signal_handler_disconnect(v.widget, handler);
      return {};
    });
    return {};
  }

  // Writes windows_ directly instead of going through on_loop, so it must be called on the loop's
  // thread. Labels have to be unique among live windows, since entries are stored and erased by
  // label alone.
  void register_window(const std::string& label, GtkWidget* win, GtkWidget* stage) {
    windows_[label] = Win{win, stage};
    g_object_set_data_full(G_OBJECT(win), "tolvane-window-label", g_strdup(label.c_str()), g_free);
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                       auto* host = static_cast<GtkEngineHost*>(self);
                       const char* l = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "tolvane-window-label"));
                       if (l) host->windows_.erase(l);
                     }),
                     this);
    // Refits the automatically resized views on this stage. Their new size request causes another
    // layout, and the cycle ends because fit_to_window does nothing once the size matches.
    g_signal_connect(stage, "size-allocate", G_CALLBACK(+[](GtkWidget* stage_widget, GdkRectangle*, gpointer self) {
                       auto* host = static_cast<GtkEngineHost*>(self);
                       for (auto& [id, v] : host->views_) {
                         if (v.autoresize && gtk_widget_get_parent(v.widget) == stage_widget) host->fit_to_window(v);
                       }
                     }),
                     this);
  }

  core::Status set_navigation_gate(WebviewId id, browser_agent::adapter::NavigationGate gate) override {
    // An empty gate becomes a null pointer, which lifts the gating. The shared pointer lets a
    // judgement already running finish with the old gate after it is replaced.
    auto held = gate ? std::make_shared<const browser_agent::adapter::NavigationGate>(std::move(gate)) : nullptr;
    return with_view(id, [&](View& v) -> core::Status {
      v.gate = held;
      return {};
    });
  }

 private:
  // The outcome of run_on_main is dropped here; callers notice from their preset answer. They
  // capture locals by reference, so the function must not run after this returns.
  static void on_loop(const std::function<void()>& fn) { (void)run_on_main(fn); }

  // A navigation of a gated view waits while its gate judges it on a thread of its own (the
  // gate may resolve the host's name, which must not hold up the loop); the decision is
  // then used or ignored on the loop.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
    // Other decisions, such as those about a response, fall to WebKit's default handling, as do
    // navigations of views without a gate.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* host = static_cast<GtkEngineHost*>(self);
    auto id = static_cast<WebviewId>(reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(view), "tolvane-webview-id")));
    auto it = host->views_.find(id);
    if (it == host->views_.end() || !it->second.gate) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // WebKit lets a decision be made after the handler returns as long as it is kept alive. This
    // reference is released in the posted function once the decision is made.
    g_object_ref(decision);
    // The thread gets copies of the gate and the address and touches neither the view nor the
    // host, so the view may close meanwhile.
    std::thread([gate = it->second.gate, uri = std::string(uri ? uri : ""), decision] {
      bool refused = true;  // a gate that fails to judge lets nothing through
      try {
        // The gate answers with a value to refuse and with none to allow.
        refused = (*gate)(uri).has_value();
      } catch (...) {
      }
      post_to_main([decision, refused] {
        if (refused)
          webkit_policy_decision_ignore(decision);
        else
          webkit_policy_decision_use(decision);
        g_object_unref(decision);
      });
    }).detach();
    return TRUE;
  }

  // Looks the id up anew on each call, on the loop, so `fn` gets an entry that exists. The
  // reference is good only during that call and must not be kept.
  core::Status with_view(WebviewId id, const std::function<core::Status(View&)>& fn) {
    core::Status out = core::fail("the event loop did not answer");
    on_loop([&] {
      auto it = views_.find(id);
      if (it == views_.end()) {
        out = core::fail("the webview is closed");
        return;
      }
      out = fn(it->second);
    });
    return out;
  }

  // Fills the window's content area with the webview (automatic resizing).
  void fit_to_window(View& v) {
    GtkWidget* stage = gtk_widget_get_parent(v.widget);
    if (!GTK_IS_FIXED(stage)) return;
    GtkWidget* win = gtk_widget_get_toplevel(stage);
    int w = 1, h = 1;
    if (GTK_IS_WINDOW(win)) gtk_window_get_size(GTK_WINDOW(win), &w, &h);
    int cw = 0, ch = 0;
    gtk_widget_get_size_request(v.widget, &cw, &ch);
    // Ends the layout cycle: in an 800 by 600 window, a view already requesting 800 by 600 is left
    // alone, its position included.
    if (cw == w && ch == h) return;
    gtk_fixed_move(GTK_FIXED(stage), v.widget, 0, 0);
    gtk_widget_set_size_request(v.widget, std::max(w, 1), std::max(h, 1));
  }

  std::map<std::string, Win> windows_;
  std::map<WebviewId, View> views_;
  // Ids count up from 1 and are not reused, so an id kept after its view closed cannot reach a
  // newer view.
  WebviewId next_id_ = 1;
};

std::shared_ptr<GtkEngineHost> make_engine_host() { return std::make_shared<GtkEngineHost>(); }

// Starts no loop or thread. It has to come before attach_main_window, which registers its window
// only with a host that is already installed.
void install_engine_host() { browser_agent::adapter::set_app_handle(make_engine_host()); }

// Has to be called on the loop's thread, as register_window changes the map directly.
void register_host_window(GtkEngineHost& host, const std::string& label, GtkWidget* window, GtkWidget* stage) {
  host.register_window(label, window, stage);
}

// Lays a stage for web views over `content`. The window must not have a child yet and `content` no
// parent, since each is placed anew here. Without an installed GtkEngineHost the layout is still
// built, but no window is registered as "main".
void attach_main_window(GtkWidget* window, GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  // The overlay's size comes from `content` alone, so a large docking rectangle never
  // makes the window grow.
  GtkWidget* stage = gtk_fixed_new();
  gtk_widget_set_halign(stage, GTK_ALIGN_FILL);
  gtk_widget_set_valign(stage, GTK_ALIGN_FILL);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), stage);
  // Lets clicks on empty parts of the stage through to `content` beneath it.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), stage, TRUE);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(stage);
  gtk_widget_show(overlay);
  if (auto host = std::dynamic_pointer_cast<GtkEngineHost>(browser_agent::adapter::app_handle())) {
    host->register_window("main", window, stage);
  }
}

namespace {
// Held for the whole of a start or stop, so the two cannot overlap.
std::mutex g_runtime_mu;
std::thread g_runtime;
GMainLoop* g_runtime_loop = nullptr;  // set before the thread starts, freed after it ends
std::atomic<bool> g_runtime_done{false};
}  // namespace

void spawn_embedded_ui_runtime() {
  std::lock_guard g(g_runtime_mu);
  // A thread that ended by itself, for want of a display, still counts as joinable, so a new start
  // is possible only after stop_embedded_ui_runtime.
  if (g_runtime.joinable()) return;
  g_runtime_loop = g_main_loop_new(nullptr, FALSE);
  g_runtime_done = false;
  try {
    g_runtime = std::thread([] {
      struct Done {
        // Runs on every way out of the thread's function, the early return included, so a stop
        // does not wait in vain.
        ~Done() {
          // Ends a wait for the handle when the loop could not start (nothing once it was set).
          browser_agent::adapter::app_handle_start_failed();
          g_runtime_done = true;
        }
      } done;
      // "tolvane-ui-runtime", cut to the 15 bytes a Linux thread name holds.
      pthread_setname_np(pthread_self(), std::string("tolvane-ui-runtime").substr(0, 15).c_str());
      if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr,
                     "tolvane: embedded UI runtime unavailable (no graphical display: DISPLAY=%s) — browser tools are "
                     "disabled in this process.\n",
                     display ? display : "(unset)");
        return;
      }
      // This thread is marked before the handle is published, because calls through the handle are
      // sent to the marked thread.
      mark_main_thread();
      browser_agent::adapter::set_app_handle(make_engine_host());
      // A plain loop: closing windows never ends it, only stop_embedded_ui_runtime.
      g_main_loop_run(g_runtime_loop);
    });
  } catch (const std::system_error& e) {
    // Without a thread there is no Done object to end a wait for the handle, so that is done here.
    browser_agent::adapter::app_handle_start_failed();
    std::fprintf(stderr, "tolvane: could not spawn the embedded UI runtime thread (%s).\n", e.what());
  }
}

// Must not be called from the runtime thread itself, which would then wait for its own end. Does
// nothing when no runtime was started.
void stop_embedded_ui_runtime() {
  std::lock_guard g(g_runtime_mu);
  if (!g_runtime.joinable()) return;
  // Quitting is safe from any thread; it is repeated because a quit that comes before the
  // loop has started running is forgotten by it.
  while (!g_runtime_done) {
    g_main_loop_quit(g_runtime_loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop is released only after the join, since the thread may use it until it ends.
  g_runtime.join();
  g_main_loop_unref(g_runtime_loop);
  g_runtime_loop = nullptr;
}

}  // namespace desktop
