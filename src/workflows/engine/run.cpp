#include "workflows/engine/run.hpp"

#include "core/record.hpp"

namespace workflows::engine {
namespace {

using core::record::field;
using core::record::Required;

constexpr auto kHop = core::record::table<Hop>("Hop", field<&Hop::node>("node", Required),
                                               field<&Hop::route>("route", Required), field<&Hop::at>("at", Required));

constexpr auto kRun = core::record::table<Run>(
    "Run", field<&Run::id>("id", Required), field<&Run::workflow_id>("workflow_id", Required),
    field<&Run::version>("version"), field<&Run::trigger>("trigger"), field<&Run::status>("status"),
    field<&Run::context>("context"), field<&Run::hops>("hops"), field<&Run::cost>("cost"),
    field<&Run::started_at>("started_at"), field<&Run::finished_at>("finished_at"), field<&Run::error>("error"),
    field<&Run::transcripts>("transcripts"));

}  // namespace

core::Result<Hop> Hop::from_json(const Json& v) { return kHop.read(v); }
Json Hop::to_json() const { return kHop.write(*this); }
core::Result<Run> Run::from_json(const Json& v) { return kRun.read(v); }
Json Run::to_json() const { return kRun.write(*this); }

}  // namespace workflows::engine
