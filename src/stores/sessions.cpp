#include "stores/sessions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <unordered_set>

#include "core/unicode.hpp"
#include "stores/json_files.hpp"
#include "stores/quick_json.hpp"

namespace stores::sessions {
namespace fs = std::filesystem;
namespace {

constexpr const char* kKeysFile = "session_keys.json";
// Costs closer than this count as equal, so rounding noise in a recomputed sum does not make
// loading rewrite the files.
constexpr double kCostEpsilon = 1e-12;

// An unset or empty HOME falls through to the password database. The entry's strings live in the
// local buffer, so the folder is copied into a path before returning.
std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// A JSON integer that is not negative (a float, even 3.0, is not one).
std::optional<uint64_t> as_u64(const Json& v) {
  // Unsigned values are taken first: one above the signed 64-bit range would come out negative if
  // read through int64_t below.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// A value of another JSON type leaves the field as it was, so a malformed change is dropped
// without an error.
void set_text(std::string& field, const Json& v) {
  if (v.is_string()) field = v.get<std::string>();
}

// The timestamps are compared as texts, which gives time order only while all of them are written
// in one format that sorts that way.
bool newer_first(const models::Session& a, const models::Session& b) { return a.updated_at > b.updated_at; }

size_t ascii_digit_count(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// Peers with a long run of digits are phone numbers, written in many ways; compare their
// canonical form. Anything else is compared as it is.
std::string normalize_identity(std::string_view s) {
  // Ten ASCII digits are the least that counts as a phone number: "0912 345 6789" has eleven and
  // becomes "+989123456789", while an id of nine digits is left alone. Digits of other scripts do
  // not count towards this limit.
  if (ascii_digit_count(s) > 9) return normalize_mobile(s);
  return std::string(s);
}

// The same value written the same way: unlike ==, 1 and 1.0 (or 0.0 and -0.0) differ.
bool same_json(const Json& a, const Json& b) {
  // Signed and unsigned integers are separate types here, so the same number held the other way
  // counts as different. For the caller that only means one part is serialised again.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Members are compared pairwise in iteration order, so equal members in another order count
      // as different. The size check above lets one end test serve both iterators.
      auto x = a.items().begin();
      auto y = b.items().begin();
      for (; x != a.items().end(); ++x, ++y)
        if (x.key() != y.key() || !same_json(x.value(), y.value())) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_json(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      // Compared by bytes, a NaN also equals an identical NaN, which == would deny.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// The messages of a parsed session file, taking their parts out of it instead of copying
// them (a long chat is mostly parts): each message is read with an empty parts list, which
// any list of parts would pass as well, and then given its own.
std::optional<std::vector<models::Message>> read_messages(Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<models::Message> out;
  out.reserve(list.size());
  for (auto& item : list) {
    Json parts;
    if (item.is_object())
      if (auto p = item.find("parts"); p != item.end() && p->is_array()) {
        // The emptied member is set back to an empty array at once, because from_json still reads
        // this item.
        parts = std::move(*p);
        *p = Json::array();
      }
    auto m = models::Message::from_json(item);
    // One bad message rejects the whole list. Earlier items have given up their parts by then, so
    // the document cannot be read a second time after a failure.
    if (!m) return std::nullopt;
    // `parts` is still null when the item had no parts array; the message then keeps whatever
    // from_json gave it.
    if (parts.is_array()) m->parts = std::move(parts.get_ref<Json::array_t&>());
    out.push_back(std::move(*m));
  }
  return out;
}

template <class T>
std::optional<std::vector<T>> read_list(const Json& v) {
  std::vector<T> out;
  if (!core::json::read_value(v, out).ok()) return std::nullopt;
  return out;
}

}  // namespace

// Keeps only the digits, with Arabic-Indic and Persian ones turned into ASCII, and gives them an
// international form. "9123456789" (ten digits from 9) and "09123456789" (eleven from 0) both
// become "+989123456789"; "989123456789" fits neither rule and just gets the plus, so all three
// meet. Text without digits gives an empty string.
std::string normalize_mobile(std::string_view text) {
  std::string digits;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = core::text::next_code_point(text, i);
    if (cp >= U'0' && cp <= U'9') digits += static_cast<char>(cp);
    else if (cp >= 0x0660 && cp <= 0x0669) digits += static_cast<char>('0' + (cp - 0x0660));
    else if (cp >= 0x06F0 && cp <= 0x06F9) digits += static_cast<char>('0' + (cp - 0x06F0));
  }
  if (digits.empty()) return "";
  if (digits.size() == 10 && digits[0] == '9') return "+98" + digits;
  if (digits.size() == 11 && digits[0] == '0') return "+98" + digits.substr(1);
  return "+" + digits;
}

// The input count includes cached tokens, so these are taken out before the full input price
// applies, and each subtraction stops at zero because an unsigned result would wrap. Prices are
// per million tokens: input 1000 with cache_read 600 and cache_write 100 leaves 300 uncached,
// which at an input price of 2 cost 0.0006.
double message_cost(const models::MessageTokens& t, const ModelPrices& p) {
  uint64_t uncached = t.input > t.cache_read ? t.input - t.cache_read : 0;
  uncached = uncached > t.cache_write ? uncached - t.cache_write : 0;
  constexpr double M = 1000000.0;
  // Reasoning tokens are part of `output` (the model client counts them there) and are
  // priced with it, never a second time; this is the rule llm::modelinfo::usage_cost uses.
  double cost = static_cast<double>(t.output) / M * p.output;
  cost += static_cast<double>(uncached) / M * p.input;
  cost += static_cast<double>(t.cache_read) / M * p.cache_read;
  cost += static_cast<double>(t.cache_write) / M * p.cache_write;
  return cost;
}

// Without `dir` the default folder under the home directory is used, or the same path under the
// working directory when no home is found. All files are read before the constructor returns; with
// repair_files false, the fixes made while loading stay in memory.
SessionStore::SessionStore(std::optional<fs::path> dir, PriceLookup prices, bool repair_files)
    : prices_(std::move(prices)), repair_files_(repair_files) {
  if (dir) {
    dir_ = *dir;
  } else {
    dir_ = home_dir().value_or(fs::path(".")) / ".tolvane" / "sessions";
  }
  load();
}

void SessionStore::load() {
  // Bindings first; a file that exists but is not an object of texts is kept for the user
  // (moved aside on the first save over it) and the store starts without bindings.
  fs::path keys_path = dir_ / kKeysFile;
  StoreText kt = read_store_text(keys_path);
  if (kt.state == FileState::Ok) {
    auto v = core::json::parse(kt.text);
    // Gathered apart from keys_, so a single entry that is not a text discards the whole set
    // instead of leaving half of it.
    std::unordered_map<std::string, std::string> keys;
    bool ok = v.ok() && v->is_object();
    if (ok) {
      for (const auto& [k, val] : v->items()) {
        if (!val.is_string()) { ok = false; break; }
        keys[k] = val.get<std::string>();
      }
    }
    if (ok) keys_ = std::move(keys);
    else note_damaged(keys_path);
  }

  std::error_code ec;
  // A failure here needs no check of its own: opening the folder just below then fails too, and
  // the store starts without sessions.
  fs::create_directories(dir_, ec);
  fs::directory_iterator it(dir_, ec);
  if (ec) return;
  // The increment that takes an error code does not throw, so a folder that fails midway keeps the
  // sessions read so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".json" || path.stem().empty()) continue;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    // File names may hold any bytes, while ids end up in JSON, which must be valid UTF-8.
    std::string id = core::text::repair_utf8(path.stem().string());
    StoreText st = read_store_text(path);
    if (st.state != FileState::Ok) continue;  // missing, empty, or unreadable (noted)
    // Long chats make large files: the quick reader takes them, the general parser whatever
    // it leaves (and reports what is damaged).
    std::optional<Json> quick = quick_parse(st.text);
    core::Result<Json> parsed = quick ? core::Result<Json>(std::move(*quick)) : core::json::parse(st.text);
    if (!parsed) {
      note_damaged(path);
      continue;
    }
    const Json& file = *parsed;
    // The bindings file is read like any other; it simply holds no session.
    const bool session_file = path.filename() != kKeysFile;
    if (session_file && !file.is_object()) note_damaged(path);
    const Json* session_v = core::json::get(file, "session");
    const Json* messages_v = core::json::get(file, "messages");
    const Json* todos_v = core::json::get(file, "todos");

    // A missing session member is read as an empty object, and a failure then is not noted as
    // damage; only a member that is present, not null and unreadable is.
    auto session = models::Session::from_json(session_v ? *session_v : Json::object());
    if (session) sessions_.insert_or_assign(id, std::move(*session));
    else if (session_file && session_v && !session_v->is_null()) note_damaged(path);

    // The parsed document is ours: the messages take their parts out of it.
    Json* own_messages = file.is_object() && messages_v ? &(*parsed)["messages"] : nullptr;
    auto messages = own_messages ? read_messages(*own_messages)
                                 : std::optional<std::vector<models::Message>>(std::vector<models::Message>{});
    if (messages) messages_.insert_or_assign(id, wrap(std::move(*messages)));
    else if (session_file) note_damaged(path);

    auto todos = read_list<models::Todo>(todos_v ? *todos_v : Json::array());
    if (todos) todos_.insert_or_assign(id, std::move(*todos));
    else if (session_file) note_damaged(path);
  }

  // A process that ended mid-turn left "working" behind and its reply unfinished; no turn
  // runs now. A guest leaves the replies alone: the owner beside it may be running them.
  std::vector<std::string> working;
  for (auto& [id, s] : sessions_)
    if (s.state == "working") {
      s.state = models::default_idle();
      working.push_back(id);
    }
  if (repair_files_) {
    // The replies are closed before the sessions are saved, so one write per session carries both
    // the idle state and the error part.
    complete_cut_short(working);
    for (const auto& id : working) save_session(id);
  }

  // A queued flag found in a file belongs to a send that was lost with the earlier process. It is
  // cleared in memory and reaches the disk with the session's next save.
  queues_.clear();
  for (auto& [id, list] : messages_)
    for (auto& m : list)
      if (m.msg.queued) {
        m.msg.queued = false;
        m.invalidate_members();
      }

  // Comes last because it may save every session, and those files should already hold the closed
  // replies and the cleared flags.
  recompute_costs();
}

// Looks at the last assistant message of each session only, and takes an empty completed_at as the
// sign that it was cut short. A completed one is left alone even when a user message follows it.
// Each reply closed here is recorded in cut_short_.
void SessionStore::complete_cut_short(const std::vector<std::string>& session_ids) {
  const std::string error_text = std::string("Error: ") + kCutShortMessage;
  for (const auto& id : session_ids) {
    auto it = messages_.find(id);
    if (it == messages_.end()) continue;
    auto& list = it->second;
    auto last = std::find_if(list.rbegin(), list.rend(), [](const StoredMessage& m) { return m.msg.role == "assistant"; });
    if (last == list.rend() || !last->msg.completed_at.empty()) continue;
    models::Message& m = last->msg;
    // What the turn had stored stays; the error part closes it, as a failed run would.
    Json part = Json::object();
    part["type"] = "text";
    part["text"] = error_text;
    part["agent"] = m.agent;
    m.parts.push_back(std::move(part));
    // The content is replaced, not extended; earlier text survives only as far as the parts hold
    // it.
    m.content = error_text;
    m.completed_at = now_iso();
    // Both the parts and the other members changed, hence the full invalidation instead of
    // invalidate_members.
    last->invalidate();
    cut_short_.push_back(CutShort{id, m.id});
  }
}

// Prices the messages again with the current lookup and refreshes the session totals. A message
// without a model id, or a store without a lookup, keeps the stored cost, which still counts in
// the total. Once any value has moved by more than the epsilon, all sessions are saved, not just
// those that changed.
void SessionStore::recompute_costs() {
  bool changed = false;
  for (auto& [id, list] : messages_) {
    double total = 0;
    for (auto& stored : list) {
      models::Message& m = stored.msg;
      if (!m.model_id.empty() && prices_) {
        double cost = message_cost(m.tokens, prices_(m.model_id));
        if (std::fabs(cost - m.cost) > kCostEpsilon) {
          m.cost = cost;
          stored.invalidate_members();
          changed = true;
        }
      }
      total += m.cost;
    }
    // Messages can be present without a session entry, when the file's session member could not be
    // read; their total is then dropped.
    auto s = sessions_.find(id);
    if (s != sessions_.end() && std::fabs(total - s->second.cost) > kCostEpsilon) {
      s->second.cost = total;
      changed = true;
    }
  }
  if (!changed || !repair_files_) return;
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  for (const auto& id : ids) save_session(id);
}

// On nullopt the callers neither write nor delete a file, though the session may still live in
// memory. Colons are accepted: "a:b" gives "a:b.json".
std::optional<fs::path> SessionStore::file_of(const std::string& session_id) const {
  // Ids reach here from requests too: only a plain file name may become a path, and never
  // the name of the bindings file.
  if (session_id.empty() || session_id == "." || session_id == ".." ||
      session_id.find('/') != std::string::npos || session_id.find('\0') != std::string::npos ||
      session_id == "session_keys")
    return std::nullopt;
  return dir_ / (session_id + ".json");
}

// Entries start with empty cached texts, which build_text takes as not built yet.
SessionStore::MessageList SessionStore::wrap(std::vector<models::Message> list) {
  MessageList out;
  out.reserve(list.size());
  for (auto& m : list) out.push_back(StoredMessage{std::move(m), {}});
  return out;
}

// Copies the messages alone, so callers receive neither the cached texts nor a way to change a
// message behind the cache.
std::vector<models::Message> SessionStore::unwrap(const MessageList& list) {
  std::vector<models::Message> out;
  out.reserve(list.size());
  for (const auto& m : list) out.push_back(m.msg);
  return out;
}

namespace {

// Pretty JSON of a value nested `depth` levels deep in a pretty-printed document: the
// serialiser writes every line break as structure (line breaks inside strings are escaped),
// so shifting each following line gives what the whole-document serialiser writes there.
void append_nested(std::string& out, const Json& v, size_t depth) {
  std::string text = core::json::dump_pretty(v);
  // At depth 2 each line after the first gets four more spaces. The first line gets none, so the
  // caller has to write whatever stands before the value.
  const std::string indent(2 * depth, ' ');
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.append(text, from, nl + 1 - from);
    out += indent;
    from = nl + 1;
  }
  out.append(text, from, std::string::npos);
}

}  // namespace

namespace {

// Appends the compact form of a value from its pretty text (what dump_pretty wrote, possibly
// shifted by an indentation): the white space outside strings left out.
void append_compacted(std::string& out, std::string_view pretty) {
  const char* p = pretty.data();
  const char* const end = p + pretty.size();
  while (p < end) {
    // Structure up to the next string: spaces and line breaks dropped.
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (!q) q = end;
    // The pretty text has no tabs or carriage returns between its tokens, so these two characters
    // are all there is to drop.
    for (const char* c = p; c < q; ++c)
      if (*c != ' ' && *c != '\n') out += *c;
    if (q == end) break;
    // A string, copied whole: it ends at the first quote no backslash escapes.
    const char* e = q + 1;
    while (e < end) {
      e = static_cast<const char*>(std::memchr(e, '"', static_cast<size_t>(end - e)));
      if (!e) {
        // A string without a closing quote is copied up to the end of the input.
        e = end;
        break;
      }
      // An even run of backslashes is made of escaped backslashes, so the quote after it ends the
      // string; after an odd run the quote itself is escaped and belongs to the text. The count
      // stops at the opening quote, so it never reaches back into the structure before it.
      size_t backslashes = 0;
      for (const char* b = e - 1; b > q && *b == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) break;
      // Steps past the escaped quote; without this memchr would find the same one again and the
      // loop would not end.
      ++e;
    }
    if (e < end) ++e;
    out.append(q, static_cast<size_t>(e - q));
    p = e;
  }
}

// A message sits two levels deep in the file and a part four, at two spaces a level. These widths
// have to agree with the depths 2 and 4 given to append_nested, or the first line of a value would
// stand apart from the rest.
constexpr std::string_view kMessageIndent = "    ";
constexpr std::string_view kPartIndent = "        ";
// Where the parts list sits in the text of a message whose parts were left out: member
// names are written at the start of a line, and a line break is always structure.
constexpr std::string_view kEmptyParts = "\n      \"parts\": []";

}  // namespace

// Refreshes the cached text of one message. An empty `text` means it must be built, and an empty
// entry in part_texts means that part must be; whatever is filled in is used as it is. After a
// change to one part of a long reply, only that part and the message's other members are
// serialised. The result includes its own leading indentation.
void SessionStore::StoredMessage::build_text() {
  if (!text.empty()) return;
  if (msg.parts.empty()) {
    part_texts.clear();
    text = kMessageIndent;
    append_nested(text, msg.to_json(), 2);
    return;
  }
  // With a different count nothing tells which text belongs to which part, so all of them are
  // built again.
  if (part_texts.size() != msg.parts.size()) part_texts.assign(msg.parts.size(), std::string());
  for (size_t i = 0; i < msg.parts.size(); ++i)
    if (part_texts[i].empty()) {
      part_texts[i] = kPartIndent;
      append_nested(part_texts[i], msg.parts[i], 4);
    }
  // The message's other members: serialised with an empty parts list, which the part
  // texts then fill in.
  std::vector<Json> parts = std::move(msg.parts);
  // A vector that was moved from is not guaranteed to be empty, and the placeholder search below
  // relies on an empty list.
  msg.parts.clear();
  std::string members(kMessageIndent);
  // The message has no parts while it is serialised, so they must be put back on an exception too,
  // or the message would lose them.
  try {
    append_nested(members, msg.to_json(), 2);
  } catch (...) {
    msg.parts = std::move(parts);
    throw;
  }
  msg.parts = std::move(parts);
  // Six spaces single out the message's own member, since a member of the same name inside a
  // nested object is indented further.
  const size_t at = members.find(kEmptyParts);
  if (at == std::string::npos) {  // a message form without its parts member: serialise it whole
    text = kMessageIndent;
    append_nested(text, msg.to_json(), 2);
    return;
  }
  // The text is cut just before this bracket: everything up to "[" goes out first, then the parts,
  // then a new line with "]" and the remaining members.
  const size_t open = at + kEmptyParts.size() - 1;  // the "]" of "[]"
  // Leaves room for a single allocation: two characters a part cover the ",\n" between them, and
  // sixteen cover the eight that open and close the list.
  size_t size = members.size() + 16;
  for (const auto& t : part_texts) size += t.size() + 2;
  text.reserve(size);
  text.append(members, 0, open);
  text += '\n';
  for (size_t i = 0; i < part_texts.size(); ++i) {
    if (i) text += ",\n";
    text += part_texts[i];
  }
  text += "\n      ";
  text.append(members, open, std::string::npos);
}

// Describes the file as a list of views instead of one large string. The views point into head_,
// tail_ and the messages' cached texts, so they hold only until one of those changes or the next
// call, and must be written out before that.
void SessionStore::session_file_pieces(const std::string& session_id, std::vector<std::string_view>& pieces) {
  // The same text as the pretty serialisation of {"session", "messages", "todos"}, built
  // from the cached message texts.
  static constexpr std::string_view kBetween = ",\n";
  head_ = "{\n  \"session\": ";
  if (auto s = sessions_.find(session_id); s != sessions_.end()) append_nested(head_, s->second.to_json(), 1);
  else head_ += "null";
  head_ += ",\n  \"messages\": ";
  tail_.clear();
  auto m = messages_.find(session_id);
  // An empty list stands as "[]" on one line, as the pretty serialiser writes it, so the opening
  // and closing lines appear only when there are messages.
  const bool none = m == messages_.end() || m->second.empty();
  if (none) {
    head_ += "[]";
  } else {
    head_ += "[\n";
    for (auto& stored : m->second) stored.build_text();
    tail_ = "\n  ]";
  }
  tail_ += ",\n  \"todos\": ";
  Json todos = Json::array();
  if (auto t = todos_.find(session_id); t != todos_.end())
    for (const auto& todo : t->second) todos.push_back(todo.to_json());
  append_nested(tail_, todos, 1);
  tail_ += "\n}";

  // Views are taken only now that head_, tail_ and the message texts are complete; one taken
  // earlier could dangle when its string grows.
  pieces.clear();
  pieces.push_back(head_);
  if (!none) {
    // With n messages there are n texts, n - 1 separators, the head and the tail, so three
    // messages make seven pieces and the reserve of eight is enough.
    pieces.reserve(2 * m->second.size() + 2);
    bool first = true;
    for (const auto& stored : m->second) {
      if (!first) pieces.push_back(kBetween);
      first = false;
      pieces.push_back(stored.text);
    }
  }
  pieces.push_back(tail_);
}

// Writes the whole session file from memory, and does nothing for an id that file_of refuses. The
// result of the write is dropped: memory stays authoritative, and the next save writes everything
// again.
void SessionStore::save_session(const std::string& session_id) {
  auto path = file_of(session_id);
  if (!path) return;
  try {
    session_file_pieces(session_id, pieces_);
  } catch (...) {
    pieces_.clear();  // as with any store file: a failed serialisation writes an empty text
  }
  (void)write_pieces_atomically(*path, pieces_);
}

// Builds the array from the same cached texts a save uses, so messages unchanged since then are
// not serialised again.
void SessionStore::append_messages_compact(const std::string& session_id, std::string& out) {
  auto m = messages_.find(session_id);
  if (m == messages_.end() || m->second.empty()) {
    out += "[]";
    return;
  }
  // The pretty sizes are an upper bound: each message loses at least its four leading spaces,
  // which makes up for the comma before it.
  size_t size = out.size() + 2;
  for (auto& stored : m->second) {
    stored.build_text();
    size += stored.text.size();
  }
  out.reserve(size);
  out += '[';
  bool first = true;
  for (const auto& stored : m->second) {
    if (!first) out += ',';
    first = false;
    append_compacted(out, stored.text);
  }
  out += ']';
}

// The names come out in hash map order, so their order in the file carries no meaning and may
// change from one save to the next.
void SessionStore::save_keys() {
  Json obj = Json::object();
  for (const auto& [k, id] : keys_) obj[k] = id;
  save_json_file(dir_ / kKeysFile, obj);
}

// Empties memory only; the files stay, and a new store on the same folder would load them again.
void SessionStore::clear_all() {
  sessions_.clear();
  messages_.clear();
  todos_.clear();
  queues_.clear();
  keys_.clear();
}

std::optional<models::Session> SessionStore::get_session(const std::string& session_id) const {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Sessions whose id starts with "subagent:" are left out, and an empty workspace_id means no
// filter.
std::vector<models::Session> SessionStore::list_sessions(std::string_view workspace_id) const {
  std::vector<models::Session> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_)
    if (!s.id.starts_with("subagent:")) out.push_back(s);
  std::stable_sort(out.begin(), out.end(), newer_first);
  if (!workspace_id.empty())
    std::erase_if(out, [&](const models::Session& s) { return s.workspace_id != workspace_id; });
  return out;
}

// An unknown session and one without messages give the same empty list.
std::vector<models::Message> SessionStore::get_messages(const std::string& session_id) const {
  auto it = messages_.find(session_id);
  return it == messages_.end() ? std::vector<models::Message>{} : unwrap(it->second);
}

std::optional<models::Message> SessionStore::get_message(const std::string& session_id,
                                                         std::string_view message_id) const {
  auto it = messages_.find(session_id);
  if (it == messages_.end()) return std::nullopt;
  for (const auto& m : it->second)
    if (m.msg.id == message_id) return m.msg;
  return std::nullopt;
}

// Walks back from the newest message. Passing the id of the newest match as except_id yields the
// one before it.
std::optional<models::Message> SessionStore::last_with_role(const std::string& session_id, std::string_view role,
                                                            std::string_view except_id) const {
  auto it = messages_.find(session_id);
  if (it == messages_.end()) return std::nullopt;
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m)
    if (m->msg.role == role && m->msg.id != except_id) return m->msg;
  return std::nullopt;
}

// Queued messages are already in the list while they wait for their turn, so they are passed over.
std::optional<std::string> SessionStore::last_unqueued_id(const std::string& session_id,
                                                          std::string_view role) const {
  auto it = messages_.find(session_id);
  if (it == messages_.end()) return std::nullopt;
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m)
    if (m->msg.role == role && !m->msg.queued) return m->msg.id;
  return std::nullopt;
}

