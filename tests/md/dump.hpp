// A compact one-line form of a document tree, so that parser tests read as tables of
// Markdown -> structure.
#pragma once

#include <ostream>
#include <string>

#include "md/ast.hpp"

namespace md_test {

std::string dump(const md::ast::Inlines& in);
std::string dump(const md::ast::Document& doc);
// Parses with md::parse::parse and dumps.
std::string parse_dump(const std::string& markdown);
// Removes every SGR and OSC 8 sequence, for comparing layouts.
std::string strip_sgr(const std::string& s);

// One row of a parser table: a name, the Markdown, and the tree it must give.
struct TreeCase {
  const char* name;
  std::string md;
  std::string tree;
};
inline void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

}  // namespace md_test
