// The improvement plan the model authors for one feature of a learnt skill, how its reply is
// read and checked, and the test that sends a request for the whole application to a
// re-analysis instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace secretary::pipeline::improve {

struct ImproveArg {
  std::string name;
  std::string description;
  bool required = false;
  static core::Result<ImproveArg> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const ImproveArg&) const = default;
};

struct ImproveInput {
  std::string id;
  std::string title;
  std::string description;
  static core::Result<ImproveInput> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const ImproveInput&) const = default;
};

struct ImprovePlan {
  std::string name;
  std::string title;
  std::vector<ImproveArg> args;
  std::string verify;
  std::string adapter_js;
  std::string skill_md;
  std::optional<ImproveInput> input;
  static core::Result<ImprovePlan> from_json(const core::json::Json& v);
  core::json::Json to_json() const;
  bool operator==(const ImprovePlan&) const = default;
};

// The reply read strictly, else repaired when cut off, then validated; the strict read's
// error when neither reads.
core::Result<ImprovePlan> parse_improve_plan(std::string_view reply);
// The trimmed snake_case name, the input's id and title filled in; a plan without an input
// needs a script body.
core::Result<ImprovePlan> validate_plan(ImprovePlan plan);
// True when the lower-cased request holds one of the whole-app phrases.
bool is_app_wide_request(std::string_view text);

}  // namespace secretary::pipeline::improve
