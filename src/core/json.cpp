/*
 * Turns JSON text into a tree and back, and copies tree values into C++ variables with type and
 * range checks. Text runs through the library's SAX parser into one of two builders: one keeps the
 * last value of a repeated name, the other keeps every member. Both stop at the nesting limit and
 * hold the error text that the parse function returns. The typed readers work on the finished
 * tree, and RecordReader runs a reader for each member it knows.
 */
#include "core/json.hpp"
#include "core/json_located.hpp"

#include <charconv>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <sstream>

#include "core/unicode.hpp"

namespace core::json {
namespace {

std::string clean_parse_error(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> "line 1, column 2: ..."
  auto pos = what.find("parse error");
  if (pos != std::string::npos) what = what.substr(pos);
  auto at = what.find(" at ");
  if (at != std::string::npos && at < 20) what = what.substr(at + 4);
  return "invalid JSON: " + what;
}

constexpr const char* kTooDeep = "invalid JSON: nested more than 512 levels deep";

// The library's own value builder (repeated names keep their last value), refusing to open
// a container deeper than the limit before anything below it is built.
class DepthLimitedDom {
 public:
  // The false tells the library's builder not to throw; syntax errors arrive as text through
  // parse_error below.
  explicit DepthLimitedDom(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t&) { return false; }
  // The depth check runs first, so a refused container never reaches the library's builder.
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = clean_parse_error(ex.what());
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // Counts the containers now open; end_object and end_array count back down. With 512 open the
  // next one is refused, and the error is set here because the parser itself only reports false.
  bool deeper() {
    if (depth_ >= kMaxDepth) {
      error_ = kTooDeep;
      return false;
    }
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t depth_ = 0;
  std::string error_;
};

// Builds a Json value from SAX events; object members are appended, never merged, so a
// repeated name stays visible to the record readers.
class KeepAllBuilder {
 public:
  explicit KeepAllBuilder(Json& root, const size_t* read = nullptr, std::vector<size_t>* ends = nullptr)
      : root_(root), read_(read), ends_(ends) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  // Appends the member with a null placeholder and remembers where its value goes; the next value
  // event fills that slot. Appending without a lookup is what keeps repeated names.
  bool key(std::string& k) {
    auto& o = stack_.back()->get_ref<Json::object_t&>();
    o.push_back({std::move(k), Json()});
    slot_ = &o.back().second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = clean_parse_error(ex.what());
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  // With an `ends` list: one entry per value in document order, the count of characters
  // read when the value ended (a container's entry is filled when it closes).
  size_t note_start(const Json& v) {
    if (!ends_) return 0;
    // The lexer has read one character past a number to see where it ends.
    ends_->push_back(v.is_number() && *read_ > 0 ? *read_ - 1 : *read_);
    return ends_->size() - 1;
  }
  // A container's entry in the list was written when it opened, so it is overwritten here with the
  // count at its closing bracket. For "[1,2]" the list ends as 5, 2, 4: the array first, then its
  // two numbers.
  bool close() {
    stack_.pop_back();
    if (ends_) {
      (*ends_)[open_.back()] = *read_;
      open_.pop_back();
    }
    return true;
  }
  // Puts a value at the root, at the end of the open array or in the slot of the last key, and
  // returns its address. Addresses on the stack stay valid because a parent gets no new element
  // until its open child has closed.
  Json* place(Json v) {
    // Must come before the moves below, since it looks at the value's type.
    const size_t slot = note_start(v);
    if (ends_ && (v.is_object() || v.is_array())) open_.push_back(slot);
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->get_ref<Json::array_t&>().push_back(std::move(v));
      return &top->get_ref<Json::array_t&>().back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) { place(std::move(v)); return true; }
  bool open(Json v) {
    // Checked before the value is placed, so a refused container leaves no trace in the tree or in
    // the list of ends.
    if (stack_.size() >= kMaxDepth) {
      error_ = kTooDeep;
      return false;
    }
    stack_.push_back(place(std::move(v)));
    return true;
  }

  Json& root_;
  const size_t* read_;
  std::vector<size_t>* ends_;
  // Indexes into the list of ends for the containers still open, innermost last; used only when
  // there is such a list.
  std::vector<size_t> open_;
  std::vector<Json*> stack_;
  // Set by key() and used up by the value that follows; a later append to the same object may move
  // the members and leave it stale.
  Json* slot_ = nullptr;
  std::string error_;
};

// A character pointer that counts the characters the parser has taken from it.
struct CountingChars {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p;
  // Shared by all copies of the iterator, so the count survives the parser copying it; advancing
  // two copies would count the same characters twice.
  size_t* read;
  const char& operator*() const { return *p; }
  CountingChars& operator++() {
    ++p;
    ++*read;
    return *this;
  }
  CountingChars operator++(int) {
    CountingChars old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingChars& o) const { return p == o.p; }
  bool operator!=(const CountingChars& o) const { return p != o.p; }
};

// Keeps a whole float recognisable as a float: 5 becomes "5.0". The search for "n" leaves "inf"
// and "nan" without a suffix.
std::string float_text(double d) {
  std::ostringstream o;
  o.precision(17);
  o << d;
  std::string s = o.str();
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  Json root;
  KeepAllBuilder b(root);
  // The final true makes the parser refuse anything but white space after the value.
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
  if (!ok) return fail(b.error());
  return root;
}

Result<Json> parse_strict_located(std::string_view text, std::vector<size_t>& ends) {
  Json root;
  size_t read = 0;
  // Drops entries of an earlier parse, so indexes match this document's values. After a failure
  // the list holds only the values reached so far.
  ends.clear();
  KeepAllBuilder b(root, &read, &ends);
  CountingChars first{text.data(), &read}, last{text.data() + text.size(), &read};
  bool ok = Json::sax_parse(first, last, &b, Json::input_format_t::json, true);
  if (!ok) return fail(b.error());
  return root;
}

Result<Json> parse(std::string_view text) {
  Json root;
  DepthLimitedDom b(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true);
  if (!ok) return fail(b.error());
  return root;
}

std::string dump_pretty(const Json& v) {
  // The replace handler matters: by default the library throws on invalid UTF-8 while dumping.
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_compact(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + dump_compact(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& found, std::string_view expected) {
  return Error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

Status read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get_ref<const std::string&>();
  return {};
}

// Negative integers fail as an invalid value, while other kinds, floats such as 5.0 included, fail
// as an invalid type. As in the other number readers, `out` is written only on success.
Status read_value(const Json& v, uint64_t& out) {
  if (v.is_number_unsigned()) { out = v.get<uint64_t>(); return {}; }
  // Values built in code from a signed integer are stored signed even when not negative.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) { out = static_cast<uint64_t>(v.get<int64_t>()); return {}; }
  if (v.is_number_integer()) return Error("invalid value: " + describe(v) + ", expected u64");
  return invalid_type(v, "u64");
}

Status read_value(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Checked before the cast: 9223372036854775808 is one past the largest signed value and would
    // turn negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error("invalid value: " + describe(v) + ", expected i64");
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) { out = v.get<int64_t>(); return {}; }
  return invalid_type(v, "i64");
}

Status read_value(const Json& v, uint32_t& out) {
  uint64_t u = 0;
  if (!v.is_number_integer()) return invalid_type(v, "u32");
  if (!v.is_number_unsigned() && v.get<int64_t>() < 0) return Error("invalid value: " + describe(v) + ", expected u32");
  u = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
  if (u > std::numeric_limits<uint32_t>::max()) return Error("invalid value: " + describe(v) + ", expected u32");
  out = static_cast<uint32_t>(u);
  return {};
}

Status read_value(const Json& v, int32_t& out) {
  int64_t i = 0;
  if (!v.is_number_integer()) return invalid_type(v, "i32");
  if (v.is_number_unsigned()) {
    // The unsigned value is checked before it becomes signed; otherwise 18446744073709551615 would
    // turn into -1 and pass the range check below.
    if (v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
      return Error("invalid value: " + describe(v) + ", expected i32");
    i = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    i = v.get<int64_t>();
  }
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())
    return Error("invalid value: " + describe(v) + ", expected i32");
  out = static_cast<int32_t>(i);
  return {};
}

Status read_value(const Json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

Status read_value(const Json& v, float& out) {
  double d = 0;
  TV_CHECK(read_value(v, d));
  out = static_cast<float>(d);
  return {};
}

// Widening 0.6f directly would give a double that prints as 0.6000000238418579. Going through the
// shortest float text, "0.6", gives the double nearest to 0.6 instead. to_chars writes no
// terminator, which strtod needs.
Json write_value(float v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  return Json(std::strtod(buf, nullptr));
}

Status read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Status read_value(const Json& v, Json& out) {
  out = v;
  return {};
}

// Goes through the members in document order, so the first bad or repeated one decides the error.
// Fields read before a failure keep their new values, so the caller should not use a half-read
// record.
Status RecordReader::read(const Json& v) const {
  if (!v.is_object()) return invalid_type(v, "struct " + struct_name_);
  std::vector<bool> seen(fields_.size(), false);
  for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
    // The field count stands for "no match" and also keeps the search going until a field is
    // found.
    size_t idx = fields_.size();
    for (size_t i = 0; i < fields_.size() && idx == fields_.size(); ++i) {
      if (fields_[i].key == key) idx = i;
      for (const auto& a : fields_[i].aliases)
        if (a == key) idx = i;
    }
    if (idx == fields_.size()) continue;  // unknown key
    // A key and its alias share one index, so both in one object count as a repeat, reported under
    // the main key. Repeats show up only in trees that kept them, as parse_strict does.
    if (seen[idx]) return Error("duplicate field `" + fields_[idx].key + "`");
    seen[idx] = true;
    TV_CHECK(fields_[idx].read(value));
  }
  // A required field given as null counts as present here; its reader decides whether null is
  // acceptable.
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].need == Need::Required && !seen[i])
      return Error("missing field `" + fields_[i].key + "`");
  return {};
}

// Returns a pointer into `o`, valid only while `o` lives and is not changed. If a name is
// repeated, the first member is found.
const Json* get(const Json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(key));
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& o, std::string_view key) {
  const Json* v = get(o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Json& o, std::string_view key) {
  const Json* v = get(o, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> get_int(const Json& o, std::string_view key) {
  const Json* v = get(o, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // Integers above the signed range count as absent instead of wrapping to a negative number.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return v->get<int64_t>();
}

std::optional<double> get_number(const Json& o, std::string_view key) {
  const Json* v = get(o, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

namespace {

// Whether any of the eight bytes at `p` is below 0x20, a '"' or a '\\'.
bool needs_escape(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  // Subtracting 0x20 sets a byte's high bit when the byte was smaller: 0x0A gives 0xEA, but 0x41
  // gives 0x21. Masking with ~w drops bytes that had the bit already, such as UTF-8 ones. A borrow
  // can mark a neighbour wrongly only beside a real hit, so the yes or no stays right.
  uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) != 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  if (!core::text::is_valid_utf8(text)) {
    // Invalid bytes are replaced as the JSON library replaces them.
    out += dump_compact(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the text not copied yet. For "ab", a newline and "cd", "ab" is copied at index 2, the
  // start moves to 3, and "cd" is copied after the loop.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them needs escaping (a control character, a
    // quotation mark or a backslash); most text is long runs of such bytes.
    while (i + 8 <= text.size() && !needs_escape(text.data() + i)) i += 8;
    // The skip above can land exactly on the end, where there is no byte left to look at.
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The skip stops when one of the next eight bytes needs escaping, which need not be this one.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace core::json
