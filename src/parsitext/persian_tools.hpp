// Three of the four Persian agent tools (persian_date_convert lives with the calendar in
// jalali/date_tools.hpp). Each takes plain strings and answers one text; problems are
// reported in that text, never as failures. The tool set (tools::Tools) forwards here.
#pragma once

#include <string>
#include <string_view>

#include "jalali/date_tools.hpp"

namespace tools::persian_tools {

// "Recognized N entities:" and one line per entity, or "No entities recognized.".
std::string persian_entities(std::string_view text);

// direction "latin"/"to_latin", "both", or anything else for Persian script.
std::string persian_finglish(std::string_view text, std::string_view direction);

// Every identifier validator on `value`, one line each; `pay_id` joins the bill check.
std::string persian_validators(std::string_view value, std::string_view pay_id);

}  // namespace tools::persian_tools
