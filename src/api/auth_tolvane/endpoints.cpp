// Sign-in, callback, status, sign-out and language of the maker account, the post-sign-in
// task and the one-time profile completion. The tokens never appear in an answer, a page or
// a log line: the status answer lists the record's other fields only, and the failure pages
// show the service's reply body escaped.
#include <cstdio>
#include <limits>
#include <thread>

#include "api/auth_tolvane/auth_tolvane.hpp"
#include "api/http/json_body.hpp"
#include "api/http/route_table.hpp"
#include "api/providers/providers.hpp"
#include "auth_tolvane/client.hpp"
#include "bridge_entries/bridge_config/bridge_config.hpp"
#include "auth_tolvane/maker.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"
#include "llm/errors.hpp"
#include "stores/json_files.hpp"

namespace api::auth_tolvane {

namespace fs = std::filesystem;
using ::auth_tolvane::load_auth;
using ::auth_tolvane::save_auth;

namespace {

constexpr std::string_view kFailColour = "#dc2626";
constexpr std::string_view kSuccessColour = "#16a34a";

constexpr const char* kMissingCode = "Missing code or state. Please try logging in again.";
constexpr const char* kInvalidState = "This login link is invalid or expired. Please try again.";
constexpr const char* kExchangeFailed = "Login exchange failed. Please try again.";
constexpr const char* kConnected = "Successfully connected! You can close this tab and return to TolVane Desktop.";

// Failures are sent with status 200 too. The browser tab shows the outcome through the page's text
// and colour, so nothing can be told from the status.
Response page(std::string_view colour, std::string_view message) {
  return Response::text(200, login_page(colour, message), "text/html; charset=utf-8");
}

// A query key given once at most; a repeated key is refused like an unreadable query.
std::optional<Response> single(const Request& req, const char* key, std::optional<std::string>& out) {
  // A returned response means "refuse": `code=a&code=b` gives a 400. An absent key leaves `out`
  // empty and returns nothing. An empty value passes through as an empty string, so a caller that
  // needs text has to test for it, as the callback does.
  auto [first, last] = req.query.equal_range(key);
  if (first == last) return std::nullopt;
  if (std::next(first) != last)
    return Response::text(400, "Failed to deserialize query string: duplicate field `" + std::string(key) + "`");
  out = first->second;
  return std::nullopt;
}

// A missing key, a null, a number or a container that is not an object all read as empty text.
// Callers can therefore pass the null that stands in for an absent `user`.
std::string text_member(const Json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Strings, fractions and numbers that do not fit int64_t give no id instead of a converted one.
std::optional<int64_t> id_member(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  // Tested first because is_number_integer also holds for unsigned values, and reading a large one
  // as signed would wrap. 9223372036854775807 is kept, while 9223372036854775808 gives no id.
  if (it->is_number_unsigned())
    return it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())
               ? std::optional<int64_t>(static_cast<int64_t>(it->get<uint64_t>()))
               : std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// Opens the address with the desktop's opener (xdg-open, no shell). Without a desktop the
// start fails, which the sign-in ignores; a started opener is reaped in the background.
void open_in_browser(const ApiState& st, const std::string& url) {
  core::process::Options opts;
  opts.argv = {"xdg-open", url};
  opts.in = core::process::Stdio::Null;
  opts.out = core::process::Stdio::Null;
  opts.err = core::process::Stdio::Null;
  auto child = core::process::spawn(opts);
  if (!child) return;
  // The job is stored in a std::function, which needs a copyable callable, so the child is held
  // through a shared_ptr and not moved into the lambda.
  auto held = std::make_shared<core::process::Child>(std::move(*child));
  start_task(st, [held](std::stop_token stop) {
    // xdg-open hands the address over and exits; one still running at shutdown (a browser
    // in the foreground) is left to itself.
    while (!stop.stop_requested()) {
      // Polled and not waited for, so that a stop request is noticed within about 50 ms even while
      // the opener is still running.
      if (held->try_wait()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    held->detach();
  });
}

// Does nothing when no notifier service is registered.
void notify(app_state::AppState& app, const std::string& title, const std::string& text) {
  if (auto n = app.services.get<Notifier>(kNotifierService)) n->notify_os(title, text);
}

// Whether the relay settings' maker-account block is enabled.
bool relay_grant_enabled(const fs::path& data_dir) {
  // Read from the data directory on each call, so a change made to the settings while the models
  // were syncing is seen.
  return bridge_config::BridgeConfig::load(data_dir).tolvane.enabled;
}

// Asks for a relay grant through the relay's own endpoint when the relay is built; its answer
// is not read.
void request_relay_grant(const ApiState& st) {
  for (const auto& route : route_table()) {
    if (std::string_view(route.method) != "POST" || std::string_view(route.path) != "/api/settings/bridge/tolvane/grant")
      continue;
    if (!route.fn) return;
    // The handler is called in this process with a request that carries just the method and path.
    // It gets no body, query or headers.
    Request req;
    req.method = "POST";
    req.path = route.path;
    (void)route.fn(st, req);
    return;
  }
}

// Runs as a background task after the callback has saved the account record. The sync comes first
// because the notice reports its result.
void post_sign_in(const ApiState& st, const std::string& name, std::stop_token stop) {
  auto synced = sync_tolvane_models(st, stop);
  // A sync cut short by shutdown comes back as an error. Without this check the user would be told
  // that the sync had failed.
  if (stop.stop_requested()) return;
  notify(*st.app, "TolVane", sign_in_notice(name, synced));
  if (!relay_grant_enabled(st.app->data_dir())) request_relay_grant(st);
}

}  // namespace

// Makes the 32-character value that ties a callback to the sign-in that started it. It holds
// letters and digits only, so it can go into an address unencoded.
std::string new_state_value() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 32) {
    // Bytes at or above 248 (4 * 62) are skipped so every character is equally likely.
    for (unsigned char b : core::random_bytes(48)) {
      // 247 % 62 is 61, the last character, which closes the fourth full pass over the alphabet.
      // Keeping 248 to 255 would give "A" to "H" a fifth chance each.
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % 62]);
      if (out.size() == 32) break;
    }
  }
  return out;
}

