// Relationship parts of an OPC package: lookups by id and type, and the bytes of a target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "dozavu/error.hpp"
#include "dozavu/package/archive.hpp"

namespace dozavu::package::relationships {

inline constexpr std::string_view kOpcRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";

struct Relationship {
  std::string target;    // as written
  std::string rel_type;  // Transitional form
  bool external = false;
};

class Relationships {
 public:
  std::optional<Relationship> get(std::string_view id) const;
  std::optional<std::string> internal_target(std::string_view id) const;
  // The raw target of the internal relationship of that type with the byte-wise smallest id.
  std::optional<std::string> first_of_type(std::string_view type) const;
  void insert(std::string id, Relationship r) { map_[std::move(id)] = std::move(r); }
  size_t size() const { return map_.size(); }
  const std::unordered_map<std::string, Relationship>& entries() const { return map_; }

 private:
  std::unordered_map<std::string, Relationship> map_;
};

std::string rels_part_for(std::string_view part_name);
Result<Relationships> read_rels(archive::Package& pkg, std::string_view rels_part);
Result<std::optional<std::pair<std::string, archive::Bytes>>> rel_target_bytes(archive::Package& pkg,
                                                                               const Relationships& rels,
                                                                               std::string_view source_part,
                                                                               std::string_view id);

}  // namespace dozavu::package::relationships
