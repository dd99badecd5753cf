/*
 * Stores paused workflow runs as files, hands them back, and works out how long a pause lasts. One
 * field table converts a record to JSON and back; save writes it under the run id, list and load
 * read it without taking it, and claim removes it for the one caller that goes on with the run.
 * Whatever is read from disk passes through read_record, so all readers agree on what a usable
 * record is. The last functions turn a configured duration into seconds and then into a deadline.
 */
#include "workflows/waits.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "workflows/store.hpp"

namespace workflows::waits {

namespace fs = std::filesystem;
using core::record::field;
using core::record::Required;

namespace {

// The workflow copy must be an object (the document reader also takes the array form).
struct ObjectWorkflow {
  static core::Status read(const Json& v, Workflow& out) {
    if (!v.is_object()) return core::json::invalid_type(v, "struct Workflow");
    return core::json::read_value(v, out);
  }
  static Json write(const Workflow& w) { return w.to_json(); }
};

// Drives both reading and writing. A member left out of this table is lost when the run is parked,
// and one added as Required makes records saved before the change unreadable, so list would pass
// them over.
constexpr auto kRecord = core::record::table<WaitingRecord>(
    "WaitingRecord", field<&WaitingRecord::run_id>("run_id", Required),
    field<&WaitingRecord::workspace>("workspace", Required),
    field<&WaitingRecord::workflow, ObjectWorkflow>("workflow", Required),
    field<&WaitingRecord::trigger>("trigger", Required), field<&WaitingRecord::wait_node>("wait_node", Required),
    field<&WaitingRecord::wait_kind>("wait_kind", Required), field<&WaitingRecord::channel>("channel", Required),
    field<&WaitingRecord::peer>("peer", Required), field<&WaitingRecord::pattern>("pattern", Required),
    field<&WaitingRecord::deadline_iso>("deadline_iso", Required),
    field<&WaitingRecord::context>("context", Required), field<&WaitingRecord::visited>("visited", Required),
    field<&WaitingRecord::stack>("stack", Required), field<&WaitingRecord::hops>("hops", Required),
    field<&WaitingRecord::transcripts>("transcripts", Required), field<&WaitingRecord::cost>("cost", Required),
    field<&WaitingRecord::started_at>("started_at", Required),
    field<&WaitingRecord::waits_taken>("waits_taken", Required));

constexpr double kU64Limit = 18446744073709551616.0;  // 2^64

// max(x, 1.0) rounded toward zero, saturating at the largest u64; not-a-number gives 1.
uint64_t at_least_one(double x) {
  // Not-a-number needs its own test because it compares false with everything. Examples: 0.2 gives
  // 1 and 2.9 gives 2.
  if (std::isnan(x) || x < 1.0) return 1;
  // The largest u64 has no exact double, so the limit is 2^64 itself; casting a value at or above
  // it would be undefined.
  if (x >= kU64Limit) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(x);
}

// A decimal floating-point number as a whole text: optional sign, digits with an optional
// point and fraction (at least one digit), optional exponent; or inf, infinity, nan.
std::optional<double> whole_number(std::string_view t) {
  // The text is checked by hand first because strtod alone would also take "0x10" and would stop
  // quietly at trailing text, reading "5m" as 5.
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == "inf" || body == "infinity" || body == "nan") {
    const double v = body == "nan" ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    return t[0] == '-' ? -v : v;
  }
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  // "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    size_t exp_digits = 0;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
    i = j;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, and the view may be a slice of a longer text, as it is when
  // parse_secs passes in the number before a unit.
  const std::string copy(t);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

core::Result<WaitingRecord> WaitingRecord::from_json(const Json& v) { return kRecord.read(v); }
Json WaitingRecord::to_json() const { return kRecord.write(*this); }

fs::path waiting_dir(const fs::path& root) { return root / "runs" / ".waiting"; }
// Does not check the id. save, load and claim test it before calling, and clear_for_workflow takes
// it from records that read_record has accepted.
fs::path path_for(const fs::path& root, const std::string& run_id) { return waiting_dir(root) / (run_id + ".json"); }

core::Status save(const fs::path& root, const WaitingRecord& record) {
  // The run id names the file: anything but one plain name would put it outside the folder.
  if (!is_path_part(record.run_id))
    return core::fail("cannot serialize wait: run id '" + record.run_id + "' cannot name a waiting record");
  std::error_code ec;
  fs::create_directories(waiting_dir(root), ec);
  if (ec) return core::fail("cannot create waiting dir: " + ec.message());
  std::string text;
  try {
    // Strict mode throws on text that is not valid UTF-8, which becomes a failed save rather than
    // a file that read_record would refuse later.
    text = record.to_json().dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return core::fail(std::string("cannot serialize wait: ") + e.what());
  }
  stores::atomic_write_text(path_for(root, record.run_id), text);
  return {};
}

// Every kind of failure gives the same empty result, so callers cannot tell a damaged file from
// one with a missing member.
std::optional<WaitingRecord> read_record(const std::string& text) {
  if (!core::text::is_valid_utf8(text)) return std::nullopt;
  auto value = core::json::parse_strict(text);
  if (!value.ok()) return std::nullopt;
  auto record = WaitingRecord::from_json(*value);
  if (!record.ok() || !is_path_part(record->run_id)) return std::nullopt;
  return std::move(*record);
}

// Leaves the file in place, so another caller may still claim the run afterwards.
std::optional<WaitingRecord> load(const fs::path& root, const std::string& run_id) {
  if (!is_path_part(run_id)) return std::nullopt;
  auto text = read_file(path_for(root, run_id));
  if (!text) return std::nullopt;
  return read_record(*text);
}

std::vector<WaitingRecord> list(const fs::path& root) {
  std::vector<WaitingRecord> out;
  std::error_code ec;
  // A folder that does not exist yet sets the error code, which ends the loop and gives an empty
  // list.
  for (fs::directory_iterator it(waiting_dir(root), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    auto text = read_file(it->path());
    if (!text) continue;
    if (auto record = read_record(*text)) out.push_back(std::move(*record));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WaitingRecord& a, const WaitingRecord& b) { return a.deadline_iso < b.deadline_iso; });
  return out;
}

// Works from list, so a record already claimed is not seen here and that run goes on.
void clear_for_workflow(const fs::path& root, const std::string& workflow_id) {
  for (const auto& record : list(root)) {
    if (record.workflow.id != workflow_id) continue;
    std::error_code ec;
    fs::remove(path_for(root, record.run_id), ec);
  }
}

std::optional<WaitingRecord> claim(const fs::path& root, const std::string& run_id) {
  if (!is_path_part(run_id)) return std::nullopt;
  const fs::path path = path_for(root, run_id);
  // "<run id>.json.claim-<id>": not a ".json" name, so list and load pass it over, and
  // unique per claimant, so two claims never share a file.
  fs::path claimed = path;
  claimed += ".claim-" + stores::new_id();
  // The rename comes before the read because it decides the winner: it moves the file in one step,
  // so a second caller finds the old name gone.
  if (std::rename(path.c_str(), claimed.c_str()) != 0) return std::nullopt;  // gone, or claimed first by another
  std::optional<WaitingRecord> record;
  if (auto text = read_file(claimed)) record = read_record(*text);
  if (!record) {
    // Unreadable: the file goes back where it was, untouched, as load would leave it.
    std::rename(claimed.c_str(), path.c_str());
    return std::nullopt;
  }
  std::error_code ec;
  // From here on the returned value is the only copy of the parked run. If the removal fails, the
  // leftover keeps its claim name, which list ignores.
  fs::remove(claimed, ec);
  return record;
}

// Tries the forms from plain to loose: JSON number, text that is a number as a whole, then number
// with unit. "90" gives 90, "1.5h" gives 5400 and -5 gives 1.
uint64_t parse_secs(const Json& value, uint64_t fallback) {
  // Unsigned values come first because the integer test below is true for them too, and reading a
  // very large one as signed would turn it negative.
  if (value.is_number_unsigned()) return std::max<uint64_t>(value.get<uint64_t>(), 1);
  if (value.is_number_integer()) return value.get<int64_t>() < 1 ? 1 : static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) return at_least_one(value.get<double>());
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  text = std::string(core::text::trim(text));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.empty()) return fallback;
  // Has to come before the split: "1e3" is 1000 here, but cut at the first letter it would read as
  // 1.
  if (auto whole = whole_number(text)) return at_least_one(*whole);

