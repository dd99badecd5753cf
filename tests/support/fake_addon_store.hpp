// The maker's add-on store on loopback for tests: scripted answers per method and raw path
// (still percent-encoded, as sent), every request recorded. Point TOLVANE_ADDON_STORE_URL
// at base_url(), which ends in "/api/addons". Unscripted paths answer 404 with an empty body.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// One part of a multipart upload, in the order sent.
struct StorePart {
  std::string name, filename, content_type, content;
};

struct StoreRequest {
  std::string method;
  std::string path;           // the raw path, percent escapes kept
  std::string authorization;  // "" when absent
  std::string content_type;   // "" when absent
  bool has_authorization = false;
  std::string body;               // empty for a multipart upload, whose parts follow
  std::vector<StorePart> parts;
};

struct StoreAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeAddonStore {
 public:
  FakeAddonStore();  // 127.0.0.1, a port the system picks
  ~FakeAddonStore();
  FakeAddonStore(const FakeAddonStore&) = delete;
  FakeAddonStore& operator=(const FakeAddonStore&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>/api/addons"
  // What `method` on the raw path (e.g. "/api/addons/web%20app") answers from now on.
  void set(const std::string& method, const std::string& path, StoreAnswer answer);
  std::vector<StoreRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
