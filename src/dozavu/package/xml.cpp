/*
 * Parses the bytes of one part into an Element tree in a single forward pass. prepare settles the
 * encoding, then Builder moves one cursor over the text, keeps the open elements on a stack and
 * moves each into its parent when it closes; namespace bindings sit on a second stack that is cut
 * back at the same moment. Unclosed or mismatched elements are tolerated and logged, while broken
 * markup or an exceeded limit throws inside Builder and leaves run as an error. The accessors at
 * the end read the finished tree, and the pointers and views they return must not outlive it.
 */
#include "dozavu/package/xml.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "dozavu/shared/encoding.hpp"

namespace dozavu::package::xml {

namespace {

constexpr std::string_view kTarget = "dozavu::package::xml";
constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNs = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kMcNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";

std::string lossy(std::string_view s) {
  return core::text::is_valid_utf8(s) ? std::string(s) : core::text::repair_utf8(s);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A numeric character reference body ("#65", "#x41", "#+65"); none when malformed or not a
// Unicode scalar value.
std::optional<char32_t> char_ref(std::string_view body) {
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  std::string_view digits = body.substr(1);
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  // The sign is accepted after the base prefix, so "#x+41" is U+0041, while "#+" leaves no digits
  // and is rejected.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d = core::text::hex_digit_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Tested after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // value cannot wrap, however many digits are written.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::optional<char32_t> named_entity(std::string_view n) {
  // Rows with an empty key only fill the array to its fixed size, and the lookup passes over them.
  static constexpr std::array<std::pair<std::string_view, char32_t>, 48> kTable = {{
      {"lt", 0x3C},       {"gt", 0x3E},       {"amp", 0x26},      {"shy", 0xAD},      {"reg", 0xAE},
      {"deg", 0xB0},      {"yen", 0xA5},      {"apos", 0x27},     {"quot", 0x22},     {"nbsp", 0xA0},
      {"copy", 0xA9},     {"bull", 0x2022},   {"sect", 0xA7},     {"para", 0xB6},     {"uuml", 0xFC},
      {"ouml", 0xF6},     {"auml", 0xE4},     {"euro", 0x20AC},   {"cent", 0xA2},     {"mdash", 0x2014},
      {"ndash", 0x2013},  {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},  {"rdquo", 0x201D},
      {"trade", 0x2122},  {"laquo", 0xAB},    {"raquo", 0xBB},    {"times", 0xD7},    {"szlig", 0xDF},
      {"aring", 0xE5},    {"aelig", 0xE6},    {"pound", 0xA3},    {"hellip", 0x2026}, {"middot", 0xB7},
      {"divide", 0xF7},   {"plusmn", 0xB1},   {"frac12", 0xBD},   {"frac14", 0xBC},   {"eacute", 0xE9},
      {"egrave", 0xE8},   {"agrave", 0xE0},   {"ccedil", 0xE7},   {"oslash", 0xF8},   {"", 0},
      {"", 0},            {"", 0},            {"", 0},
  }};
  // The names in the table are two to six bytes long, so other lengths can be refused without a
  // scan. A longer entry would need this bound raised.
  if (n.size() < 2 || n.size() > 6) return std::nullopt;
  for (auto [k, v] : kTable)
    if (!k.empty() && k == n) return v;
  return std::nullopt;
}

// Used for attribute values, where named_entity is not consulted: `&nbsp;` becomes U+00A0 in
// element text but is an unknown reference in an attribute.
std::optional<char32_t> predefined_entity(std::string_view n) {
  if (n == "lt") return U'<';
  if (n == "gt") return U'>';
  if (n == "amp") return U'&';
  if (n == "apos") return U'\'';
  if (n == "quot") return U'"';
  return std::nullopt;
}

struct SyntaxError {
  std::string text;
};

// Chooses how the bytes reach the tokenizer: byte-order marks, then an `encoding` label in a
// valid UTF-8 head. `locked` says the text is UTF-8 now and the declaration must not change it.
struct Prepared {
  std::optional<std::string> text;  // the text decoded; absent: the bytes themselves from `skip` on
  size_t skip = 0;
  bool locked = false;
};

Prepared prepare(std::string_view b) {
  namespace enc = dozavu::shared::encoding;
  // The two-byte marks are stripped before decoding. If decoding fails, the text is empty and
  // parses to a document node without children.
  if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFF && static_cast<uint8_t>(b[1]) == 0xFE)
    return {enc::decode(b.substr(2), "utf-16le").value_or(""), 0, true};
  if (b.size() >= 2 && static_cast<uint8_t>(b[0]) == 0xFE && static_cast<uint8_t>(b[1]) == 0xFF)
    return {enc::decode(b.substr(2), "utf-16be").value_or(""), 0, true};
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) return {std::nullopt, 3, true};
  // A head that is not valid UTF-8, including one whose last character is cut in two at byte 200,
  // skips the label search. The tokenizer then reads the declaration itself and decodes piece by
  // piece.
  std::string_view head = b.substr(0, std::min<size_t>(b.size(), 200));
  if (core::text::is_valid_utf8(head)) {
    size_t at = head.find("encoding");
    if (at != std::string_view::npos) {
      size_t i = at + 8;
      while (i < head.size() && is_ws(head[i])) ++i;
      if (i < head.size() && head[i] == '=') {
        ++i;
        while (i < head.size() && is_ws(head[i])) ++i;
        if (i < head.size() && (head[i] == '"' || head[i] == '\'')) {
          size_t close = head.find(head[i], i + 1);
          if (close != std::string_view::npos) {
            auto name = enc::for_label(head.substr(i + 1, close - i - 1));
            if (name && *name != "utf-8") {
              if (auto text = enc::decode(b, *name)) return {std::move(*text), 0, true};
            }
          }
        }
      }
    }
  }
  return {std::nullopt, 0, false};
}

// Single use: run moves the tree out of doc_. Unless the input was decoded, s_ views the caller's
// bytes, which must stay alive until run returns.
class Builder {
 public:
  // Reads `bytes` in place unless they had to be decoded first: a large part is not copied.
  Builder(Prepared in, std::string_view bytes)
      : owned_(std::move(in.text)), s_(owned_ ? std::string_view(*owned_) : bytes.substr(in.skip)), locked_(in.locked) {}

