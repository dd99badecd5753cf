/*
 * Keeps memory entries as Markdown files, one per entry, with their fields in a front matter block
 * between two "---" marks. Loading goes from the file's text through the front matter parser,
 * which guesses the type of each value, to an entry whose missing or mistyped fields get defaults.
 * Saving first refuses values that this simple format could not give back, then renders and writes
 * the file. The id is not in the text: it comes from the file name, so the mapping from id to name
 * decides which entry is which. Files that cannot be read or are not UTF-8 are passed over.
 */
#include "memory/entry.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/parallel.hpp"
#include "core/read_to_end.hpp"
#include "core/record.hpp"
#include "core/unicode.hpp"
#include "memory/rank.hpp"
#include "stores/json_files.hpp"

namespace memory {

namespace fs = std::filesystem;
namespace text = core::text;
using core::record::field;

namespace {

// Reading and writing JSON share this table, so the two directions cannot drift apart in their key
// names. A new field of MemoryEntry needs a row here and, separately, handling in
// entry_from_text() and to_markdown().
constexpr auto kEntry = core::record::table<MemoryEntry>(
    "MemoryEntry", field<&MemoryEntry::id>("id", core::record::Required),
    field<&MemoryEntry::kind>("kind", core::record::Required),
    field<&MemoryEntry::tags>("tags", core::record::Required),
    field<&MemoryEntry::salience>("salience", core::record::Required),
    field<&MemoryEntry::created>("created", core::record::Required),
    field<&MemoryEntry::updated>("updated", core::record::Required),
    field<&MemoryEntry::recalls>("recalls", core::record::Required),
    field<&MemoryEntry::links>("links", core::record::Required),
    field<&MemoryEntry::body>("body", core::record::Required));

bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Both ends are stripped independently, so unpaired quotes go too. Double quotes go before single
// ones: "'a'" becomes a, but '"a"' keeps its double quotes.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return std::string(s);
}

// Accepts one optional sign and then digits alone; blanks, a bare sign or a value outside the
// 64-bit range give nothing.
std::optional<int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    int d = s[k] - '0';
    // Tests v * 10 - d before computing it. With v = -922337203685477580, d = 8 passes and lands
    // exactly on the minimum, while for d = 9 the bound becomes -922337203685477579 and the number
    // is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out
    // of range and negating it would overflow.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// Tries list, whole number and boolean before it settles for a string. Quotes keep a value from
// being a number here: "12" in quotes is a string, though as_int() still reads it. A decimal such
// as 0.5 also ends as a string, which entry_from_text() parses for the salience.
FmValue type_value(std::string_view v) {
  if (v.size() >= 2 && v.front() == '[' && v.back() == ']') return {parse_list_items(v.substr(1, v.size() - 2))};
  if (auto n = parse_i64(v)) return {*n};
  if (text::iequals_ascii(v, "true")) return {true};
  if (text::iequals_ascii(v, "false")) return {false};
  return {strip_quotes(v)};
}

std::optional<float> parse_float(std::string_view s) {
  s = text::trim(s);
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  float out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a float reads as infinity, too small as zero.
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    if (r.ptr != s.data() + s.size()) return std::nullopt;
    return static_cast<float>(d);
  }
  // The whole text must be the number: "1.5x" gives nothing, not 1.5.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

// Null when the key is missing or its value is not a list, so "tags = work" without brackets
// yields no tags. The pointer is into fm and lasts as long as that map entry.
const std::vector<std::string>* list_of(const FrontMatter& fm, const char* key) {
  auto it = fm.find(key);
  if (it == fm.end()) return nullptr;
  return std::get_if<std::vector<std::string>>(&it->second.value);
}

void append_list(std::string& out, const std::vector<std::string>& items) {
  out += "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    std::string v = items[i];
    for (auto& c : v)
      if (c == '"') c = '\'';
    out += "\"" + v + "\"";
  }
  out += "]\n";
}

}  // namespace

core::Result<MemoryEntry> MemoryEntry::from_json(const Json& v) { return kEntry.read(v); }
Json MemoryEntry::to_json() const { return kEntry.write(*this); }

