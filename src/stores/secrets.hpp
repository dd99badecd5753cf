// Named secrets (tokens, passwords) kept apart from every other configuration file, in
// config/secrets.json, owner-only. Other configuration refers to an entry with a value of
// the form "secret:<name>". The application state holds the store behind a mutex.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace secrets {

class SecretsStore {
 public:
  virtual ~SecretsStore() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
};

class FileSecrets : public SecretsStore {
 public:
  // Opens config/secrets.json under the data directory. A missing or malformed file (one
  // value that is not a string is enough) gives an empty store; nothing is written, but
  // an existing file's permission bits are narrowed to 0600.
  static FileSecrets load(const std::filesystem::path& data_dir);

  std::optional<std::string> get(std::string_view name) const override;
  // Adds or replaces the entry and rewrites the file. Clearing a secret is setting "".
  void set(std::string_view name, std::string_view value) override;
  void save() const;
  // Every stored name, entries with empty values included, in byte order.
  std::vector<std::string> names() const;

  const std::filesystem::path& file_path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> entries_;
};

// For "secret:<name>" (the prefix is 7 characters), the name; nullopt for any other text.
std::optional<std::string_view> secret_ref_name(std::string_view value);

// A configuration value with a secret reference resolved: the stored value for
// "secret:<name>" (nullopt when no such entry exists), the value itself otherwise.
std::optional<std::string> resolve_secret_ref(const SecretsStore& store, std::string_view value);

}  // namespace secrets
