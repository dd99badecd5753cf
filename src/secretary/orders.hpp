// The standing orders of the Zaderurud's brief and the one line of it that follows the
// configuration (the manager's own number).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace secretary::orders {

// The language order naming the interface language: "English" for "en", "Chinese" for "zh",
// "Persian (Farsi)" for anything else.
std::string language_standing_order(std::string_view language);
// What to do when a message arrives.
std::string_view router_standing_order();
// Muting advertisement and broadcast senders.
std::string_view muting_standing_order();
// Checking the conversation before stating facts or commitments.
std::string_view memory_standing_order();

// In `<staff_dir>/brief.md`, the first line beginning "- The manager's own number is " becomes
// "- The manager's own number is {} (set in Settings → Zaderurud)." with the trimmed number,
// or "(not set yet)" when blank; written atomically. A missing or unreadable file is left alone.
void refresh_brief_boss_line(const std::filesystem::path& staff_dir, std::string_view mobile);

}  // namespace secretary::orders
