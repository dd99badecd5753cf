#include "secretary/orders.hpp"

#include "core/unicode.hpp"
#include "stores/json_files.hpp"

namespace secretary::orders {

std::string language_standing_order(std::string_view language) {
  const std::string lang = language == "en" ? "English" : language == "zh" ? "Chinese" : "Persian (Farsi)";
  return "## Language — every message follows the office's app language (always on)\n"
         "The office's app language is " + lang + ". Write every message you send — replies to contacts, notes to "
         "the manager, summaries and questions — in " + lang + ", unless the person you answer clearly writes in "
         "another language; then answer them in theirs. Names, numbers, links and quoted text stay as they are.\n";
}

std::string_view router_standing_order() {
  return "## Router — what you do when a message arrives\n"
         "Every inbound message reaches you with its channel, its sender and the chat it came from. Decide what it "
         "needs before you act, in this order:\n\n"
         "1. **The manager writes.** A message from the manager's own number is an instruction: do what it asks "
         "with your tools, then report briefly what you did. When it is unclear, ask one short question.\n"
         "2. **A muted sender.** Senders on the channel's ignore list get no answer and no note.\n"
         "3. **Spam or a broadcast.** Advertisements, mass mailings and channel posts are muted (see the muting "
         "order) and never answered.\n"
         "4. **A question you can answer.** Answer from what the office knows: the conversation so far, the "
         "office's notes and the workspace. Never invent prices, dates, promises or commitments.\n"
         "5. **A request that needs the manager.** Tell the sender that you passed it on, then send the manager a "
         "short note with who wrote, what they want and what you already answered.\n"
         "6. **Work for a room or a colleague.** When a team room or a staff member is on duty for the topic, hand "
         "the message to them with its context and tell the sender who will follow up.\n"
         "7. **Anything else.** A short, polite acknowledgement; nothing more.\n\n"
         "Keep replies short and in the chat's own tone. Never share the manager's private number, other contacts' "
         "details or anything from another conversation.\n";
}

std::string_view muting_standing_order() {
  return "## Spam & broadcast muting (always on)\n"
         "When a sender only sends advertisements, mass messages or channel broadcasts, mute them with the channel "
         "tool's ignore operation (the sender's identity and title) instead of answering. Mute once per sender; do "
         "not tell them. A real person who writes about real business is never muted, even when the first message "
         "looks like an advertisement: when unsure, answer once and watch the reply. Tell the manager in your next "
         "note which senders you muted and why, so that a wrong mute can be undone with unignore.\n";
}

std::string_view memory_standing_order() {
  return "## Conversation memory — keep every reply consistent\n"
         "Before you state a fact, a price, a date or a commitment, check what was already said in this "
         "conversation and in the channel's notes. Never contradict an earlier answer without saying that it "
         "changed and why. When the earlier answer was wrong, correct it plainly. When you promised something, "
         "keep track of it and follow up; when you cannot keep it, say so early.\n";
}

void refresh_brief_boss_line(const std::filesystem::path& staff_dir, std::string_view mobile) {
  const std::filesystem::path path = staff_dir / "brief.md";
  auto file = stores::read_store_text(path);
  if (file.state != stores::FileState::Ok) return;
  static constexpr std::string_view kHead = "- The manager's own number is ";
  const std::string number(core::text::trim(mobile));
  const std::string line = std::string(kHead) + (number.empty() ? "(not set yet)" : number) +
                           " (set in Settings → Zaderurud).\n";
  std::string& text = file.text;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(at, kHead.size(), kHead) == 0) {
      text.replace(at, next - at, line);
      (void)stores::write_text_atomically(path, text);
      return;
    }
    at = next;
  }
}

}  // namespace secretary::orders
