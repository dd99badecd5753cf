/*
 * Interprets field instructions and keeps track of nested fields. Callers report a field to
 * FieldStack as begin, instruction pieces, separate, result inlines and end. end pops the
 * innermost frame and passes it to field_result, which tokenizes the instruction and wraps the
 * result in a link for a hyperlink field or returns it unchanged. The outcome goes to the
 * enclosing frame, or to the caller for the outermost field.
 */
#include "dozavu/shared/fields.hpp"

#include "core/unicode.hpp"
#include "dozavu/shared/text.hpp"

namespace dozavu::shared::fields {

std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  // Decodes the code point at k and reports its length in bytes, so white space outside ASCII is
  // skipped whole.
  auto at_ws = [&](size_t k, size_t* len) {
    size_t j = k;
    char32_t cp = core::text::next_code_point(s, j);
    *len = j - k;
    return core::text::is_white_space(cp);
  };
  while (i < s.size()) {
    size_t len = 0;
    if (at_ws(i, &len)) {
      i += len;
      continue;
    }
    if (s[i] == '\\') {
      if (i + 1 >= s.size()) break;
      size_t j = i + 1;
      size_t start = j;
      core::text::next_code_point(s, j);
      // A switch is exactly one code point, so \lfoo gives the switch l and then the text foo.
      std::string sw(s.substr(start, j - start));
      if (sw.size() == 1 && sw[0] >= 'A' && sw[0] <= 'Z') sw[0] = static_cast<char>(sw[0] - 'A' + 'a');
      out.push_back({Token::Kind::Switch, std::move(sw)});
      i = j;
    } else if (s[i] == '"') {
      std::string text;
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') {
          if (i + 1 >= s.size()) {
            ++i;
            break;
          }
          char n = s[i + 1];
          if (n == '"' || n == '\\') {
            text += n;
          } else {
            text += '\\';
            text += n;
          }
          i += 2;
        } else {
          text += s[i++];
        }
      }
      if (i < s.size()) ++i;  // closing quote
      out.push_back({Token::Kind::Text, std::move(text)});
    } else {
      // A bare word ends only at white space, so a quote or backslash inside it is part of the
      // word.
      size_t start = i;
      while (i < s.size() && !at_ws(i, &len)) i += len ? len : 1;
      out.push_back({Token::Kind::Text, std::string(s.substr(start, i - start))});
    }
  }
  return out;
}

mi::LinkTarget classify(std::string target) {
  // The marker is dropped: "#top" becomes the internal target "top".
  if (target.starts_with('#')) return {mi::LinkTarget::Kind::Internal, target.substr(1)};
  bool abs = shared::uri::is_absolute_uri(target);
  return {abs ? mi::LinkTarget::Kind::Url : mi::LinkTarget::Kind::Relative, std::move(target)};
}

mi::LinkTarget classify_rel_target(bool external, std::string target) {
  if (external) return classify(std::move(target));
  // An internal target is not classified, so a leading '#' stays in it.
  return {mi::LinkTarget::Kind::Relative, std::move(target)};
}

std::vector<mi::Inline> field_result(std::string_view instruction, std::vector<mi::Inline> result) {
  auto tokens = tokenize(instruction);
  if (tokens.empty() || tokens[0].kind != Token::Kind::Text || !core::text::iequals_ascii(tokens[0].text, "hyperlink"))
    return result;
  std::optional<std::string> target, anchor;
  for (size_t k = 1; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if (t.kind == Token::Kind::Text) {
      std::string v(core::text::trim(t.text));
      // The first non-empty text is the target; later ones are ignored.
      if (!target && !v.empty()) target = std::move(v);
      continue;
    }
    // These switches consume the text after them, so in HYPERLINK \o "Tip" page.htm the target is
    // page.htm and not Tip. Only the value of l is kept, the last non-empty one winning.
    bool takes = t.text == "l" || t.text == "o" || t.text == "t";
    if (!takes || k + 1 >= tokens.size() || tokens[k + 1].kind != Token::Kind::Text) continue;
    ++k;
    if (t.text == "l") {
      std::string v(core::text::trim(tokens[k].text));
      if (!v.empty()) anchor = std::move(v);
    }
  }
  mi::LinkTarget link_target;
  if (target && anchor) {
    // Target page.htm with anchor s2 is classified as page.htm#s2.
    link_target = classify(*target + "#" + *anchor);
  } else if (target) {
    link_target = classify(*target);
  } else if (anchor) {
    link_target = {mi::LinkTarget::Kind::Internal, *anchor};
  } else {
    return result;
  }
  // A link around nothing visible is not created.
  if (mi::inlines_are_empty(result)) return result;
  std::vector<mi::Inline> out;
  out.push_back(mi::Inline{mi::Link{std::move(link_target), std::move(result)}});
  return out;
}

void FieldStack::begin() {
  if (frames_.size() >= max_open_fields) {
    // Fields beyond the limit are only counted, so that their end calls are matched to them and
    // not to an outer frame.
    ++overflow_;
    return;
  }
  frames_.emplace_back();
}

void FieldStack::separate() {
  if (overflow_ > 0 || frames_.empty()) return;
  frames_.back().in_result = true;
}

void FieldStack::instruction(std::string_view text) {
  if (overflow_ > 0 || frames_.empty() || frames_.back().in_result) return;
  frames_.back().instruction += text;
}

bool FieldStack::add(mi::Inline inline_) {
  if (frames_.empty()) return false;
  // While too-deep fields are open, their content lands in the innermost kept frame.
  frames_.back().result.push_back(std::move(inline_));
  return true;
}

std::vector<mi::Inline> FieldStack::end() {
  if (overflow_ > 0) {
    --overflow_;
    return {};
  }
  if (frames_.empty()) return {};
  FieldFrame f = std::move(frames_.back());
  frames_.pop_back();
  auto out = field_result(f.instruction, std::move(f.result));
  if (frames_.empty()) return out;
  FieldFrame& parent = frames_.back();
  // A field nested in the parent's instruction contributes plain text to it, so an inner result
  // can supply a link address.
  if (parent.in_result) {
    for (auto& i : out) parent.result.push_back(std::move(i));
  } else {
    parent.instruction += mi::inlines_to_plain_text(out);
  }
  return {};
}

std::vector<mi::Inline> FieldStack::close_unfinished() {
  overflow_ = 0;
  while (frames_.size() > 1) {
    FieldFrame f = std::move(frames_.back());
    frames_.pop_back();
    // Results move outward without field_result, so unfinished fields keep their content but form
    // no links. Content nested in a parent's instruction part is dropped.
    if (frames_.back().in_result)
      for (auto& i : f.result) frames_.back().result.push_back(std::move(i));
  }
  if (frames_.empty()) return {};
  auto out = std::move(frames_.back().result);
  frames_.clear();
  return out;
}

}  // namespace dozavu::shared::fields
