/*
 * Builds and takes apart the string names derived from a company and an application. Company ids
 * are normalised before they are compared with "default", so ids that normalise alike share one
 * scope key. The default company is left out of the names, which is why a key without a slash
 * reads back as "default".
 */
#include "secretary/keys.hpp"

#include "stores/companies.hpp"

namespace secretary {

using companies::normalize_company_id;

std::string app_scope_key(std::string_view company_id, std::string_view app_id) {
  const std::string company = normalize_company_id(company_id);
  if (company == "default") return std::string(app_id);
  return company + "/" + std::string(app_id);
}

std::pair<std::string, std::string> split_owner_key(std::string_view key) {
  // Only the first slash separates, so "acme/a/b" keeps "a/b" as its app id.
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {"default", std::string(key)};
  return {normalize_company_id(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

std::string channel_id_for(std::string_view company_id, std::string_view app_id) {
  if (normalize_company_id(company_id) == "default") return "secretary-" + std::string(app_id);
  return "secretary-" + companies::sanitize_company_id(company_id) + "-" + std::string(app_id);
}

std::optional<std::string> company_of_workspace(std::string_view workspace_id) {
  static constexpr std::string_view kBase = "builtin-secretary";
  if (workspace_id == kBase) return "default";
  // Requires at least one character after the dash: "builtin-secretary-" alone gives nothing, not
  // an empty company.
  if (workspace_id.size() > kBase.size() + 1 && workspace_id.substr(0, kBase.size() + 1) == "builtin-secretary-")
    return std::string(workspace_id.substr(kBase.size() + 1));
  return std::nullopt;
}

std::string safe_app_folder(std::string_view app_id) {
  std::string out;
  for (char c : app_id) {
    // Works byte by byte, so a two-byte UTF-8 letter becomes "__".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    out += ok ? c : '_';
  }
  // Dots pass the loop unchanged, and "." or ".." would name the current or parent folder.
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

}  // namespace secretary