  // Both kinds of exception raised during the walk stop here and become an error value; the
  // partial tree is then discarded.
  Result<Element> run() {
    try {
      loop();
    } catch (const SyntaxError& e) {
      return ConvertError::malformed("unparseable xml: " + e.text);
    } catch (const ConvertError& e) {
      return e;
    }
    // Read before the next loop empties the stack. Leftover elements are attached innermost first,
    // so `<a><b>x` still yields b inside a.
    bool unclosed = !stack_.empty();
    while (!stack_.empty()) pop_attach();
    if (unclosed || mismatch_) core::log::warn(kTarget, "recovered malformed xml (unclosed or mismatched elements)");
    return std::move(doc_);
  }

 private:
  struct Binding {
    std::string prefix;  // empty: the default namespace
    std::string uri;     // empty for the default: no default namespace
  };

  // Must stay declared before s_, because members are initialized in declaration order and s_ is
  // built from it. For the same reason a Builder must not be copied or moved: s_ would still point
  // into the old object.
  std::optional<std::string> owned_;
  std::string_view s_;
  size_t i_ = 0;
  bool locked_;
  std::string text_encoding_;  // set by the declaration when the input was left open
  Element doc_;
  std::vector<Element> stack_;
  std::vector<size_t> scope_marks_;  // index into bindings_ where each open element's scope begins
  std::vector<Binding> bindings_;
  // Keyed by the URI before its Strict form is mapped, so a Strict URI and its Transitional twin
  // get two pointers with equal text. Compare the strings, not the pointers.
  std::unordered_map<std::string, Ns> interned_;
  size_t nodes_ = 0;
  bool mismatch_ = false;

  [[noreturn]] void fail(std::string what) {
    throw SyntaxError{std::move(what) + " at byte " + std::to_string(i_)};
  }

  void count() {
    // The limit is inclusive: the node numbered max_xml_nodes is accepted and the next one throws.
    // Pieces of text count even when push_text merges them, so `a&amp;b` counts three but leaves
    // one text node.
    if (++nodes_ > max_xml_nodes)
      throw ConvertError::resource_limit("max_xml_nodes",
                                         "part exceeds " + std::to_string(max_xml_nodes) + " xml nodes");
  }

  // The reference points into stack_ or at doc_, so it must not be kept across a push or pop.
  Element& parent() { return stack_.empty() ? doc_ : stack_.back(); }