size_t SessionStore::message_count(const std::string& session_id) const {
  auto it = messages_.find(session_id);
  return it == messages_.end() ? 0 : it->second.size();
}

// Adds up in list order, as recompute_costs does, so both arrive at the same floating-point total.
double SessionStore::messages_cost(const std::string& session_id) const {
  double total = 0;
  if (auto it = messages_.find(session_id); it != messages_.end())
    for (const auto& m : it->second) total += m.msg.cost;
  return total;
}

std::vector<models::Todo> SessionStore::get_todos(const std::string& session_id) const {
  auto it = todos_.find(session_id);
  return it == todos_.end() ? std::vector<models::Todo>{} : it->second;
}

models::Session SessionStore::create_session(const std::string& title, const std::string& workspace_id,
                                             const std::string& directory) {
  models::Session s = add_session(title, workspace_id, directory);
  save_session(s.id);
  return s;
}

// Puts the session in memory without writing it, so that a caller can complete it or store its
// binding before the first save. The result is a copy: a change made to it has to be put back into
// sessions_.
models::Session SessionStore::add_session(const std::string& title, const std::string& workspace_id,
                                          const std::string& directory) {
  models::Session s;
  s.id = new_id();
  s.title = title;
  s.created_at = now_iso();
  s.updated_at = s.created_at;
  s.state = models::default_idle();
  s.workspace_id = workspace_id;
  s.directory = directory;
  sessions_.insert_or_assign(s.id, s);
  messages_.try_emplace(s.id);
  return s;
}

