// The store of every staff member: a map from name to member over the folders under
// config/ai/staff, rebuilt from disk after every write. One store per process, registered in
// the application state's services under api::providers::kStaffService; its callers hold
// its mutex for the whole of one operation (`staff::run::with_store` does that).
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/providers/providers.hpp"
#include "staff/staff.hpp"

namespace staff {

// The body with which members are created and updated.
struct StaffWriteRequest {
  std::string name;  // required
  std::string title;
  std::string company;
  std::string model;
  std::vector<std::string> skills;
  std::vector<StaffAssignment> assignments;
  bool enabled = true;
  std::vector<std::string> guard_scope;
  std::vector<std::string> confirm_on;
  std::string persona;
  std::string brief;

  // An object, or the eleven values as an array (the name required).
  static core::Result<StaffWriteRequest> from_json(const Json& v);
};

// Trims, drops zero-width characters (U+200B, U+200C, U+200D, U+FEFF), trims again and
// joins the words with "-"; letter case is kept.
std::string staff_slug_normalize(std::string_view text);

class StaffStore : public api::providers::StaffModels {
 public:
  // Opens the store over the data directory and loads it.
  explicit StaffStore(std::filesystem::path data_dir);

  // The mutex every caller holds around one operation (repoint_stale_models takes it itself).
  std::mutex& mutex() { return mu_; }

  std::filesystem::path staff_dir() const { return data_dir_ / "config" / "ai" / "staff"; }

  void reload();
  std::optional<Staff> get(const std::string& name) const;
  // Every member (or those of the company, an empty company counting as "default"), by name.
  std::vector<Staff> list_for(const std::optional<std::string>& company) const;
  core::Result<Staff> create(const StaffWriteRequest& req);
  core::Result<Staff> update(const std::string& name, const StaffWriteRequest& req);
  core::Status remove(const std::string& name);  // the store's delete
  core::Result<Staff> set_enabled(const std::string& name, bool enabled);
  core::Result<Staff> assign_workspace(const std::string& name, const std::string& workspace_id,
                                       const std::string& task, const std::vector<std::string>& channels,
                                       bool enabled);
  // Unlocked: every member whose model is set and `stale` gets `new_model`; the count moved.
  size_t repoint_stale_models_unlocked(const std::string& new_model,
                                       const std::function<bool(const std::string&)>& stale);

  // StaffModels: takes the mutex, then re-points the members whose model is not `available`.
  size_t repoint_stale_models(const std::string& fallback,
                              const std::function<bool(const std::string&)>& available) override;

 private:
  std::filesystem::path data_dir_;
  std::unordered_map<std::string, Staff> members_;
  std::mutex mu_;
};

}  // namespace staff