  void push_text(std::string t) {
    auto& kids = parent().children;
    // Merging keeps two text nodes from standing side by side. Comments add no node, so
    // `a<!--x-->b` becomes the single text "ab".
    if (!kids.empty())
      if (auto* prev = std::get_if<std::string>(&kids.back().v)) {
        prev->append(t);
        return;
      }
    kids.push_back(Node{std::move(t)});
  }

  void pop_attach() {
    // The element is moved out and popped before parent() is called, since parent() must by then
    // mean the enclosing element. Cutting bindings_ back to the saved mark ends the scope of the
    // namespaces this element declared. The stack must not be empty.
    Element e = std::move(stack_.back());
    stack_.pop_back();
    bindings_.resize(scope_marks_.back());
    scope_marks_.pop_back();
    parent().children.push_back(Node{std::move(e)});
  }

  std::string decode_text(std::string_view raw) {
    if (!text_encoding_.empty())
      if (auto t = dozavu::shared::encoding::decode(raw, text_encoding_)) return std::move(*t);
    return lossy(raw);
  }

  Ns intern(const std::string& raw) {
    auto it = interned_.find(raw);
    if (it != interned_.end()) return it->second;
    auto ns = std::make_shared<const std::string>(normalize_ooxml_uri(lossy(raw)));
    interned_.emplace(raw, ns);
    return ns;
  }

  // The binding of a prefix (empty: the default namespace); none when undeclared.
  const std::string* lookup(std::string_view prefix) const {
    if (prefix == "xml") {
      static const std::string xml(kXmlNs);
      return &xml;
    }
    // Searching from the end lets an inner declaration hide an outer one. An empty URI ends the
    // search with null instead of falling through to an outer binding, which is how `xmlns=""`
    // switches the default namespace off.
    for (size_t k = bindings_.size(); k-- > 0;)
      if (bindings_[k].prefix == prefix) return bindings_[k].uri.empty() ? nullptr : &bindings_[k].uri;
    return nullptr;
  }

  void loop() {
    while (i_ < s_.size()) {
      if (s_[i_] == '<') {
        markup();
      } else {
        text_run();
      }
    }
  }