// An existing session is returned as it is, and the workspace and directory given are ignored. A
// new one is first made under a generated id and then moved to the wanted one; the save waits for
// the final id, so no file is left under the generated one. The id also becomes the title.
models::Session SessionStore::create_session_with_id(const std::string& id, const std::string& workspace_id,
                                                     const std::string& directory) {
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  models::Session s = add_session(id, workspace_id, directory);
  sessions_.erase(s.id);
  messages_.erase(s.id);
  s.id = id;
  sessions_.insert_or_assign(s.id, s);
  // Messages may already be stored under this id, since add_message does not ask for a session;
  // try_emplace keeps them.
  messages_.try_emplace(s.id);
  save_session(s.id);
  return s;
}

// Names not listed here and values of the wrong type are skipped, yet updated_at still moves and
// the file is still written. For an unknown session nothing happens at all.
void SessionStore::update_session(const std::string& session_id, const Changes& changes) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  models::Session& s = it->second;
  for (const auto& [name, v] : changes) {
    if (name == "title") set_text(s.title, v);
    else if (name == "state") set_text(s.state, v);
    else if (name == "agent") set_text(s.agent, v);
    else if (name == "channel") set_text(s.channel, v);
    else if (name == "peer") set_text(s.peer, v);
    else if (name == "peer_title") set_text(s.peer_title, v);
    else if (name == "kind") set_text(s.kind, v);
    else if (name == "workspace_id") set_text(s.workspace_id, v);
    else if (name == "directory") set_text(s.directory, v);
    else if (name == "cost") {
      if (v.is_number()) s.cost = v.get<double>();
    } else if (name == "message_count") {
      if (auto n = as_u64(v)) s.message_count = *n;
    }
  }
  s.updated_at = now_iso();
  save_session(session_id);
}

