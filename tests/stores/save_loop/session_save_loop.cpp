// Saves one session over and over (growing and shrinking its history) until it is killed.
// The crash-safety test kills it with SIGKILL at random moments and checks the file.
#include <cstdio>
#include <string>

#include "stores/json_files.hpp"
#include "stores/sessions.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_save_loop <sessions folder>\n");
    return 2;
  }
  stores::sessions::SessionStore store(std::filesystem::path(argv[1]), [](std::string_view) {
    return stores::sessions::ModelPrices{2, 8, 0.5, 2};
  });
  auto [session, created] = store.get_or_create_session("group:crash", "", "");
  std::string filler(400, 'z');
  for (unsigned long i = 0;; ++i) {
    auto m = store.add_message(session.id, i % 2 ? "assistant" : "user", "step " + std::to_string(i) + " " + filler,
                               {core::json::Json{{"type", "text"}, {"text", filler}}});
    store.update_message(session.id, m.id, {{"completed_at", stores::now_iso()}});
    store.update_todos(session.id, {{"todo " + std::to_string(i), "in_progress", "high"}});
    auto msgs = store.get_messages(session.id);
    if (msgs.size() > 300) store.truncate_messages(session.id, msgs[10].id);
  }
}