  void text_run() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '<' && s_[i_] != '&') ++i_;
    // Nothing is pushed when the run starts on '&'. The cursor still advances, because reference()
    // either consumes the reference or throws.
    if (i_ > start) {
      count();
      push_text(decode_text(std::string_view(s_).substr(start, i_ - start)));
    }
    if (i_ < s_.size() && s_[i_] == '&') reference();
  }

  void reference() {
    // Whitespace and markup stop the scan as well as ';', so "&T rocks;" is refused instead of
    // being read as one long name. A bare '&' in text fails the whole parse.
    size_t semi = i_ + 1;
    while (semi < s_.size() && s_[semi] != ';' && s_[semi] != '<' && s_[semi] != '&' && !is_ws(s_[semi])) ++semi;
    if (semi >= s_.size() || s_[semi] != ';' || semi == i_ + 1) fail("'&' does not begin a reference closed by ';'");
    std::string body = lossy(std::string_view(s_).substr(i_ + 1, semi - i_ - 1));
    i_ = semi + 1;
    count();
    std::optional<char32_t> cp = body[0] == '#' ? char_ref(body) : named_entity(body);
    // An unknown or malformed reference stays in the text as written: `&foo;` comes out as
    // "&foo;".
    push_text(cp ? core::text::to_utf8(*cp) : "&" + body + ";");
  }

  void markup() {
    std::string_view rest = std::string_view(s_).substr(i_);
    // The longer openings are tested first. "<!" also matches comments and CDATA sections, which
    // would otherwise be skipped as declarations.
    if (rest.starts_with("<!--")) {
      size_t end = s_.find("-->", i_ + 4);
      if (end == std::string::npos) fail("unterminated comment");
      i_ = end + 3;
    } else if (rest.starts_with("<![CDATA[")) {
      size_t end = s_.find("]]>", i_ + 9);
      if (end == std::string::npos) fail("unterminated CDATA section");
      // Taken literally: `&amp;` inside a CDATA section stays five characters.
      std::string content = lossy(std::string_view(s_).substr(i_ + 9, end - i_ - 9));
      i_ = end + 3;
      count();
      push_text(std::move(content));
    } else if (rest.starts_with("<!")) {
      skip_doctype();
    } else if (rest.starts_with("<?")) {
      size_t end = s_.find("?>", i_ + 2);
      if (end == std::string::npos) fail("unterminated processing instruction");
      std::string_view pi = std::string_view(s_).substr(i_ + 2, end - i_ - 2);
      // It counts as the XML declaration only at the very start of the text, and the test of the
      // fourth character keeps `<?xml-stylesheet` out.
      if (i_ == 0 && pi.starts_with("xml") && (pi.size() == 3 || is_ws(pi[3]))) declaration(pi);
      i_ = end + 2;
    } else if (rest.starts_with("</")) {
      end_tag();
    } else {
      start_tag();
    }
  }

  // A document type declaration is skipped whole, internal subset included: nothing in it is
  // expanded, and no external identifier is ever fetched.
  void skip_doctype() {
    size_t k = i_ + 2;
    int brackets = 0;
    char quote = 0;
    // A '>' ends the declaration only outside quotes and brackets. In `<!DOCTYPE a [<!ENTITY b
    // "x>y">]>` the first '>' is quoted, the second stands inside the brackets, and the third ends
    // the skip.
    for (; k < s_.size(); ++k) {
      char c = s_[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        if (brackets > 0) --brackets;
      } else if (c == '>' && brackets == 0) {
        i_ = k + 1;
        return;
      } else if (c == '<' && brackets > 0 && s_.compare(k, 4, "<!--") == 0) {
        // Comments are jumped over because an apostrophe in one would otherwise open a quote and
        // hide the real end. k is left on the comment's '>', and the loop's own increment steps
        // past it.
        size_t end = s_.find("-->", k + 4);
        if (end == std::string::npos) break;
        k = end + 2;
      }
    }
    fail("unterminated declaration");
  }

  void declaration(std::string_view pi) {
    // Locked text is UTF-8 already, so a label still naming the original encoding would garble it
    // if applied here.
    if (locked_) return;
    size_t at = pi.find("encoding");
    if (at == std::string_view::npos) return;
    size_t k = at + 8;
    while (k < pi.size() && is_ws(pi[k])) ++k;
    if (k >= pi.size() || pi[k] != '=') return;
    ++k;
    while (k < pi.size() && is_ws(pi[k])) ++k;
    if (k >= pi.size() || (pi[k] != '"' && pi[k] != '\'')) return;
    size_t close = pi.find(pi[k], k + 1);
    if (close == std::string_view::npos) return;
    auto name = dozavu::shared::encoding::for_label(pi.substr(k + 1, close - k - 1));
    if (name && *name != "utf-8") text_encoding_ = std::string(*name);
  }

  void end_tag() {
    size_t k = i_ + 2;
    size_t name_start = k;
    while (k < s_.size() && s_[k] != '>' && !is_ws(s_[k])) ++k;
    std::string_view name = std::string_view(s_).substr(name_start, k - name_start);
    while (k < s_.size() && is_ws(s_[k])) ++k;
    if (k >= s_.size() || s_[k] != '>') fail("malformed end tag");
    if (name.empty()) fail("end tag without a name");
    if (stack_.empty()) fail("end tag </" + lossy(name) + "> with no open element");
    i_ = k + 1;
    size_t colon = name.find(':');
    std::string local = lossy(colon == std::string_view::npos ? name : name.substr(colon + 1));
    // Only local names are compared, and the innermost element is closed even when they differ: in
    // `<a><b></a>` the end tag closes b, and a is closed at the end of the input.
    if (local != stack_.back().name) mismatch_ = true;
    pop_attach();
  }

  struct RawAttr {
    std::string_view key;
    std::string_view raw;  // as written, between the quotes
  };

  void start_tag() {
    size_t k = i_ + 1;
    size_t name_start = k;
    while (k < s_.size() && s_[k] != '>' && s_[k] != '/' && !is_ws(s_[k])) ++k;
    std::string_view qname = std::string_view(s_).substr(name_start, k - name_start);
    if (qname.empty()) fail("'<' does not begin a tag");
    // The tag ends at the first '>' outside quotes.
    size_t body_start = k;
    char quote = 0;
    // Quotes are tracked so that `<a b="1>2">` ends at the second '>'. A '<' inside quotes passes
    // here, but later makes normalize give up on that value.
    for (; k < s_.size(); ++k) {
      char c = s_[k];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      } else if (c == '<') {
        fail("'<' inside a tag");
      }
    }
    if (k >= s_.size()) fail("unterminated tag");
    std::string_view body = std::string_view(s_).substr(body_start, k - body_start);
    // The tag name stops at '/', so `<a/>` leaves "/" as the body, and removing it leaves no
    // attributes.
    bool empty = !body.empty() && body.back() == '/';
    if (empty) body.remove_suffix(1);
    i_ = k + 1;

    std::vector<RawAttr> attrs = split_attrs(body);
    // All declarations of the tag are bound before build runs, because a prefix may be used by the
    // tag's own name or by an attribute written ahead of its xmlns. The mark is taken first, so
    // that it covers exactly this element's bindings.
    size_t mark = bindings_.size();
    for (auto& a : attrs) {
      if (a.key == "xmlns") {
        bindings_.push_back({"", normalized_or_raw(a.raw)});
      } else if (a.key.starts_with("xmlns:")) {
        std::string prefix(a.key.substr(6));
        std::string uri = normalized_or_raw(a.raw);
        // The xmlns prefix and its namespace cannot be bound, xml and its namespace may only be
        // bound to each other, and a prefix cannot be undeclared with an empty URI. The default
        // namespace skips these tests, so `xmlns=""` is accepted.
        if (prefix.empty() || prefix == "xmlns" || uri == kXmlnsNs || (prefix == "xml") != (uri == kXmlNs) ||
            uri.empty())
          fail("rejected namespace declaration " + lossy(a.key));
        bindings_.push_back({std::move(prefix), std::move(uri)});
      }
    }
    // Elements that are empty never enter the stack and are exempt. With 256 elements open, one
    // more that is not empty throws.
    if (!empty && stack_.size() >= max_xml_depth)
      throw ConvertError::resource_limit("max_xml_depth", "element nesting exceeds " + std::to_string(max_xml_depth));
    count();
    Element e = build(qname, attrs);
    // An empty element has no end tag to restore the scope, so its bindings are dropped now.
    // Otherwise the mark is saved for pop_attach.
    if (empty) {
      bindings_.resize(mark);
      parent().children.push_back(Node{std::move(e)});
    } else {
      stack_.push_back(std::move(e));
      scope_marks_.push_back(mark);
    }
  }

  // Attributes one by one; a malformed one is dropped with a debug line and the walk goes on.
  std::vector<RawAttr> split_attrs(std::string_view body) {
    std::vector<RawAttr> out;
    size_t k = 0;
    auto drop = [](std::string_view why) { core::log::debug(kTarget, "dropping undecodable attribute: " + lossy(why)); };
    while (k < body.size()) {
      while (k < body.size() && is_ws(body[k])) ++k;
      if (k >= body.size()) break;
      size_t ks = k;
      while (k < body.size() && body[k] != '=' && !is_ws(body[k]) && body[k] != '"' && body[k] != '\'') ++k;
      std::string_view key = body.substr(ks, k - ks);
      while (k < body.size() && is_ws(body[k])) ++k;
      if (key.empty() || k >= body.size() || body[k] != '=') {
        // An empty key means the cursor stands on a quote or '=' and has not moved, so body[k] is
        // in range and skipping ahead is what keeps the loop going. With a key it already stands
        // past that key: in `b c="1"` only b is lost.
        if (key.empty()) {
          // A stray quoted run: skip it whole.
          char q = body[k];
          size_t close = body.find(q, k + 1);
          k = close == std::string_view::npos ? body.size() : close + 1;
        }
        drop("attribute " + std::string(key) + " has no value");
        continue;
      }
      ++k;
      while (k < body.size() && is_ws(body[k])) ++k;
      // An unquoted value is skipped up to the next whitespace, so `a=1 b="2"` loses a and keeps
      // b.
      if (k >= body.size() || (body[k] != '"' && body[k] != '\'')) {
        while (k < body.size() && !is_ws(body[k])) ++k;
        drop("value of attribute " + std::string(key) + " is not quoted");
        continue;
      }
      char q = body[k];
      size_t close = body.find(q, k + 1);
      if (close == std::string_view::npos) {
        drop("value of attribute " + std::string(key) + " is not closed");
        break;
      }
      std::string_view raw = body.substr(k + 1, close - k - 1);
      k = close + 1;
      // The first occurrence wins. Keys are compared as written, prefix included, so `p:x` and
      // `q:x` are both kept even if the prefixes share a namespace.
      bool dup = std::any_of(out.begin(), out.end(), [&](const RawAttr& a) { return a.key == key; });
      if (dup) {
        drop("duplicate attribute " + std::string(key));
        continue;
      }
      out.push_back({key, raw});
    }
    return out;
  }

  // XML attribute-value normalisation: character references and the five predefined entities
  // resolved, tab/CR/LF to spaces. Any other reference makes the value come back raw.
  std::optional<std::string> normalize(std::string_view raw) {
    std::string out;
    size_t k = 0;
    while (k < raw.size()) {
      char c = raw[k];
      if (c == '&') {
        size_t semi = raw.find(';', k + 1);
        if (semi == std::string_view::npos) return std::nullopt;
        std::string_view body = raw.substr(k + 1, semi - k - 1);
        std::optional<char32_t> cp = body.starts_with("#") ? char_ref(body) : predefined_entity(body);
        if (!cp) return std::nullopt;
        std::string enc = core::text::to_utf8(*cp);
        // Whitespace written as a reference is flattened too: `&#10;` gives a space, not a line
        // feed.
        for (char& ch : enc)
          if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
        out += enc;
        k = semi + 1;
      } else if (c == '<') {
        return std::nullopt;
      } else {
        out.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
        ++k;
      }
    }
    return decode_text(out);
  }

  std::string normalized_or_raw(std::string_view raw) {
    // All or nothing: one unknown reference leaves the others unresolved too, so `1 &lt; &x;` is
    // stored as written.
    if (auto v = normalize(raw)) return std::move(*v);
    return lossy(raw);
  }

  Element build(std::string_view qname, const std::vector<RawAttr>& attrs) {
    Element e;
    size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    e.name = lossy(colon == std::string_view::npos ? qname : qname.substr(colon + 1));
    // An element without a prefix looks up the default namespace. An undeclared prefix is not an
    // error: the local name is kept and namespace_ stays null.
    if (const std::string* uri = lookup(prefix)) e.namespace_ = intern(*uri);
    for (auto& a : attrs) {
      if (a.key == "xmlns" || a.key.starts_with("xmlns:")) continue;
      Attr out;
      size_t c = a.key.find(':');
      if (c != std::string_view::npos) {
        if (const std::string* uri = lookup(a.key.substr(0, c))) out.namespace_ = intern(*uri);
        out.name = lossy(a.key.substr(c + 1));
      } else {
        // The default namespace does not reach attributes, so an unprefixed one keeps a null
        // namespace_. The fallback in Element::attr depends on this.
        out.name = lossy(a.key);
      }
      out.value = normalized_or_raw(a.raw);
      e.attrs.push_back(std::move(out));
    }
    // Requires lists prefixes, and the bindings that give them meaning are gone once the element
    // closes, so they are replaced by URIs now. With p bound to `urn:x` and q undeclared, "p q"
    // becomes "urn:x q".
    if (e.name == "Choice" && e.in(kMcNs)) {
      for (auto& a : e.attrs) {
        if (a.name != "Requires") continue;
        std::string joined;
        size_t k = 0;
        while (k < a.value.size()) {
          while (k < a.value.size() && core::text::is_white_space(static_cast<unsigned char>(a.value[k]))) ++k;
          size_t st = k;
          while (k < a.value.size() && !core::text::is_white_space(static_cast<unsigned char>(a.value[k]))) ++k;
          if (k == st) break;
          std::string token = a.value.substr(st, k - st);
          if (!joined.empty()) joined += ' ';
          const std::string* uri = lookup(token);
          joined += uri ? normalize_ooxml_uri(lossy(*uri)) : token;
        }
        a.value = std::move(joined);
        break;
      }
    }
    return e;
  }
};

}  // namespace

