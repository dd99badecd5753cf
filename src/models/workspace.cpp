/*
 * Reads and writes a Workspace as JSON through one constexpr field table that both directions
 * share, so the keys cannot drift apart.
 */
#include "models/workspace.hpp"

#include "core/record.hpp"

namespace models {

using core::json::Json;
using namespace core::record;

namespace {

// Each entry pairs a JSON key with its member; builtin and company_id are not marked Required.
constexpr auto kWorkspace = table<Workspace>("Workspace",
    field<&Workspace::id>("id", Required),
    field<&Workspace::name>("name", Required),
    field<&Workspace::path>("path", Required),
    field<&Workspace::created_at>("created_at", Required),
    field<&Workspace::updated_at>("updated_at", Required),
    field<&Workspace::builtin>("builtin"),
    field<&Workspace::company_id>("company_id"));

}  // namespace

core::Result<Workspace> Workspace::from_json(const Json& v) { return kWorkspace.read(v); }
Json Workspace::to_json() const { return kWorkspace.write(*this); }

}  // namespace models