std::string redirect_uri_for(const std::optional<std::string>& desktop, const std::optional<std::string>& host) {
  // "1" and "true" in any letter case select the desktop address. Any other value, "0" included,
  // is treated like an absent key.
  if (desktop && (*desktop == "1" || core::text::iequals_ascii(*desktop, "true"))) return kDesktopRedirect;
  std::string chosen = kFallbackHost;
  if (host) {
    bool visible = std::all_of(host->begin(), host->end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u < 0x7f);
    });
    if (visible) chosen = *host;
  }
  return "http://" + chosen + "/api/tolvane/callback";
}

std::string sign_in_page_url(const std::string& state, const std::string& redirect_uri) {
  // The redirect address is encoded because it contains ":" and "/" and is itself a query value.
  // The state needs no encoding as long as it comes from new_state_value.
  return ::auth_tolvane::maker_web_address() + "/device/?state=" + state +
         "&redirect_uri=" + core::text::percent_encode(redirect_uri);
}

// Only the message is escaped. The colour goes into the style block as it is, so callers must pass
// a fixed value such as the two constants above.
std::string login_page(std::string_view colour, std::string_view message) {
  std::string escaped;
  // One pass over the input means that text already added is never escaped again: "<" becomes
  // "&lt;" and not "&amp;lt;".
  for (char c : message) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  std::string html;
  html += "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>TolVane Login</title><style>";
  html += "body{font-family:system-ui,sans-serif;background:#fafaf9;display:flex;align-items:center;"
          "justify-content:center;min-height:100vh;margin:0}";
  html += ".card{background:#fff;border:1px solid #e7e5e4;border-radius:16px;padding:32px;max-width:420px;"
          "text-align:center}";
  html += "p{color:" + std::string(colour) + ";font-size:15px;line-height:1.6}";
  html += "</style></head><body><div class=\"card\"><h2>Tol<span style=\"color:#4f46e5\">Vane</span></h2><p>";
  html += escaped;
  html += "</p></div></body></html>";
  return html;
}

// The count is what sync_tolvane_models returns, the models that were new to the provider. Signing
// in again with an unchanged list therefore reports 0.
std::string sign_in_notice(const std::string& name, const core::Result<size_t>& synced) {
  if (synced) return "Connected as " + name + ". " + std::to_string(*synced) + " models enabled.";
  return "Connected as " + name + ". Model sync failed: " + synced.error().message;
}

