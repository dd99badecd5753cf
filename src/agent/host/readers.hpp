// How host functions read the arguments of a call in agent code: small readers over the
// call's positional values and keyword pairs, shared by every host function. A value of the
// wrong kind reads as absent, so a tool's default applies instead of an error; among repeated
// keywords the first one written counts. Also the two errors of the grouped functions
// (fs, git, browser, ...) about their `operation` argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "executor/exec.hpp"

namespace agent::host {

using core::json::Json;
using executor::value::Value;

class CallArgs {
 public:
  CallArgs(const std::vector<Value>& positional, const executor::exec::KwArgs& keyword)
      : pos_(positional), kw_(keyword) {}

  const std::vector<Value>& positional() const { return pos_; }
  const executor::exec::KwArgs& keywords() const { return kw_; }

  // The value of the first pair with this keyword.
  const Value* keyword(std::string_view key) const;
  // The positional value in the slot.
  const Value* slot(size_t index) const;

  // The keyword's text, else the slot's text, else the empty text.
  std::string text(std::string_view key, size_t slot) const;
  // The slot's text, else the keyword's text, else nothing.
  std::optional<std::string> positional_text(size_t slot, std::string_view key) const;
  // The keyword's text, else nothing.
  std::optional<std::string> optional_text(std::string_view key) const;
  // The keyword's Int or whole-number Float, else nothing (a fractional Float, Str or Bool
  // counts as absent).
  std::optional<int64_t> integer(std::string_view key) const;
  // The slot's Int, else nothing.
  std::optional<int64_t> slot_integer(size_t slot) const;
  // The truth of the keyword's value; false when absent.
  bool boolean(std::string_view key) const;
  // A Str split at commas (pieces trimmed, empty ones dropped), or a List's Str items.
  std::vector<std::string> text_list(std::string_view key) const;
  // The keyword's value if present, else the slot's value when it is a List: a List's Str
  // items, each unescaped; anything else gives no items.
  std::vector<std::string> string_list(std::string_view key, size_t slot) const;

  // The grouped functions' operation: the keyword "operation" (a text) or slot 0, lower-cased.
  // Empty: "{function} requires 'operation' — one of {ops}"; not in `ops` (comma-separated):
  // "unknown {function} operation '{op}' — use {ops}".
  core::Result<std::string> operation(std::string_view function, std::string_view ops) const;

 private:
  const std::vector<Value>& pos_;
  const executor::exec::KwArgs& kw_;
};

// An interpreter value as JSON (None null, numbers, texts, lists, dictionaries with text keys).
Json json(const Value& value);

// The argument object the interface is shown for a call: one member per keyword in the order
// written (a repeated keyword replaces the value in place), and for the tools that take a
// path, address or query first, the first positional value under that key unless a keyword
// gave it.
Json announced_input(const std::string& name, const std::vector<Value>& positional,
                     const executor::exec::KwArgs& keyword);

std::string missing_operation(std::string_view function, std::string_view ops);
std::string unknown_operation(std::string_view function, std::string_view op, std::string_view ops);

}  // namespace agent::host
