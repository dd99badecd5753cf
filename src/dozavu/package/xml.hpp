// The XML tree every package part is read into: local names, resolved and interned namespace
// URIs (Strict OOXML mapped to Transitional), merged text, and lenient recovery from unclosed
// or mismatched elements. Built by our own pull tokenizer; DTDs are skipped, never expanded
// or fetched. Traversals use an explicit stack, never recursion.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dozavu/error.hpp"

namespace dozavu::package::xml {

inline constexpr size_t max_xml_nodes = 2'000'000;
inline constexpr size_t max_xml_depth = 256;

using Ns = std::shared_ptr<const std::string>;

struct Attr {
  std::string name;
  std::string value;
  Ns namespace_;
};

struct Node;

struct Element {
  std::string name;
  Ns namespace_;
  std::vector<Attr> attrs;
  std::vector<Node> children;

  bool in(std::string_view ns) const { return namespace_ && *namespace_ == ns; }
  bool is(std::string_view ns, std::string_view local) const { return name == local && in(ns); }

  std::optional<std::string_view> attr(std::string_view ns, std::string_view local) const;
  std::optional<std::string_view> attr_qualified(std::string_view ns, std::string_view local) const;
  std::optional<std::string_view> attr_any(std::string_view local) const;
  const Element* find(std::string_view ns, std::string_view local) const;
  std::vector<const Element*> find_all(std::string_view ns, std::string_view local) const;
  std::vector<const Element*> child_elems() const;
  const Element* first_descendant(std::string_view ns, std::string_view local) const;
  std::vector<const Element*> descendants(std::string_view ns, std::string_view local) const;
  std::vector<const Element*> descendants_any(std::string_view local) const;
  std::vector<const Element*> descendant_elems() const;
  class DescendantNodes descendant_nodes() const;
  std::string text() const;
};

struct Node {
  std::variant<Element, std::string> v;
  const Element* element() const { return std::get_if<Element>(&v); }
  const std::string* text() const { return std::get_if<std::string>(&v); }
};

// All nodes below an element in document (pre-)order, walked lazily with an explicit stack.
class DescendantNodes {
 public:
  explicit DescendantNodes(const Element& root);
  // The next node, or null when the walk is over.
  const Node* next();

  class iterator {
   public:
    iterator(DescendantNodes* walk, const Node* cur) : walk_(walk), cur_(cur) {}
    const Node& operator*() const { return *cur_; }
    iterator& operator++() {
      cur_ = walk_->next();
      return *this;
    }
    bool operator!=(const iterator& o) const { return cur_ != o.cur_; }

   private:
    DescendantNodes* walk_;
    const Node* cur_;
  };
  iterator begin() { return iterator(this, next()); }
  iterator end() { return iterator(this, nullptr); }

 private:
  std::vector<const Node*> stack_;
};

// Strict OOXML namespace and relationship-type URIs to their Transitional form.
std::string normalize_ooxml_uri(std::string uri);

// The document node of one part (empty name, top-level nodes as children).
Result<Element> parse_xml(std::string_view bytes);

}  // namespace dozavu::package::xml
