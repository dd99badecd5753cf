// What the page-driver tests read and answer with the scripted model: the number of an
// element in a snapshot, the snapshot inside a step prompt, and the model's step and done
// replies in the driver's JSON form.
#pragma once

#include <string>

namespace testing_support {

// The number of the first snapshot line that shows element `tag` with `text` in it; "" for none.
std::string snapshot_index_of(const std::string& snapshot, const std::string& tag, const std::string& text);
// The number of the element `tag` whose text (the line after it) is `text`; "" for none.
std::string snapshot_index_with_text(const std::string& snapshot, const std::string& tag, const std::string& text);
// The snapshot part of a driver step prompt; "" when the prompt has none.
std::string prompt_snapshot(const std::string& prompt);
// {"done": false, "note": "", "action": {kind, target, value}} and {"done": true, "note", "action": null}.
std::string driver_step(const std::string& kind, const std::string& target, const std::string& value);
std::string driver_done(const std::string& note);

}  // namespace testing_support
