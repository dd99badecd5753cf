// A forward scanner over the XML of worksheet and shared-string parts. A large sheet has
// millions of elements, more than a whole-part tree allows, so these parts are read tag by tag
// without building one; elements are matched by local name (the parts hold one vocabulary).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dozavu::formats::sheet::scan {

struct Tag {
  std::string_view local;  // name without prefix
  std::string_view attrs;  // raw attribute text
  bool closing = false;
  bool self_closing = false;
};

class Scanner {
 public:
  explicit Scanner(std::string_view xml) : s_(xml) {}
  // The next tag; comments, processing instructions, declarations and character data between
  // tags are skipped.
  bool next(Tag& tag);
  // Character data up to the end tag that closes the element just opened, entities decoded and
  // CDATA kept. With `only_in`, only text inside elements of that name counts; text inside an
  // element named `skip` never does.
  std::string text_until_close(std::string_view only_in = {}, std::string_view skip = {});

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// The decoded value of an attribute by local name.
std::optional<std::string> attr(std::string_view attrs, std::string_view local);
std::string decode_entities(std::string_view raw);

}  // namespace dozavu::formats::sheet::scan
