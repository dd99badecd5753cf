// The lenient reader of the channel records. Each record lists its fields once in a
// core::record table; this reader walks that table over a JSON object or over the record's
// positional form (an array of the field values in table order), with the rules every
// channel record shares: exact keys, unknown keys skipped, a repeated key refused, only the
// fields' own types accepted (null only where a field takes any value or an optional), and
// absent keys defaulted. The positional form is read only, never written.
//
// Entry points: read_text (a stored file), read_body (a request body; its errors begin with
// the path of the failing key, e.g. "capabilities.inputs[0].id: missing field `id`") and
// read_parsed (a value parsed already). A record read as part of a TOML document takes
// surplus positional values as ignored instead of refused (ReadSource::Toml).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/result.hpp"

namespace connectors::reader {

using core::Error;
using core::Result;
using core::Status;
using core::json::Json;

enum class ReadSource { Json, Toml };

// What the read in progress on this thread knows: where its value came from, and the path
// of the failing key as the failure unwinds (innermost segment first).
struct ReadContext {
  ReadSource source = ReadSource::Json;
  std::vector<std::string> path;
  size_t depth = 0;  // records being read; the outermost one starts a fresh path
};
ReadContext& context();

// Sets the source of the reads on this thread for its lifetime.
class ReadScope {
 public:
  explicit ReadScope(ReadSource source);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  ReadSource saved_;
};

// Marks the reading of one record; the outermost forgets the path of an earlier read.
class RecordScope {
 public:
  RecordScope() {
    if (context().depth++ == 0) context().path.clear();
  }
  ~RecordScope() { --context().depth; }
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;
};

// The path of the last failure: keys joined by ".", list positions as "[i]".
std::string failure_path();

inline void note_segment(std::string segment) { context().path.push_back(std::move(segment)); }

Error length_error(size_t found, std::string_view record, size_t fields);

// Reads a record of `table` from `v`.
template <class R, size_t N>
Status read_record(const core::record::Table<R, N>& table, const Json& v, R& out) {
  RecordScope scope;
  const auto& fields = table.fields();
  if (v.is_array()) {
    const auto& items = v.get_ref<const Json::array_t&>();
    if (items.size() > N && context().source == ReadSource::Json) return length_error(items.size(), table.name(), N);
    const size_t n = items.size() < N ? items.size() : N;
    for (size_t i = 0; i < n; ++i)
      if (fields[i].read)
        if (auto s = fields[i].read(items[i], out); !s) {
          note_segment("[" + std::to_string(i) + "]");
          return s;
        }
    for (size_t i = n; i < N; ++i)
      if (fields[i].required) return length_error(n, table.name(), N);
    return {};
  }
  if (!v.is_object()) return core::json::invalid_type(v, "struct " + std::string(table.name()));
  bool seen[N] = {};
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    size_t idx = N;
    for (size_t i = 0; i < N; ++i)
      if (fields[i].key == key) {
        idx = i;
        break;
      }
    if (idx == N) continue;
    if (seen[idx]) {
      note_segment(key);
      return Error("duplicate field `" + key + "`");
    }
    seen[idx] = true;
    if (fields[idx].read)
      if (auto s = fields[idx].read(value, out); !s) {
        note_segment(key);
        return s;
      }
  }
  for (size_t i = 0; i < N; ++i)
    if (fields[i].required && !seen[i]) {
      note_segment(std::string(fields[i].key));
      return Error("missing field `" + std::string(fields[i].key) + "`");
    }
  return {};
}

// A list whose failing element is named by its position in the path.
struct ListCodec {
  template <class T>
  static Status read(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return core::json::invalid_type(v, "a sequence");
    std::vector<T> items;
    items.reserve(v.size());
    size_t i = 0;
    for (const auto& e : v) {
      T item{};
      if (auto s = core::json::read_value(e, item); !s) {
        note_segment("[" + std::to_string(i) + "]");
        return s;
      }
      items.push_back(std::move(item));
      ++i;
    }
    out = std::move(items);
    return {};
  }
  template <class T>
  static Json write(const std::vector<T>& v) { return core::json::write_value(v); }
};

// Any JSON value, taken as it is; a member name repeated inside it keeps its last value
// (in the place of its first), as an ordinary parse would.
Json collapse_repeated_names(const Json& v);
struct AnyValueCodec {
  static Status read(const Json& v, Json& out) {
    out = collapse_repeated_names(v);
    return {};
  }
  static Json write(const Json& v) { return v; }
};

// The three entry points, for any record with `static Result<R> from_json(const Json&)`.
template <class R>
Result<R> read_parsed(const Json& v) {
  ReadScope scope(ReadSource::Json);
  return R::from_json(v);
}

template <class R>
Result<R> read_text(std::string_view text) {
  auto v = core::json::parse_strict(text);
  if (!v) return std::move(v).error();
  return read_parsed<R>(*v);
}

template <class R>
Result<R> read_body(std::string_view text) {
  auto v = core::json::parse_strict(text);
  if (!v) return std::move(v).error();
  ReadScope scope(ReadSource::Json);
  auto r = R::from_json(*v);
  if (r) return r;
  std::string path = failure_path();
  return Error(path.empty() ? r.error().message : path + ": " + r.error().message);
}

}  // namespace connectors::reader
