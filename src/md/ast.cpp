/*
 * Turns an alert word into its kind by normalising it once and comparing in turn; an unknown word
 * gives nothing, and the quote parser then keeps a plain quote.
 */
#include "md/ast.hpp"

#include "core/unicode.hpp"

namespace md::ast {

std::optional<AlertKind> alert_kind_from_word(std::string_view word) {
  std::string w = core::text::ascii_lower(core::text::trim(word));
  if (w == "note") return AlertKind::Note;
  if (w == "tip") return AlertKind::Tip;
  if (w == "important") return AlertKind::Important;
  if (w == "warning") return AlertKind::Warning;
  if (w == "caution") return AlertKind::Caution;
  return std::nullopt;
}

}  // namespace md::ast