// Key bindings to the session stay. session_for_key checks that the target exists,
// get_or_create_session replaces a binding that leads nowhere, and delete_by_channel removes them
// itself.
void SessionStore::delete_session(const std::string& session_id) {
  sessions_.erase(session_id);
  messages_.erase(session_id);
  todos_.erase(session_id);
  queues_.erase(session_id);
  if (auto path = file_of(session_id)) {
    std::error_code ec;
    fs::remove(*path, ec);
  }
}

// The message is stored even when no session has this id; update_session then finds nothing and no
// file is written.
models::Message SessionStore::add_message(const std::string& session_id, const std::string& role,
                                          const std::string& content, std::vector<Json> parts) {
  models::Message m;
  m.id = new_id();
  m.session_id = session_id;
  m.role = role;
  m.content = content;
  m.parts = std::move(parts);
  m.created_at = now_iso();
  if (role == "user") m.agent = "user";
  auto& list = messages_[session_id];
  list.push_back(StoredMessage{m, {}});
  // This save writes the whole session file, so the message and the new count reach the disk in
  // one write.
  update_session(session_id, {{"message_count", Json(static_cast<uint64_t>(list.size()))}});
  return m;
}

// Changes memory only and reports whether the message exists, which leaves the choice of the save
// to the caller.
bool SessionStore::apply_message_changes(const std::string& session_id, std::string_view message_id,
                                         const Changes& changes) {
  StoredMessage* found = find_stored(session_id, message_id);
  if (!found) return false;
  // Done before the fields are set, since nearly any of them changes the text held in the cache.
  found->invalidate_members();
  models::Message* m = &found->msg;
  for (const auto& [name, v] : changes) {
    if (name == "content") set_text(m->content, v);
    else if (name == "agent") set_text(m->agent, v);
    else if (name == "mode") set_text(m->mode, v);
    else if (name == "model_id") set_text(m->model_id, v);
    else if (name == "provider_id") set_text(m->provider_id, v);
    else if (name == "completed_at") set_text(m->completed_at, v);
    else if (name == "origin_channel") set_text(m->origin_channel, v);
    else if (name == "origin_peer") set_text(m->origin_peer, v);
    else if (name == "origin_peer_title") set_text(m->origin_peer_title, v);
    else if (name == "parts") {
      if (v.is_array()) {
        // A part that is still the same value at the same place keeps its cached text.
        std::vector<std::string> kept(v.size());
        // Texts match parts by index only while both lists have the same length; otherwise none is
        // reused. With parts a, b cached and a, x, c arriving, the text of a is kept, and the two
        // empty entries make build_text serialise x and c.
        if (found->part_texts.size() == m->parts.size())
          for (size_t i = 0; i < kept.size() && i < m->parts.size(); ++i)
            if (same_json(m->parts[i], v[i])) kept[i] = std::move(found->part_texts[i]);
        // Has to follow the comparison above, which still needs the old parts.
        m->parts.assign(v.begin(), v.end());
        found->part_texts = std::move(kept);
      }
    } else if (name == "tokens") {
      if (auto t = models::MessageTokens::from_json(v)) m->tokens = *t;
    } else if (name == "queued") {
      // Anything but true clears the flag, unlike the other fields, where a value of the wrong
      // type changes nothing.
      m->queued = v.is_boolean() && v.get<bool>();
    } else if (name == "cost") {
      if (v.is_number()) m->cost = v.get<double>();
    } else if (name == "context_limit") {
      if (auto n = as_u64(v)) m->context_limit = *n;
    }
  }
  return true;
}

