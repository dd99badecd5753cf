/*
 * Registers a new web app for a company. add_app cleans and checks the request, then under one
 * lock loads the company's config, derives a free id from the name or address, hands a password to
 * the secret store and saves the record. The id is settled before the secret because the secret's
 * key contains it. The other functions are the steps of that path: slug, unique id, secret key and
 * time stamp.
 */
#include "secretary/login/register.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

#include "core/unicode.hpp"
#include "stores/companies.hpp"
#include "stores/sessions.hpp"

namespace secretary::login {

namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Changes only A to Z and ignores the locale, so the same name gives the same id on any machine.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string strip_hyphens(std::string s) {
  const size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

// The second-to-last dot-separated label of the address's host, reduced to ASCII letters,
// digits and hyphens, lower-cased.
std::string host_label(std::string_view url) {
  const size_t scheme = url.find("://");
  // An address without a scheme gives no label; add_app completes the address before it gets here.
  if (scheme == std::string_view::npos) return "";
  std::string_view host = url.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  std::vector<std::string_view> labels;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single-label host such as "localhost" has no second-to-last label; the empty result makes
  // slugify_app_id fall back to "app".
  if (labels.size() < 2) return "";
  std::string out;
  for (char c : labels[labels.size() - 2])
    if (ascii_alpha(c) || ascii_digit(c) || c == '-') out += lower(c);
  return out;
}

// Registrations choose an id from the stored ids and then save: one registration at a time,
// so two at once never pick the same id and overwrite each other.
std::mutex& registration_mu() {
  // A function-local static is created once, on first use, and shared by all callers in the
  // process. It does not hold back a second process.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string normalize_mobile(std::string_view text) { return stores::sessions::normalize_mobile(text); }

// Builds the id from the name's ASCII letters and digits, with each run of other characters turned
// into one hyphen: "My  App!" becomes "my-app-" and then "my-app". A name with no ASCII letter or
// digit leaves nothing, and the host label or finally "app" takes its place.
std::string slugify_app_id(std::string_view trimmed_name, std::string_view completed_url) {
  std::string out;
  bool last_sep = false;
  for (size_t i = 0; i < trimmed_name.size();) {
    // next_code_point moves i forward, which is why the loop header has no increment.
    const char32_t cp = core::text::next_code_point(trimmed_name, i);
    // The range test must come before the casts: U+0141 cut down to a char would be 0x41 and pass
    // as the letter A.
    if (cp < 0x80 && (ascii_alpha(static_cast<char>(cp)) || ascii_digit(static_cast<char>(cp)))) {
      out += lower(static_cast<char>(cp));
      last_sep = false;
    } else if (!out.empty() && !last_sep) {
      out += '-';
      last_sep = true;
    }
  }
  // Hyphens are added only after a first letter or digit, so in practice this removes a trailing
  // one.
  out = strip_hyphens(std::move(out));
  if (!out.empty()) return out;
  std::string label = host_label(completed_url);
  return label.empty() ? "app" : label;
}

// Tries the base, then "base-2" up to "base-99", and after that appends the time stamp. With
// "chat" and "chat-2" taken the result is "chat-3".
std::string unique_app_id(const std::string& base, const std::function<bool(const std::string&)>& taken,
                          const std::string& now) {
  if (!taken(base)) return base;
  for (int n = 2; n <= 99; ++n) {
    std::string id = base + "-" + std::to_string(n);
    if (!taken(id)) return id;
  }
  return base + "-" + now;
}

std::string secret_key_for(std::string_view company_id, std::string_view app_id) {
  const std::string company = companies::normalize_company_id(company_id);
  // The default company's keys carry no company part: app "chat" gives "secretary-app-chat".
  // Stored records refer to secrets by this key, so changing the format would cut them off from
  // their passwords.
  if (company == "default") return "secretary-app-" + std::string(app_id);
  return "secretary-app-" + companies::sanitize_company_id(company) + "-" + std::string(app_id);
}

std::string now_rfc3339() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // gmtime_r fills the caller's own tm, so threads do not share a buffer, and gives UTC, which the
  // literal Z in the format promises. The text has 20 characters and fits buf with its terminator.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

core::Result<webapp::WebApp> add_app(manager::SecretaryManager& m, const PutSecret& put_secret,
                                     const AddAppRequest& req) {
  const std::string name(core::text::trim(req.name));
  if (name.empty()) return core::fail("the app name is required");
  std::string url(core::text::trim(req.url));
  if (url.empty()) return core::fail("the app URL is required");
  if (url.find("://") == std::string::npos) url = "https://" + url;
  // Unknown values are not rejected but mapped: auth to "protected", login_mode to "user" and
  // usage, further down, to "work".
  const std::string auth = req.auth == "public" ? "public" : "protected";
  const std::string mode = (req.login_mode == "otp" || req.login_mode == "credentials") ? req.login_mode : "user";
  // The username and password matter only when both conditions hold. A public app may keep the
  // mode "credentials", but it needs no username and any login data sent with it is not stored.
  const bool credentials = auth == "protected" && mode == "credentials";
  const std::string username(core::text::trim(req.username));
  if (credentials && username.empty()) return core::fail("credentials login needs a username (phone/email/username)");

  const std::string company = companies::normalize_company_id(req.company);
  // Held from loading the config until the save returns. The id is checked against this loaded
  // copy, so releasing the lock earlier would let another registration choose the same one.
  std::lock_guard hold(registration_mu());
  const config::SecretaryConfig cfg = m.load_for(company);
  const std::string id = unique_app_id(
      slugify_app_id(name, url), [&](const std::string& candidate) { return cfg.webapps.count(candidate) > 0; },
      now_rfc3339());

  webapp::WebApp app;
  app.id = id;
  app.company_id = company;
  app.title = name;
  app.url = url;
  app.auth = auth;
  app.login_mode = mode;
  app.usage = req.usage == "social" ? "social" : "work";
  app.status = "none";
  app.refresh_minutes = req.refresh_minutes.value_or(0);
  if (credentials) {
    app.username = username;
    // An empty password is accepted: the app is saved with its username and no password_ref is set
    // here.
    if (!req.password.empty()) {
      const std::string key = secret_key_for(company, id);
      put_secret(key, req.password);
      // The record holds only a reference to the key, not the password, and is saved after the
      // secret has been handed over.
      app.password_ref = "secret:" + key;
    }
  }
  app.updated_at = now_rfc3339();
  if (auto st = m.save_webapp(app); !st) return core::fail(st.error().message);
  return app;
}

}  // namespace secretary::login