// Strings are parsed as well, so a quoted number in a hand-edited file still counts; lists and
// booleans give nothing.
std::optional<int64_t> FmValue::as_int() const {
  if (auto* n = std::get_if<int64_t>(&value)) return *n;
  if (auto* s = std::get_if<std::string>(&value)) return parse_i64(text::trim(*s));
  return std::nullopt;
}

// Splits at all commas, quoted or not: the item "a, b" comes back as the two items a and b, which
// is why save() refuses values with commas. Items that are empty after trimming and unquoting are
// dropped.
std::vector<std::string> parse_list_items(std::string_view inner) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string item = strip_quotes(text::trim(piece));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Never fails. Text without an opening mark at its very start, or without a closing one, is taken
// whole as the body, and lines without "=" are ignored.
ParsedFile parse_frontmatter(std::string_view t) {
  ParsedFile out;
  std::string_view body_src = t;
  if (t.size() >= 3 && t.substr(0, 3) == "---") {
    // The first "---" after the opening ends the block, even in the middle of a line or value.
    // Writers must therefore keep three dashes out of the front matter; in the body they do no
    // harm, as it comes after the closing mark.
    size_t close = t.find("---", 3);
    if (close != std::string_view::npos) {
      std::string_view fm = t.substr(3, close - 3);
      body_src = t.substr(close + 3);
      size_t pos = 0;
      while (pos <= fm.size()) {
        size_t nl = fm.find('\n', pos);
        std::string_view line = fm.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = text::trim(line);
        if (!line.empty() && line[0] != '#') {
          size_t eq = line.find('=');
          if (eq != std::string_view::npos) {
            std::string key(text::trim(line.substr(0, eq)));
            // Just the first "=" separates, so "a = b=c" gives the key a and the value b=c. A key
            // that appears twice keeps its last value.
            out.front.insert_or_assign(std::move(key), type_value(text::trim(line.substr(eq + 1))));
          }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
      }
    }
  }
  out.body = std::string(text::trim(body_src));
  return out;
}

// Builds a complete entry from whatever the text holds, with defaults for the rest, so a damaged
// or hand-written file still loads.
MemoryEntry entry_from_text(std::string id, std::string_view t) {
  ParsedFile p = parse_frontmatter(t);
  const FrontMatter& fm = p.front;
  MemoryEntry e;
  e.id = std::move(id);
  if (auto* tags = list_of(fm, "tags")) e.tags = *tags;
  if (auto* links = list_of(fm, "links")) e.links = *links;
  // Links found in the body join those of the front matter without repeating them. They become
  // part of e.links, so a later save writes them into the front matter too.
  for (auto& l : body_links(p.body))
    if (std::find(e.links.begin(), e.links.end(), l) == e.links.end()) e.links.push_back(l);
  e.kind = "fact";
  if (auto it = fm.find("kind"); it != fm.end())
    if (auto* s = std::get_if<std::string>(&it->second.value)) e.kind = normalize_kind(*s);
  e.salience = 1.0f;
  if (auto it = fm.find("salience"); it != fm.end()) {
    // format_salience() writes 1.0 as "1", which reads back as a whole number, and 0.5 as "0.5",
    // which reads back as a string, so both types must be handled. Other types keep the default of
    // 1.
    if (auto* n = std::get_if<int64_t>(&it->second.value)) e.salience = static_cast<float>(*n);
    else if (auto* s = std::get_if<std::string>(&it->second.value)) e.salience = parse_float(*s).value_or(1.0f);
  }
  auto int_of = [&](const char* key) -> int64_t {
    auto it = fm.find(key);
    // Missing and unreadable numbers both become 0.
    return it == fm.end() ? 0 : it->second.as_int().value_or(0);
  };
  e.created = static_cast<uint64_t>(int_of("created"));
  e.updated = static_cast<uint64_t>(int_of("updated"));
  e.recalls = static_cast<uint32_t>(static_cast<uint64_t>(int_of("recalls")));
  e.body = std::move(p.body);
  return e;
}

// Path separators and dots are replaced as well, so an id cannot lead out of the folder: "../x"
// becomes "---x". Different ids can meet in one name: "a b" and "a.b" both give "a-b" and thus
// share a file.
std::string safe_file_stem(std::string_view id) {
  std::string out;
  size_t i = 0;
  while (i < id.size()) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x80) {
      out += is_safe_char(c) ? static_cast<char>(c) : '-';
      ++i;
    } else {
      text::next_code_point(id, i);  // one "-" per character, whatever its length
      out += '-';
    }
  }
  return out;
}

