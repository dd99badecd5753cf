/*
 * Turns a model's reply into a checked improvement plan, and tells requests for the whole app from
 * requests for one feature. The record tables serve both reading and writing, so a JSON field name
 * is set in one place for both directions. A reply passes through parse_improve_plan, then the
 * record reader, then validate_plan, which takes the plan by value and returns a tidied copy; the
 * returned plan is the one to use. is_app_wide_request stands apart from that path and needs
 * nothing but the request text.
 */
#include "secretary/pipeline/improve_plan.hpp"

#include <array>

#include "core/record.hpp"
#include "core/unicode.hpp"
#include "secretary/pipeline/reply.hpp"
#include "secretary/pipeline/skill_files.hpp"

namespace secretary::pipeline::improve {

namespace rec = core::record;
using core::json::Json;
using rec::field;

namespace {

// Built on the first call and kept until the program ends, so the returned reference stays valid.
// The same holds for the two tables below.
const auto& arg_table() {
  static const auto t = rec::table<ImproveArg>("ImproveArg", field<&ImproveArg::name>("name", rec::Required),
                                               field<&ImproveArg::description>("description"),
                                               field<&ImproveArg::required>("required"));
  return t;
}
const auto& input_table() {
  static const auto t = rec::table<ImproveInput>("ImproveInput", field<&ImproveInput::id>("id"),
                                                 field<&ImproveInput::title>("title"),
                                                 field<&ImproveInput::description>("description"));
  return t;
}
// Only the name is marked required here. Whether a missing script is acceptable depends on the
// input, so that rule is left to validate_plan.
const auto& plan_table() {
  static const auto t = rec::table<ImprovePlan>(
      "ImprovePlan", field<&ImprovePlan::name>("name", rec::Required), field<&ImprovePlan::title>("title"),
      field<&ImprovePlan::args>("args"), field<&ImprovePlan::verify>("verify"),
      field<&ImprovePlan::adapter_js>("adapter_js"), field<&ImprovePlan::skill_md>("skill_md"),
      field<&ImprovePlan::input>("input"));
  return t;
}

// Whitespace counts as nothing, so a title or script made of spaces is handled like an empty one.
bool blank(std::string_view s) { return core::text::trim(s).empty(); }

// English, then Persian, then Chinese; tried in this order.
constexpr std::array<std::string_view, 45> kAppWide = {
    "all capabilities", "all the capabilities", "all features", "all the features", "all functionality",
    "everything the app", "everything this app", "whole app", "entire app", "the full app", "all inputs",
    "all interactions", "all the inputs", "all the interactions", "inputs and interactions",
    "interactions and inputs", "analyze and train", "analyse and train",
    "\u062a\u0645\u0627\u0645 \u0642\u0627\u0628\u0644\u06cc\u062a",                 // تمام قابلیت
    "\u0647\u0645\u0647\u0654 \u0642\u0627\u0628\u0644\u06cc\u062a",                 // همهٔ قابلیت
    "\u0647\u0645\u0647 \u0642\u0627\u0628\u0644\u06cc\u062a",                       // همه قابلیت
    "\u062a\u0645\u0627\u0645 \u0627\u0645\u06a9\u0627\u0646\u0627\u062a",           // تمام امکانات
    "\u0647\u0645\u0647\u0654 \u0627\u0645\u06a9\u0627\u0646\u0627\u062a",           // همهٔ امکانات
    "\u0647\u0645\u0647 \u0627\u0645\u06a9\u0627\u0646\u0627\u062a",                 // همه امکانات
    "\u06a9\u0644 \u0628\u0631\u0646\u0627\u0645\u0647",                             // کل برنامه
    "\u062a\u0645\u0627\u0645 \u0628\u0631\u0646\u0627\u0645\u0647",                 // تمام برنامه
    "\u0647\u0645\u0647\u0654 \u06a9\u0627\u0631\u0647\u0627\u06cc\u06cc",           // همهٔ کارهایی
    "\u0647\u0645\u0647 \u06a9\u0627\u0631\u0647\u0627\u06cc\u06cc",                 // همه کارهایی
    "\u0648\u0631\u0648\u062f\u06cc \u0647\u0627 \u0648 \u062a\u0639\u0627\u0645\u0644",        // ورودی ها و تعامل
    "\u0648\u0631\u0648\u062f\u06cc\u200c\u0647\u0627 \u0648 \u062a\u0639\u0627\u0645\u0644",   // ورودی‌ها و تعامل
    "\u062a\u0639\u0627\u0645\u0644 \u0647\u0627 \u0648 \u0648\u0631\u0648\u062f\u06cc",        // تعامل ها و ورودی
    "\u062a\u0639\u0627\u0645\u0644\u200c\u0647\u0627 \u0648 \u0648\u0631\u0648\u062f\u06cc",   // تعامل‌ها و ورودی
    "\u0648\u0631\u0648\u062f\u06cc \u0647\u0627 \u0648 \u0628\u0631\u0647\u0645",              // ورودی ها و برهم
    "\u0648\u0631\u0648\u062f\u06cc\u200c\u0647\u0627 \u0648 \u0628\u0631\u0647\u0645",         // ورودی‌ها و برهم
    "\u062a\u062d\u0644\u06cc\u0644 \u06a9\u0646 \u0648 \u0622\u0645\u0648\u0632\u0634",        // تحلیل کن و آموزش
    "所有功能", "全部功能", "所有能力", "整个应用", "整个应用程序", "所有输入", "所有交互", "输入和交互",
    "输入与交互", "分析并训练"};

}  // namespace

core::Result<ImproveArg> ImproveArg::from_json(const Json& v) { return read_record(arg_table(), v, "ImproveArg"); }
core::Result<ImproveInput> ImproveInput::from_json(const Json& v) {
  return read_record(input_table(), v, "ImproveInput");
}
core::Result<ImprovePlan> ImprovePlan::from_json(const Json& v) {
  return read_record(plan_table(), v, "ImprovePlan");
}
Json ImproveArg::to_json() const { return arg_table().write(*this); }
Json ImproveInput::to_json() const { return input_table().write(*this); }
Json ImprovePlan::to_json() const { return plan_table().write(*this); }

core::Result<ImprovePlan> parse_improve_plan(std::string_view reply) {
  auto plan = read_json_reply<ImprovePlan>(reply, [](const Json& v) -> core::Result<ImprovePlan> {
    // A bare string, number or null is refused here with a clear message. An array passes this
    // test and is left to the record reader to accept or refuse.
    if (!v.is_object() && !v.is_array()) return core::Error("invalid type: expected struct ImprovePlan");
    return ImprovePlan::from_json(v);
  });
  if (!plan) return plan.error();
  // A plan that was read with repairs gets the same checks as one that was read cleanly.
  return validate_plan(std::move(*plan));
}

// The name is trimmed and checked first because the input's id may be filled from it. For example,
// the name " read_inbox " with an input id of spaces gives "read_inbox" for both.
core::Result<ImprovePlan> validate_plan(ImprovePlan plan) {
  plan.name = std::string(core::text::trim(plan.name));
  if (plan.name.empty()) return core::Error("adapter plan has no interface name");
  if (!is_snake_case(plan.name)) return core::Error("interface name '" + plan.name + "' must be snake_case");
  // A plan with an input may come without a script, since the input itself is what gets
  // registered. A plan with neither is refused below.
  if (plan.input) {
    plan.input->id = std::string(core::text::trim(plan.input->id));
    if (plan.input->id.empty()) plan.input->id = plan.name;
    // The plan's own title may be empty too, in which case the input's title stays empty.
    if (blank(plan.input->title)) plan.input->title = plan.title;
  } else if (blank(plan.adapter_js)) {
    return core::Error("adapter plan has no adapter_js body");
  }
  return plan;
}

// A phrase matches anywhere in the text, also inside a longer word: "Learn the Whole Application"
// is lower-cased and then matches "whole app". Only the request is lower-cased, so a new phrase in
// kAppWide must be written in lower case or it can never match.
bool is_app_wide_request(std::string_view text) {
  const std::string lower = core::text::to_lower(text);
  for (auto phrase : kAppWide)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace secretary::pipeline::improve