// Fills in the name, email and phone for a signed-in account whose record has no display name. It
// is called on each status request, so the shared flag keeps it to one attempt until sign-out
// resets it, whether or not that attempt succeeds.
void maybe_backfill_profile(const ApiState& st, const TolvaneAuth& auth) {
  if (!auth.signed_in() || !auth.display_name.empty()) return;
  bool expected = false;
  // The exchange lets exactly one of several simultaneous status requests go on to start the task.
  if (!st.app->tolvane_login.profile_backfill_started.compare_exchange_strong(expected, true)) return;
  // The state and token are copied because the task outlives the caller, whose `auth` is just a
  // reference here.
  start_task(st, [st, token = auth.api_token](std::stop_token stop) {
    auto reply = net::perform(::auth_tolvane::profile_request(token), net::Cancel{.token = stop});
    if (!reply.ok() || reply.value().status < 200 || reply.value().status > 299) return;
    auto doc = core::json::parse(reply.value().body);
    // An unreadable reply, or one without `user`, leaves a null here. Each field then reads as
    // empty and the record keeps its values.
    Json user = doc.ok() && doc->is_object() ? doc->value("user", Json()) : Json();
    const fs::path& dir = st.app->data_dir();
    // save_auth takes the whole record, so writing back one read before the request would undo,
    // for example, a language chosen in the meantime.
    TolvaneAuth fresh = load_auth(dir);  // whatever was saved meanwhile survives
    for (auto [key, field] : {std::pair{"display_name", &TolvaneAuth::display_name},
                              std::pair{"email", &TolvaneAuth::email}, std::pair{"phone", &TolvaneAuth::phone}}) {
      std::string value = text_member(user, key);
      // An empty value from the service does not erase a stored one.
      if (!value.empty()) fresh.*field = value;
    }
    save_auth(dir, fresh);
  });
}

Response tolvane_login(const ApiState& st, Request& req) {
  std::optional<std::string> desktop;
  if (auto refused = single(req, "desktop", desktop)) return *refused;
  const std::string state = new_state_value();
  const std::string redirect = redirect_uri_for(desktop, req.header("host"));
  {
    std::lock_guard g(st.app->tolvane_login.mu);
    // Entered before the browser is opened, because the callback refuses a state that is not
    // pending.
    st.app->tolvane_login.pending[state] = redirect;
  }
  const std::string url = sign_in_page_url(state, redirect);
  open_in_browser(st, url);
  Json body = Json::object();
  body["ok"] = true;
  body["state"] = state;
  body["redirect_uri"] = redirect;
  body["url"] = url;
  body["browser_opened"] = true;
  return Response::json(200, body);
}

// Reached by the browser coming back from the sign-in page, so it answers with pages and not JSON.
// It checks the state, trades the code for a token, saves the record and leaves the slower work to
// post_sign_in.
Response tolvane_callback(const ApiState& st, Request& req) {
  std::optional<std::string> code, state;
  if (auto refused = single(req, "code", code)) return *refused;
  if (auto refused = single(req, "state", state)) return *refused;
  if (!code || code->empty() || !state || state->empty()) return page(kFailColour, kMissingCode);
  auto& login = st.app->tolvane_login;
  {
    // The lock covers just the lookup and is released before the network request, so a slow
    // service does not hold up other sign-ins.
    std::lock_guard g(login.mu);
    if (!login.pending.count(*state)) return page(kFailColour, kInvalidState);
  }

  auto reply = net::perform(::auth_tolvane::exchange_request(*code, *state));
  if (!reply.ok()) return page(kFailColour, "Could not reach TolVane: " + reply.error().message());
  const net::Response& r = reply.value();
  if (r.status < 200 || r.status > 299) {
    return page(kFailColour, "Login failed (HTTP " + std::to_string(r.status) + " " +
                                 llm::errors::status_reason(static_cast<uint16_t>(r.status)) + "): " + r.body);
  }
  auto doc = core::json::parse(r.body);
  // A reply that is not an object becomes an empty one. The later value() call would throw on any
  // other type, and the empty token then ends in the exchange-failed page.
  Json answer = doc.ok() && doc->is_object() ? std::move(*doc) : Json::object();
  std::string token = text_member(answer, "api_token");
  if (token.empty()) return page(kFailColour, kExchangeFailed);

  const Json user = answer.value("user", Json());
  TolvaneAuth auth;
  // Kept with the token so that the model sync sends it to the service of this sign-in, even if
  // the default address changes later.
  auth.base_url = ::auth_tolvane::maker_model_base();
  auth.api_token = token;
  auth.refresh_token = text_member(answer, "refresh");
  auth.user_id = id_member(user, "id");
  auth.phone = text_member(user, "phone");
  auth.language = text_member(user, "language");
  auth.display_name = text_member(user, "display_name");
  auth.email = text_member(user, "email");
  auth.logged_in_at = stores::now_iso();
  // Must come before the task is started, since the sync reads the account from the saved record
  // and would otherwise find nobody signed in.
  save_auth(st.app->data_dir(), auth);
  {
    std::lock_guard g(login.mu);
    login.pending.erase(*state);
  }

  std::string name = !auth.display_name.empty() ? auth.display_name : !auth.email.empty() ? auth.email : auth.phone;
  // Run in the background so the browser gets its answer without waiting for the model list.
  start_task(st, [st, name](std::stop_token stop) { post_sign_in(st, name, stop); });

  if (st.app->surface.get() == app_state::Surface::Desktop) {
    // 303 makes the browser fetch the given location with a GET.
    Response redirect = Response::empty(303);
    redirect.set_header("Location", kDesktopSuccessLink);
    return redirect;
  }
  return page(kSuccessColour, kConnected);
}

