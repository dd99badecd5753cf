// Registering a web application for a company (its id, address, access kind, login mode and
// credentials reference) and the one canonical form of a mobile number that every part of
// the Zaderurud stores and compares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "secretary/manager.hpp"
#include "secretary/webapp.hpp"

namespace app_state { struct AppState; }

namespace secretary::login {

// Empty, or "+" followed by ASCII digits: the ASCII, Arabic-Indic and Persian digits of the
// text in order (everything else dropped); ten digits starting with 9 become "+98…", eleven
// starting with 0 become "+98" and the last ten, any other run gets a "+".
std::string normalize_mobile(std::string_view text);

// What the add-application and set-up endpoints pass.
struct AddAppRequest {
  std::string company;
  std::string name;
  std::string url;
  std::string auth;
  std::string login_mode;
  std::string usage;
  std::string username;
  std::string password;
  std::optional<uint32_t> refresh_minutes;
};

// The base of an app id: the name's ASCII letters (lower-cased) and digits with one hyphen
// per run of other characters, hyphens stripped at both ends; else the second-to-last label
// of the address's host (ASCII letters, digits and hyphens, lower-cased); else "app".
std::string slugify_app_id(std::string_view trimmed_name, std::string_view completed_url);
// `base` when free, else the first free of base-2 … base-99, else base-<now, RFC 3339>.
std::string unique_app_id(const std::string& base, const std::function<bool(const std::string&)>& taken,
                          const std::string& now_rfc3339);
// "secretary-app-<app>" for the default company, else "secretary-app-<sanitised company>-<app>".
std::string secret_key_for(std::string_view company_id, std::string_view app_id);
// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string now_rfc3339();

// Stores one secret (the caller takes the secrets store's lock).
using PutSecret = std::function<void(const std::string& key, const std::string& value)>;

// Checks the request, derives a unique id, keeps a credentials password only in the secrets
// store and saves the new record (status "none"). The id is chosen and the record saved
// under one lock hold, so two registrations at once never get the same id. Fails with "the
// app name is required", "the app URL is required" or "credentials login needs a username
// (phone/email/username)"; a failed check saves nothing and stores no secret.
core::Result<webapp::WebApp> add_app(manager::SecretaryManager& m, const PutSecret& put_secret,
                                     const AddAppRequest& req);
// The same over the application state (its Zaderurud store and its secrets store).
core::Result<webapp::WebApp> add_app(app_state::AppState& state, const AddAppRequest& req);

}  // namespace secretary::login
