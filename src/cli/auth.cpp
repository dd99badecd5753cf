/*
 * Removes or shows the stored sign-in, or obtains a new one from the account service. sign_in asks
 * for a device code, polls the token endpoint until a reply ends the loop, then turns the final
 * JSON into the record that write_auth stores. run_auth builds the engine first and calls
 * sync_models only on a zero result, so the record is on disk before the models are refreshed. The
 * JSON helpers give empty values for absent or mistyped fields, so sign_in tests just the fields
 * it cannot go on without.
 */
#include "cli/auth.hpp"

#include <chrono>
#include <limits>

#include "api/auth_tolvane/auth_tolvane.hpp"
#include "api/providers/providers.hpp"
#include "api/http/security.hpp"
#include "app_state/app_state.hpp"
#include "app_state/data_dir.hpp"
#include "auth_tolvane/auth.hpp"
#include "auth_tolvane/maker.hpp"
#include "cli/entry.hpp"
#include "cli/subcommands.hpp"
#include "core/http_status.hpp"
#include "core/json.hpp"
#include "manager_process/lock.hpp"
#include "manager_process/manager.hpp"
#include "manager_process/probe.hpp"
#include "mcp/oauth.hpp"
#include "net/http.hpp"
#include "stores/json_files.hpp"

namespace cli::cmd {

namespace fs = std::filesystem;
using core::json::Json;
using namespace std::chrono_literals;

namespace {

// Waited before each token poll, the first included, and once more after a slow_down reply, which
// makes that gap 10 seconds.
constexpr auto kPollInterval = 5s;
// How long the manager may take to bring its model list in step after a sign-in.
constexpr auto kManagerSyncLimit = 60s;

// Adapts cli::out and cli::err to the Writer interface, so sign_in writes to the terminal and to a
// caller's writer in the same way.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(bool to_err) : to_err_(to_err) {}
  void write(std::string_view bytes) override { to_err_ ? cli::err(bytes) : cli::out(bytes); }
  void flush() override {}