Response tolvane_status(const ApiState& st, Request&) {
  const TolvaneAuth auth = load_auth(st.app->data_dir());
  // The answer below is built from the record already read, so completed profile fields show up in
  // a later status request.
  maybe_backfill_profile(st, auth);
  Json body = Json::object();
  body["logged_in"] = auth.signed_in();
  body["phone"] = auth.phone;
  body["base_url"] = auth.base_url;
  body["user_id"] = auth.user_id ? Json(*auth.user_id) : Json(nullptr);
  body["logged_in_at"] = auth.logged_in_at ? Json(*auth.logged_in_at) : Json(nullptr);
  body["language"] = auth.language;
  body["display_name"] = auth.display_name;
  body["email"] = auth.email;
  return Response::json(200, body);
}

Response tolvane_logout(const ApiState& st, Request&) {
  app_state::AppState& app = *st.app;
  std::error_code ec;
  // The error_code overload does not throw, so signing out without a stored record still goes
  // through.
  fs::remove(::auth_tolvane::auth_path(app.data_dir()), ec);
  // Lets the next account that signs in have its own profile completion.
  app.tolvane_login.profile_backfill_started.store(false);
  // The id is copied out first and the deletion done in a second call, so the list is not changed
  // while the loop walks over it.
  auto id = app.providers.with([](stores::providers::ProviderStore& s) -> std::optional<std::string> {
    for (const auto& p : s.list())
      if (p.name == kProviderName) return p.id;
    return std::nullopt;
  });
  if (id) {
    app.providers.with([&](stores::providers::ProviderStore& s) { s.delete_provider(*id); });
    // Needed only when a provider was really removed, since staff may still point at its models.
    api::providers::repoint_staff_models(app);
  }
  Json body = Json::object();
  body["ok"] = true;
  body["logged_in"] = false;
  return Response::json(200, body);
}

Response tolvane_set_language(const ApiState& st, Request& req) {
  Json body;
  if (auto refused = read_json_body(req, body)) return *refused;
  std::string language;
  if (body.is_object()) {
    size_t seen = 0;
    for (const auto& [key, value] : body.items()) {
      // Other keys are ignored. A body without `language` leaves the text empty, which the check
      // of the code below turns into "invalid_language".
      if (key != "language") continue;
      if (++seen > 1) return unfit_body("duplicate field `language`");
      if (!value.is_string()) return unfit_body("language: " + core::json::invalid_type(value, "a string").message);
      language = value.get<std::string>();
    }
  } else {
    return unfit_body(core::json::invalid_type(body, "struct LanguageUpdate").message);
  }
  // " EN " is accepted and stored as "en".
  const std::string code = core::text::to_lower(core::text::trim(language));
  if (code != "fa" && code != "en" && code != "zh") {
    Json refused = Json::object();
    refused["ok"] = false;
    refused["error"] = "invalid_language";
    refused["language"] = code;
    // An unknown code is answered with status 200, so the client has to look at `ok`. A malformed
    // body is refused before this point.
    return Response::json(200, refused);
  }
  const fs::path& dir = st.app->data_dir();
  TolvaneAuth auth = load_auth(dir);
  auth.language = code;
  // Saved before the service is told, and also when nobody is signed in, so the local choice does
  // not depend on the request. `synced` reports whether the service accepted it.
  save_auth(dir, auth);
  bool synced = false;
  if (auth.signed_in()) {
    auto reply = net::perform(::auth_tolvane::language_request(auth.api_token, code));
    synced = reply.ok() && reply.value().status >= 200 && reply.value().status <= 299;
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["language"] = code;
  answer["synced"] = synced;
  return Response::json(200, answer);
}

}  // namespace api::auth_tolvane