std::string normalize_ooxml_uri(std::string uri) {
  constexpr std::string_view kStrict = "http://purl.oclc.org/ooxml/";
  if (uri.size() <= 26 || !uri.starts_with(kStrict)) return uri;
  std::string_view rest = std::string_view(uri).substr(kStrict.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return uri;
  // The year goes in after the first path segment: "wordprocessingml/main" behind the Strict
  // prefix becomes "wordprocessingml/2006/main". The result no longer starts with that prefix, so
  // a second call changes nothing.
  return "http://schemas.openxmlformats.org/" + std::string(rest.substr(0, slash)) + "/2006/" +
         std::string(rest.substr(slash + 1));
}

Result<Element> parse_xml(std::string_view bytes) { return Builder(prepare(bytes), bytes).run(); }

// ---- accessors ----

std::optional<std::string_view> Element::attr(std::string_view ns, std::string_view local) const {
  // A match in the namespace wins wherever it stands among the attributes. The fallback takes only
  // attributes whose namespace_ is null, so one resolved to another namespace is not returned by
  // mistake.
  if (auto v = attr_qualified(ns, local)) return v;
  for (auto& a : attrs)
    if (!a.namespace_ && a.name == local) return a.value;
  return std::nullopt;
}

std::optional<std::string_view> Element::attr_qualified(std::string_view ns, std::string_view local) const {
  for (auto& a : attrs)
    if (a.namespace_ && *a.namespace_ == ns && a.name == local) return a.value;
  return std::nullopt;
}

// Ignores namespaces and returns the first match in written order, so with both `r:id` and `id`
// present the order decides.
std::optional<std::string_view> Element::attr_any(std::string_view local) const {
  for (auto& a : attrs)
    if (a.name == local) return a.value;
  return std::nullopt;
}

const Element* Element::find(std::string_view ns, std::string_view local) const {
  for (auto& c : children)
    if (auto* e = c.element(); e && e->is(ns, local)) return e;
  return nullptr;
}

std::vector<const Element*> Element::find_all(std::string_view ns, std::string_view local) const {
  std::vector<const Element*> out;
  for (auto& c : children)
    if (auto* e = c.element(); e && e->is(ns, local)) out.push_back(e);
  return out;
}

std::vector<const Element*> Element::child_elems() const {
  std::vector<const Element*> out;
  for (auto& c : children)
    if (auto* e = c.element()) out.push_back(e);
  return out;
}

DescendantNodes::DescendantNodes(const Element& root) {
  // Pushed in reverse so that the first child is on top and comes out first. The root itself is
  // not part of the walk.
  for (size_t k = root.children.size(); k-- > 0;) stack_.push_back(&root.children[k]);
}

const Node* DescendantNodes::next() {
  if (stack_.empty()) return nullptr;
  const Node* n = stack_.back();
  stack_.pop_back();
  // Children go on the stack as their parent is returned, which gives document order: below the
  // root of `<a><b>x</b>y</a>` come b, "x", "y". The stack holds pointers into the tree, so the
  // tree must not change during a walk.
  if (auto* e = n->element())
    for (size_t k = e->children.size(); k-- > 0;) stack_.push_back(&e->children[k]);
  return n;
}

DescendantNodes Element::descendant_nodes() const { return DescendantNodes(*this); }

const Element* Element::first_descendant(std::string_view ns, std::string_view local) const {
  DescendantNodes walk(*this);
  while (const Node* n = walk.next())
    if (auto* e = n->element(); e && e->is(ns, local)) return e;
  return nullptr;
}

std::vector<const Element*> Element::descendants(std::string_view ns, std::string_view local) const {
  std::vector<const Element*> out;
  DescendantNodes walk(*this);
  while (const Node* n = walk.next())
    if (auto* e = n->element(); e && e->is(ns, local)) out.push_back(e);
  return out;
}

std::vector<const Element*> Element::descendants_any(std::string_view local) const {
  std::vector<const Element*> out;
  DescendantNodes walk(*this);
  while (const Node* n = walk.next())
    if (auto* e = n->element(); e && e->name == local) out.push_back(e);
  return out;
}

std::vector<const Element*> Element::descendant_elems() const {
  std::vector<const Element*> out;
  DescendantNodes walk(*this);
  while (const Node* n = walk.next())
    if (auto* e = n->element()) out.push_back(e);
  return out;
}

// Joins the pieces without a separator: `<p>a</p><p>b</p>` below this element gives "ab".
std::string Element::text() const {
  std::string out;
  DescendantNodes walk(*this);
  while (const Node* n = walk.next())
    if (auto* t = n->text()) out += *t;
  return out;
}

}  // namespace dozavu::package::xml