// Does not touch updated_at, so the session keeps its place in list_sessions. An unknown message
// causes no write.
void SessionStore::update_message(const std::string& session_id, std::string_view message_id,
                                  const Changes& changes) {
  if (apply_message_changes(session_id, message_id, changes)) save_session(session_id);
}

// Carries the message, the session's cost and its updated_at in a single write. When the message
// is gone, the cost is refreshed all the same.
void SessionStore::update_message_and_cost(const std::string& session_id, std::string_view message_id,
                                           const Changes& changes) {
  if (apply_message_changes(session_id, message_id, changes)) save_with_cost(session_id);
  else update_session(session_id, {{"cost", messages_cost(session_id)}});
}

// Without a session entry the total has no place to go, but the file is still written, with null
// as its session.
void SessionStore::save_with_cost(const std::string& session_id) {
  auto s = sessions_.find(session_id);
  if (s != sessions_.end()) {
    s->second.cost = messages_cost(session_id);
    s->second.updated_at = now_iso();
  }
  save_session(session_id);
}

// Lets the caller change the message in place and collect in `changed` the index of each part it
// altered. A part that was altered but not listed keeps its old cached text, and the file would go
// on showing it. Parts appended at the end need no listing; after an insertion in the middle,
// every index from there on does.
void SessionStore::edit_message(const std::string& session_id, std::string_view message_id,
                                const std::function<void(models::Message&, std::vector<size_t>&)>& edit,
                                bool and_cost) {
  StoredMessage* found = find_stored(session_id, message_id);
  if (!found) {
    if (and_cost) update_session(session_id, {{"cost", messages_cost(session_id)}});
    return;
  }
  const size_t before = found->msg.parts.size();
  std::vector<size_t> changed;
  edit(found->msg, changed);
  found->invalidate_members();
  // With three cached texts, a fourth part appended and `changed` holding 1, texts 0 and 2 stay, 1
  // is cleared and 3 starts empty. Once the list shrinks, or the cache did not match it
  // beforehand, the indices prove nothing and all texts go.
  if (found->part_texts.size() != before || found->msg.parts.size() < before) {
    found->part_texts.clear();
  } else {
    found->part_texts.resize(found->msg.parts.size());
    for (size_t i : changed)
      if (i < found->part_texts.size()) found->part_texts[i].clear();
  }
  if (and_cost) save_with_cost(session_id);
  else save_session(session_id);
}