// Without a precision, std::to_chars writes the fewest digits that read back as the same float, so
// repeated saves do not drift. Fixed notation avoids exponents; the longest finite float has 39
// digits before the point, well within the buffer.
std::string format_salience(float v) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "1";
  return std::string(buf, r.ptr);
}

// Gives the reason as a phrase that save() puts into its message, or nothing when the value
// survives a round trip through append_list() and parse_list_items(). A double quote inside the
// value passes, and is stored as a single one.
std::optional<std::string> unstorable_list_value(std::string_view v) {
  if (v.find(',') != std::string_view::npos) return "contains a comma";
  if (v.find("---") != std::string_view::npos) return "contains three dashes in a row";
  if (v.find('\n') != std::string_view::npos || v.find('\r') != std::string_view::npos)
    return "contains a line break";
  std::string_view t = text::trim(v);
  // The reader trims and unquotes items, so white space or quotes at the ends would be lost. This
  // test comes before the one for emptiness, so a value of blanks alone is reported as white
  // space.
  if (t.size() != v.size()) return "begins or ends with white space";
  if (t.empty()) return "is empty";
  auto quote = [](char c) { return c == '"' || c == '\''; };
  if (quote(t.front()) || quote(t.back())) return "begins or ends with a quote";
  return std::nullopt;
}

// The reverse of entry_from_text(). The id is left out because the file name carries it, and the
// values are not checked here: save() does that first.
std::string MemoryEntry::to_markdown() const {
  std::string out = "---\nkind = \"" + kind + "\"\ntags = ";
  append_list(out, tags);
  out += "salience = " + format_salience(salience) + "\n";
  out += "created = " + std::to_string(created) + "\n";
  out += "updated = " + std::to_string(updated) + "\n";
  out += "recalls = " + std::to_string(recalls) + "\n";
  out += "links = ";
  append_list(out, links);
  out += "---\n";
  // Reading trims the body too, so trimming here makes a loaded and saved entry keep the same
  // text.
  out += std::string(text::trim(body));
  out += "\n";
  return out;
}

// Tags and kind are joined to the body so that a search for a tag finds entries whose text never
// mentions it.
std::string MemoryEntry::searchable() const {
  std::string out = body + " ";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) out += " ";
    out += tags[i];
  }
  out += " " + kind;
  return out;
}

// Takes the first line of the body that is not blank, or an empty string if there is none.
std::string MemoryEntry::preview() const {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t nl = body.find('\n', pos);
    std::string_view line = std::string_view(body).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) {
      // Counts characters, not bytes, so a multi-byte character is not cut. A line of 80 stays
      // whole; one of 81 becomes 79 and the ellipsis, again 80.
      if (text::char_count(line) > 80) return std::string(text::take_chars(line, 79)) + "…";
      return std::string(line);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return "";
}

std::string MemoryEntry::to_row(std::optional<float> score) const {
  std::string joined;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i) joined += ",";
    joined += tags[i];
  }
  // Large enough for any float in this format: up to 39 digits, a sign, the point and one decimal.
  // The rounding is for display; to_markdown() keeps the exact value.
  char sal[64];
  std::snprintf(sal, sizeof sal, "%.1f", static_cast<double>(salience));
  std::string out = "[" + id + "] kind=" + kind + " tags=[" + joined + "] salience=" + sal +
                    " recalls=" + std::to_string(recalls) + " updated=" + std::to_string(updated);
  if (score) {
    char sc[64];
    std::snprintf(sc, sizeof sc, "%.2f", static_cast<double>(*score));
    out += std::string(" score=") + sc;
  }
  return out + "\n" + preview();
}

