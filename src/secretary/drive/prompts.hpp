// The words the page driver loop says to the Zaderurud's model (its system prompt, the step
// prompt and the repair prompt) and what the loop remembers between runs: the app's driver
// notes read from the company's long-term memory, the success entry and the fix entry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "llm/types.hpp"
#include "secretary/cdp_backend.hpp"
#include "secretary/drive/model.hpp"
#include "secretary/webapp.hpp"

namespace secretary::drive {

// The driver system prompt (41 lines, no final line feed).
const std::string& driver_system_prompt();

inline constexpr std::string_view kFirstRunMemory = "(none \u2014 this is the first run for this messenger)";

// The two messages of one step; `snapshot` is already cut to the step's budget.
std::vector<llm::ChatRequestMessage> step_messages(std::string_view app_id, std::string_view display_name,
                                                   std::string_view goal, std::string_view memory_text,
                                                   std::string_view history_text, std::string_view snapshot);

// The bodies of the company's memory entries found for the app's driver notes (4 at most).
std::vector<std::string> read_driver_memory(app_state::AppState& state, std::string_view company_id,
                                            std::string_view app_id);
// The memory lines joined with line feeds, or the first-run text.
std::string memory_text(const std::vector<std::string>& lines);

// Stores "Web app {id} ({name}) UI triggers:\n{note trimmed}"; a blank note stores nothing.
void store_success_entry(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                         std::string_view display_name, std::string_view note);
// Stores "Web app {id} ({name}) fix for goal \"{goal}\": {instruction}".
void store_fix_entry(app_state::AppState& state, std::string_view company_id, std::string_view app_id,
                     std::string_view display_name, std::string_view goal, std::string_view instruction);

// Asks the model why the attempt failed on the current page: the reply cut to 800
// characters, or "(repair pass unavailable: {error})". Never fails.
std::string repair_hint(app_state::AppState& state, cdp::CdpBackend& browser, std::string_view app_id,
                        const webapp::WebAppSpec& spec, std::string_view goal, std::string_view attempt_issue,
                        const Waits& waits = {});

}  // namespace secretary::drive