// The pointer leads into the message vector, so it holds only until a message is added to this
// session or removed from it.
SessionStore::StoredMessage* SessionStore::find_stored(const std::string& session_id, std::string_view message_id) {
  auto it = messages_.find(session_id);
  if (it == messages_.end()) return nullptr;
  // Ids are unique; the message a caller changes is nearly always one of the last.
  for (auto m = it->second.rbegin(); m != it->second.rend(); ++m)
    if (m->msg.id == message_id) return &*m;
  return nullptr;
}

// Removes the message with everything after it and returns the removed ones, oldest first. Entries
// in the send queue are not touched.
std::vector<models::Message> SessionStore::truncate_messages(const std::string& session_id,
                                                             std::string_view message_id) {
  auto it = messages_.find(session_id);
  if (it == messages_.end()) return {};
  auto& list = it->second;
  auto m = std::find_if(list.begin(), list.end(), [&](const StoredMessage& x) { return x.msg.id == message_id; });
  if (m == list.end()) return {};
  // The index equals the number of messages left: cutting at the third of five gives 2 and returns
  // three. It is taken before the erase makes `m` invalid.
  size_t i = static_cast<size_t>(m - list.begin());
  std::vector<models::Message> cut;
  cut.reserve(static_cast<size_t>(list.end() - m));
  for (auto c = m; c != list.end(); ++c) cut.push_back(std::move(c->msg));
  list.erase(m, list.end());
  update_session(session_id, {{"message_count", Json(static_cast<uint64_t>(i))}});
  return cut;
}