namespace {

// The whole file with one open and plain reads (listings read thousands of small files).
std::optional<std::string> read_utf8_file(const fs::path& p) {
  auto s = core::read_file(p);
  if (!s || !text::is_valid_utf8(*s)) return std::nullopt;
  return s;
}

}  // namespace

// Drops the files that could not be read, so the result can be shorter than the list of files.
// Callers that must match entries to files need read_files(), which keeps the positions.
std::vector<MemoryEntry> MemoryStore::load_dir(const fs::path& folder) {
  std::vector<MemoryEntry> out;
  for (auto& e : read_files(entry_files(folder)))
    if (e) out.push_back(std::move(*e));
  return out;
}

// The order is whatever the directory gives, so callers that need a fixed order must sort. A
// missing or unreadable folder gives an empty list, not an error.
std::vector<fs::path> MemoryStore::entry_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    // A failure halfway ends the listing but keeps the files found so far.
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    std::string stem = p.stem().string();
    // The stem becomes the entry's id, and ids are handled as UTF-8 text from there on.
    if (stem.empty() || !text::is_valid_utf8(stem)) continue;
    std::error_code ec2;
    if (it->is_directory(ec2)) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::optional<MemoryEntry>> MemoryStore::read_files(const std::vector<fs::path>& files) {
  // Opening and reading each file is most of the cost: a long list is shared out to threads,
  // each entry landing in its file's place.
  std::vector<std::optional<MemoryEntry>> out(files.size());
  // The vector has its full size before the work starts and each call writes its own slot alone,
  // so no lock is needed and nothing moves in memory meanwhile.
  core::parallel_for_many(files.size(), [&](size_t i) { out[i] = load_one_file(files[i]); });
  return out;
}

std::optional<MemoryEntry> MemoryStore::load_one_file(const fs::path& file) {
  auto t = read_utf8_file(file);
  if (!t) return std::nullopt;
  return entry_from_text(file.stem().string(), *t);
}

// load_one(), save() and remove() all find their file through this function. A change to the
// mapping would leave existing files unreachable under their ids.
fs::path MemoryStore::file_of(const fs::path& folder, std::string_view id) {
  return folder / (safe_file_stem(id) + ".md");
}

std::optional<MemoryEntry> MemoryStore::load_one(const fs::path& folder, std::string_view id) {
  fs::path p = file_of(folder, id);
  std::error_code ec;
  if (fs::is_directory(p, ec)) return std::nullopt;
  auto t = read_utf8_file(p);
  if (!t) return std::nullopt;
  // The entry gets the id of the file, not the one asked for: asking for "a b" returns an entry
  // with the id "a-b".
  return entry_from_text(p.stem().string(), *t);
}

// All checks come before the disk is touched, so a refused entry leaves an existing file as it
// was.
core::Status MemoryStore::save(const fs::path& folder, const MemoryEntry& e) {
  for (const auto* list : {&e.tags, &e.links}) {
    const char* what = list == &e.tags ? "tag" : "link";
    for (const auto& v : *list)
      if (auto why = unstorable_list_value(v))
        return core::fail(std::string("The memory ") + what + " '" + v + "' " + *why +
                          ", which a memory file cannot keep.");
  }
  // The kind stands between double quotes on one line: a quote could be stripped on reading, three
  // dashes would end the front matter early, and a line feed would cut the value short.
  if (e.kind.find('"') != std::string::npos || e.kind.find("---") != std::string::npos ||
      e.kind.find('\n') != std::string::npos)
    return core::fail("The memory kind '" + e.kind + "' cannot be kept in a memory file.");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail("Cannot create the memory folder " + folder.string() + ": " + ec.message());
  return stores::write_text_atomically(file_of(folder, e.id), e.to_markdown());
}

// False both when there was no such file and when removing it failed, so a caller cannot tell the
// two apart.
bool MemoryStore::remove(const fs::path& folder, std::string_view id) {
  std::error_code ec;
  return fs::remove(file_of(folder, id), ec) && !ec;
}

}  // namespace memory
