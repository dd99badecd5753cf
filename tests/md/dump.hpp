// A compact one-line form of a document tree, so that parser tests read as tables of
// Markdown -> structure.
#pragma once

#include <string>

#include "md/ast.hpp"

namespace md_test {

std::string dump(const md::ast::Inlines& in);
std::string dump(const md::ast::Document& doc);
// Parses with md::parse::parse and dumps.
std::string parse_dump(const std::string& markdown);
// Removes every SGR and OSC 8 sequence, for comparing layouts.
std::string strip_sgr(const std::string& s);

}  // namespace md_test