// Replaces the whole list and, unlike update_session, leaves updated_at alone.
std::vector<models::Todo> SessionStore::update_todos(const std::string& session_id,
                                                     std::vector<models::Todo> todos) {
  todos_.insert_or_assign(session_id, todos);
  save_session(session_id);
  return todos;
}

// ---- sessions by key and by channel ----

std::optional<std::string> SessionStore::session_for_key(const std::string& key) const {
  // A session id serves as its own key and wins over a binding with the same text.
  if (sessions_.count(key)) return key;
  // A binding can outlive its session, so its target is checked before it is given out.
  if (auto b = keys_.find(key); b != keys_.end() && sessions_.count(b->second)) return b->second;
  return std::nullopt;
}

// The flag in the result tells whether the session is new. The key is tried as a session id first,
// then as a binding; when neither leads to a session, a new one is made and bound to the key.
std::pair<models::Session, bool> SessionStore::get_or_create_session(const std::optional<std::string>& key,
                                                                    const std::string& workspace_id,
                                                                    const std::string& directory) {
  if (!key) return {create_session("New Session", workspace_id, directory), true};
  if (auto s = sessions_.find(*key); s != sessions_.end()) return {s->second, false};
  // Only a key with a colon gets a binding. Any other text that is no session id starts a fresh
  // session on each call.
  if (key->find(':') == std::string::npos) return {create_session("New Session", workspace_id, directory), true};
  if (auto b = keys_.find(*key); b != keys_.end()) {
    if (auto s = sessions_.find(b->second); s != sessions_.end()) return {s->second, false};
  }

  std::string title = *key;
  std::vector<std::string> staff;  // name, channel, peer
  if (key->starts_with("staff:")) {
    std::string_view rest = std::string_view(*key).substr(6);
    // Splits at the first two colons only, so a peer keeps its own: "staff:x:web:a:b" gives "x",
    // "web" and "a:b".
    while (staff.size() < 2) {
      auto colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      staff.emplace_back(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
    staff.emplace_back(rest);
    // With just two fields the title stays the key itself, and neither channel nor peer is set.
    if (staff.size() == 1) title = "Desk: " + staff[0];
    else if (staff.size() == 3) title = "Desk: " + staff[0] + " \u00b7 " + staff[1] + " \u00b7 " + staff[2];
  }

  models::Session s = add_session(title, workspace_id, directory);
  if (staff.size() == 3) {
    s.channel = staff[1];
    s.peer = staff[2];
    // `s` is a copy, so the channel and peer must go back into the map, which is what save_session
    // reads.
    sessions_.insert_or_assign(s.id, s);
  }
  // The binding reaches the disk before the session file: a process killed between the two
  // writes leaves a binding to a missing session, which the next call replaces, never a
  // session no key leads to (the next call would make a second one beside it).
  keys_.insert_or_assign(*key, s.id);
  save_keys();
  save_session(s.id);
  return {s, true};
}

std::vector<std::string> SessionStore::delete_by_channel(std::string_view channel_id) {
  std::vector<std::string> ids;
  for (const auto& [id, s] : sessions_)
    if (s.channel == channel_id) ids.push_back(id);
  // The ids were gathered first because delete_session erases from the map that was being walked.
  // The bindings it leaves are dropped together afterwards, with one write.
  for (const auto& id : ids) delete_session(id);
  std::unordered_set<std::string> gone(ids.begin(), ids.end());
  size_t removed = std::erase_if(keys_, [&](const auto& kv) { return gone.count(kv.second) > 0; });
  if (removed > 0) save_keys();
  return ids;
}

// Makes up to three passes: the peer against stored peers, the title against stored peers and
// titles, then the peer against stored titles. Within a pass the most recently updated session
// wins, but a match in an earlier pass beats a newer session in a later one.
std::optional<std::string> SessionStore::find_desk_by_identity(std::string_view channel_id, std::string_view peer_in,
                                                               std::string_view title_in) const {
  std::string_view peer = core::text::trim(peer_in);
  std::string_view title = core::text::trim(title_in);
  if (peer.empty() && title.empty()) return std::nullopt;

  std::vector<const models::Session*> cands;
  for (const auto& [id, s] : sessions_)
    if (!s.id.starts_with("subagent:") && s.channel == channel_id && !s.peer.empty()) cands.push_back(&s);
  std::stable_sort(cands.begin(), cands.end(),
                   [](const models::Session* a, const models::Session* b) { return newer_first(*a, *b); });

  if (!peer.empty()) {
    // Both sides are normalised, so "09123456789" finds a session stored with the peer "+98 912
    // 345 6789".
    std::string want = normalize_identity(peer);
    for (const auto* s : cands)
      if (normalize_identity(s->peer) == want) return s->id;
  }
  if (!title.empty()) {
    // The title given may itself be a number or an id, so it is compared with the stored peers as
    // well.
    std::string want = normalize_identity(title);
    for (const auto* s : cands)
      if (s->peer == title || normalize_identity(s->peer) == want || s->peer_title == title) return s->id;
  }
  // A peer without a leading "@" and with too few digits for a phone number may be a display name,
  // so it is tried against the titles.
  if (!peer.empty() && !peer.starts_with("@") && ascii_digit_count(peer) <= 9) {
    for (const auto* s : cands)
      if (s->peer_title == peer) return s->id;
  }
  return std::nullopt;
}

// ---- send queue ----

void SessionStore::queue_message(const std::string& session_id, models::QueuedSend send) {
  // Comes before the push because `send` is moved from there. The flag is saved with the message,
  // while the queue entry lives in memory only.
  update_message(session_id, send.message_id, {{"queued", Json(true)}});
  queues_[session_id].push_back(std::move(send));
}

// Takes the oldest entry off the queue; the stored message keeps its queued flag, which is not
// touched here.
std::optional<models::QueuedSend> SessionStore::pop_queued(const std::string& session_id) {
  auto it = queues_.find(session_id);
  if (it == queues_.end() || it->second.empty()) return std::nullopt;
  models::QueuedSend front = std::move(it->second.front());
  it->second.pop_front();
  return front;
}

bool SessionStore::has_queued(const std::string& session_id) const {
  auto it = queues_.find(session_id);
  return it != queues_.end() && !it->second.empty();
}

bool SessionStore::promote_queued(const std::string& session_id, std::string_view message_id) {
  auto it = queues_.find(session_id);
  if (it == queues_.end()) return false;
  auto& q = it->second;
  auto m = std::find_if(q.begin(), q.end(), [&](const models::QueuedSend& x) { return x.message_id == message_id; });
  if (m == q.end()) return false;
  // Brings the entry to the front and moves those before it back by one, keeping their order: a b
  // c d with c promoted becomes c a b d.
  std::rotate(q.begin(), m, m + 1);
  return true;
}

// Moves the message to the front and returns the ids still waiting behind it, in order. An empty
// result means either that it was not queued or that nothing else is.
std::vector<std::string> SessionStore::force_push_queued(const std::string& session_id,
                                                         std::string_view message_id) {
  if (!promote_queued(session_id, message_id)) return {};
  std::vector<std::string> others;
  const auto& q = queues_[session_id];
  // The promotion succeeded, so the queue holds at least one entry and begin() + 1 is valid.
  for (auto it = q.begin() + 1; it != q.end(); ++it) others.push_back(it->message_id);
  return others;
}

// Removes the message from the queue and from the stored list, and returns true when either held
// it. The id alone decides: a stored message that is no longer queued is removed too.
bool SessionStore::cancel_queued_message(const std::string& session_id, std::string_view message_id) {
  size_t dequeued = 0;
  if (auto q = queues_.find(session_id); q != queues_.end())
    dequeued = std::erase_if(q->second, [&](const models::QueuedSend& x) { return x.message_id == message_id; });
  size_t removed = 0;
  if (auto m = messages_.find(session_id); m != messages_.end()) {
    removed = std::erase_if(m->second, [&](const StoredMessage& x) { return x.msg.id == message_id; });
    // update_session writes the file, so nothing is saved when only the queue changed.
    if (removed > 0)
      update_session(session_id, {{"message_count", Json(static_cast<uint64_t>(m->second.size()))}});
  }
  return removed > 0 || dequeued > 0;
}

// Several keys may lead to one session; the smallest in byte order is returned, so the answer does
// not depend on the hash map's order.
std::optional<std::string> SessionStore::key_of_session(const std::string& session_id) const {
  std::optional<std::string> found;
  for (const auto& [key, id] : keys_)
    if (id == session_id && (!found || key < *found)) found = key;
  return found;
}

// An existing binding stays, even when its session is gone; get_or_create_session is the one that
// replaces it. The session id is not checked here.
void SessionStore::bind_key(const std::string& key, const std::string& session_id) {
  if (keys_.count(key)) return;
  keys_.insert_or_assign(key, session_id);
  save_keys();
}

}  // namespace stores::sessions
