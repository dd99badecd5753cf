/*
 * Turns a relationship part into a map keyed by id, and follows one id from a source part to the
 * bytes of its target. read_rels fills the map, the lookups answer from it, and rel_target_bytes
 * joins lookup, path resolution and package read. Absence is not an error here: a missing part, an
 * external target, an unresolvable path and missing bytes all come back empty, and only a failure
 * reported by the package itself is passed on.
 */
#include "dozavu/package/relationships.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/package/path.hpp"

namespace dozavu::package::relationships {

namespace {
constexpr std::string_view kTarget = "dozavu::package::relationships";
}

std::optional<Relationship> Relationships::get(std::string_view id) const {
  auto it = map_.find(std::string(id));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Relationships::internal_target(std::string_view id) const {
  auto it = map_.find(std::string(id));
  if (it == map_.end() || it->second.external) return std::nullopt;
  return it->second.target;
}

std::optional<std::string> Relationships::first_of_type(std::string_view type) const {
  const std::string* best_id = nullptr;
  const Relationship* best = nullptr;
  for (auto& [id, r] : map_) {
    if (r.external || r.rel_type != type) continue;
    // The map has no fixed iteration order, so taking the smallest id keeps the result stable. The
    // comparison is on bytes: "rId10" comes before "rId2".
    if (!best_id || id < *best_id) {
      best_id = &id;
      best = &r;
    }
  }
  if (!best) return std::nullopt;
  return best->target;
}

std::string rels_part_for(std::string_view name) {
  size_t slash = name.rfind('/');
  // A part at the root has no folder to keep: "a.xml" gives "_rels/a.xml.rels", while
  // "word/document.xml" gives "word/_rels/document.xml.rels".
  if (slash == std::string_view::npos) return "_rels/" + std::string(name) + ".rels";
  return std::string(name.substr(0, slash)) + "/_rels/" + std::string(name.substr(slash + 1)) + ".rels";
}

Result<Relationships> read_rels(archive::Package& pkg, std::string_view rels_part) {
  auto tree = pkg.optional_xml_part(rels_part);
  if (!tree) return std::move(tree).error();
  Relationships out;
  if (!*tree) return out;
  for (const xml::Element* e : (*tree)->descendants(kOpcRelationshipsNs, "Relationship")) {
    auto id = e->attr_any("Id");
    auto target = e->attr_any("Target");
    if (!id || !target) continue;
    Relationship r;
    r.target = std::string(*target);
    // Stored in Transitional form, so first_of_type also finds the relationships of a Strict
    // document when asked with the Transitional URI. A missing Type becomes an empty string.
    r.rel_type = xml::normalize_ooxml_uri(std::string(e->attr_any("Type").value_or("")));
    auto mode = e->attr_any("TargetMode");
    r.external = mode && core::text::iequals_ascii(*mode, "external");
    // insert overwrites, so of two entries with the same Id the later one wins.
    out.insert(std::string(*id), std::move(r));
  }
  return out;
}

Result<std::optional<std::pair<std::string, archive::Bytes>>> rel_target_bytes(archive::Package& pkg,
                                                                               const Relationships& rels,
                                                                               std::string_view source_part,
                                                                               std::string_view id) {
  using Out = std::optional<std::pair<std::string, archive::Bytes>>;
  auto target = rels.internal_target(id);
  if (!target) return Out();
  auto resolved = path::resolve(source_part, *target);
  if (!resolved) {
    core::log::warn(kTarget, "skipping unresolvable relationship target " + core::text::debug_quoted(*target) + ": " +
                                 resolved.error().display());
    return Out();
  }
  auto bytes = pkg.optional_part(resolved->path);
  if (!bytes) return std::move(bytes).error();
  if (!*bytes) {
    core::log::warn(kTarget, "relationship target " + resolved->path + " is missing");
    return Out();
  }
  return Out(std::make_pair(resolved->path, **bytes));
}

}  // namespace dozavu::package::relationships