 private:
  bool to_err_;
};

// An absent key, a value that is not a string and a document that is not an object all read as an
// empty string, so callers need one emptiness test.
std::string text_of(const Json& v, const char* key) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The unsigned case is tested first so that a value above the int64_t range is refused rather than
// wrapped to a negative id: 9223372036854775808 gives nothing. Strings and fractions give nothing
// as well.
std::optional<int64_t> id_of(const Json& user) {
  if (!user.is_object()) return std::nullopt;
  auto it = user.find("id");
  if (it == user.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

// A body that does not parse becomes null, which text_of and id_of accept, so an HTML error page
// needs no handling of its own.
Json json_or_null(const std::string& body) {
  auto parsed = core::json::parse(body);
  return parsed ? *parsed : Json(nullptr);
}

std::string status_text(int status) {
  const std::string_view phrase = core::http_status::reason_phrase(status);
  return std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
}

// The first non-empty of display name, email and phone; empty when the record has none of them.
std::string shown_name(const ::auth_tolvane::TolvaneAuth& a) {
  for (const std::string* s : {&a.display_name, &a.email, &a.phone})
    if (!s->empty()) return *s;
  return {};
}

net::Request post(const std::string& url, std::string body) {
  net::Request r;
  r.method = "POST";
  r.url = url;
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// The account's models brought in step once signed in, and awaited so that the process does
// not end halfway through. While a manager owns the data directory, its provider store is
// the one written: this process asks the manager to refresh instead of racing it.
void sync_models(const api::ApiState& engine) {
  if (manager_owns_data_dir()) {
    // Without a port in the lock there is no address to ask, so the refresh is skipped and the
    // sign-in still counts as done.
    auto port = manager_process::locked_port();
    if (!port) return;
    const std::string host = manager_process::probe_host(manager_process::locked_hostname().value_or("127.0.0.1"));
    // A colon marks an IPv6 address, which a URL needs in brackets to keep it apart from the port:
    // ::1 with port 8080 becomes [::1]:8080.
    const bool v6 = host.find(':') != std::string::npos;
    net::Request r = post("http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(*port) +
                              "/api/tolvane/refresh-models",
                          "");
    r.no_proxy = true;
    r.timeout = kManagerSyncLimit;
    if (auto pw = manager_process::server_password())
      r.headers.emplace_back("Authorization", api::expected_authorization(api::Password{*pw}));
    (void)net::perform(r);
    return;
  }
  (void)api::auth_tolvane::sync_tolvane_models(engine);
  // The sync starts capability probes on threads that hold the engine; they finish here, so
  // the engine is never released on one of them and the process does not end mid-write.
  (void)api::providers::wait_probes_idle(*engine.app, kManagerSyncLimit);
}

// Returns 1 when nobody is signed in, so a script can test the exit code without reading the text.
int show_status(const fs::path& data_dir) {
  const auto auth = ::auth_tolvane::load_auth(data_dir);
  if (!auth.signed_in()) {
    out("Not logged in. Run `tolvane cli auth login`.\n");
    return 1;
  }
  std::string text = "Logged in as: " + shown_name(auth) + "\n";
  if (auth.user_id) text += "\tuser_id: " + std::to_string(*auth.user_id) + "\n";
  out(text);
  return 0;
}

}  // namespace

int sign_in(const SignIn& setup) {
  // These live on this frame because o and e may refer to them until the function returns.
  StreamWriter std_out(false), std_err(true);
  Writer& o = setup.out ? *setup.out : std_out;
  Writer& e = setup.err ? *setup.err : std_err;
  core::Clock& clock = setup.clock ? *setup.clock : *core::system_clock();
  auto fail = [&](const std::string& message) {
    e.write("error: " + message + "\n");
    e.flush();
    return 1;
  };

  auto authorized = net::perform(post(setup.base + "/api/auth/device/authorize", ""));
  if (!authorized.ok()) return fail("could not reach " + setup.base + ": " + authorized.error().message());
  const net::Response& auth_reply = authorized.value();
  if (auth_reply.status < 200 || auth_reply.status > 299)
    return fail("device authorize failed (HTTP " + status_text(auth_reply.status) + "): " + auth_reply.body);
  const Json device = json_or_null(auth_reply.body);
  const std::string device_code = text_of(device, "device_code");
  const std::string user_code = text_of(device, "user_code");
  const std::string verification_uri = text_of(device, "verification_uri");
  if (device_code.empty() || user_code.empty()) return fail("server did not return a device code");

  o.write("To authenticate, open the following URL in your browser:\n\n    " + verification_uri +
          "\n\nAnd enter the code: " + user_code + "\n\n");
  o.flush();
  e.write("Waiting for authorization...\n");
  e.flush();
  // A failure to open the browser is not reported: the address and the code are already printed,
  // so the user can still finish by hand.
  if (setup.open_browser) {
    const std::string url = verification_uri + "?user_code=" + user_code;
    if (setup.open_url) setup.open_url(url);
    else (void)mcp::oauth::open_with_xdg_open(url);
  }

  // The device code goes through the JSON writer so that a quote or backslash in it is escaped and
  // the body stays valid.
  const std::string poll_body = R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code","device_code":)" +
                                core::json::dump_compact(Json(device_code)) + "}";
  Json reply;
  for (;;) {
    (void)clock.sleep_for(kPollInterval);
    auto polled = net::perform(post(setup.base + "/api/auth/device/token", poll_body));
    if (!polled.ok()) return fail("poll failed: " + polled.error().message());
    const net::Response& r = polled.value();
    // Declared outside the loop because the reply that ends it is read for the token and the user
    // afterwards.
    reply = json_or_null(r.body);
    if (r.status >= 200 && r.status <= 299) break;
    // A refused poll names its reason in the error field. Two reasons mean wait and ask again;
    // anything else ends the sign-in, including a body that is not JSON, which is then shown as
    // null.
    const std::string error = text_of(reply, "error");
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      (void)clock.sleep_for(kPollInterval);
      continue;
    }
    if (error == "access_denied") return fail("authorization denied in the browser");
    if (error == "expired_token")
      return fail("the code expired before you approved it — run `tolvane cli auth login` again");
    return fail("unexpected response (HTTP " + status_text(r.status) + "): " + core::json::dump_compact(reply));
  }

  ::auth_tolvane::TolvaneAuth auth;
  auth.api_token = text_of(reply, "api_token");
  if (auth.api_token.empty()) return fail("login succeeded but no token returned");
  // The token belongs to the service that issued it: its own model endpoint is where the
  // token is sent from now on, never another service's.
  auth.base_url = setup.base + "/v1";
  auth.refresh_token = text_of(reply, "refresh_token");
  // The contains test keeps operator[] from adding a null member to the reply; without a user
  // object the fields below stay empty.
  const Json user = reply.is_object() && reply.contains("user") ? reply["user"] : Json(nullptr);
  auth.phone = text_of(user, "phone");
  auth.user_id = id_of(user);
  auth.logged_in_at = stores::now_iso();
  auth.language = text_of(user, "language");
  auth.display_name = text_of(user, "display_name");
  auth.email = text_of(user, "email");
  // The success text comes after this write, because later commands know of the sign-in only
  // through the stored record.
  if (auto saved = ::auth_tolvane::write_auth(setup.data_dir, auth); !saved.ok())
    return fail("could not save the sign-in: " + saved.error().message);

  o.write("Login successful.\nLogged in as: " + shown_name(auth) + "\n");
  o.flush();
  return 0;
}

int cmd_auth(const std::vector<std::string>& words) { return run_auth(words, *core::system_clock()); }

int run_auth(const std::vector<std::string>& words, core::Clock& clock) {
  const std::string first = words.empty() ? std::string() : words[0];
  if (first == "logout") {
    std::error_code ec;
    // Sign-out deletes the local record only; no request goes to the account service.
    fs::remove(::auth_tolvane::auth_path(api_state().app->data_dir()), ec);
    out("Logged out.\n");
    return 0;
  }
  if (first == "status" || first == "whoami") return show_status(api_state().app->data_dir());

  SignIn setup;
  setup.clock = &clock;
  setup.base = ::auth_tolvane::maker_api_base();
  // Starts after the word login when it is there and at 0 otherwise, so `auth --no-browser` works
  // without it. Words that match no option are ignored.
  for (size_t i = first == "login" ? 1 : 0; i < words.size(); ++i) {
    if (words[i] == "--no-browser") setup.open_browser = false;
    else if (words[i] == "--api" && i + 1 < words.size()) setup.base = words[++i];
  }
  // The same engine gives the data directory for the record and later takes the models, so both
  // land in one place.
  api::ApiState engine = api_state();
  setup.data_dir = engine.app->data_dir();
  const int code = sign_in(setup);
  if (code == 0) sync_models(engine);
  return code;
}

}  // namespace cli::cmd