  size_t split = 0;
  while (split < text.size() && ((text[split] >= '0' && text[split] <= '9') || text[split] == '.')) ++split;
  const std::string_view number_part = std::string_view(text).substr(0, split);
  double number = static_cast<double>(fallback);
  if (auto n = whole_number(number_part)) number = *n;  // "", "." and "1.2.3" do not read
  const std::string_view rest = core::text::trim(std::string_view(text).substr(split));
  double unit = 1;
  // Days, hours and weeks go by the first letter, so "2 days" is 172800. Minutes need exactly "m"
  // or a word starting with "min"; "ms" therefore keeps the factor 1.
  if (rest.starts_with('d')) unit = 86400;
  else if (rest.starts_with('h')) unit = 3600;
  else if (rest.starts_with('w')) unit = 604800;
  else if (rest == "m" || (rest.size() >= 3 && rest.starts_with("min"))) unit = 60;
  // A product too large for the result becomes the largest u64, which deadline_iso_from_now in
  // turn limits to its last time.
  return at_least_one(number * unit);
}

std::string deadline_iso_from_now(uint64_t secs) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  const uint64_t room = static_cast<uint64_t>(kMax - now) / 1000000000;  // whole seconds left before the last time
  // The comparison comes before the multiplication so that the sum cannot overflow. With now at
  // 1700000000000000000 ns, room is 7523372036 seconds; one second more gives the last time.
  const int64_t at = secs > room ? kMax : now + static_cast<int64_t>(secs) * 1000000000;
  return stores::format_iso(at);
}

// Repeated ids collapse into one, and the order of the list is not kept.
std::set<std::string> to_visited_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace workflows::waits
