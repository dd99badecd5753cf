// Writes agent-like steps into one long reply until it is killed: each step merges three
// new parts and the step's usage into the reply and the session cost in one write, then
// prints the step's number. The crash-safety test kills it between and during steps.
#include <cstdio>
#include <string>

#include "stores/json_files.hpp"
#include "stores/sessions.hpp"

using core::json::Json;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: session_step_loop <sessions folder>\n");
    return 2;
  }
  stores::sessions::SessionStore store(std::filesystem::path(argv[1]), [](std::string_view) {
    return stores::sessions::ModelPrices{2, 8, 0.5, 2};
  });
  const std::string sid = store.get_or_create_session("group:steps", "", "").first.id;
  store.add_message(sid, "user", "a long task", {});
  const std::string mid = store.add_message(sid, "assistant", "", {}).id;
  const std::string filler(600, 'x');
  for (unsigned long n = 1;; ++n) {
    const std::string k = std::to_string(n);
    store.edit_message(
        sid, mid,
        [&](models::Message& m, std::vector<size_t>& changed) {
          for (const char* type : {"reasoning", "tool_result", "text"}) {
            changed.push_back(m.parts.size());
            m.parts.push_back(Json{{"type", type}, {"id", std::string(type) + "-" + k}, {"text", k + filler}});
          }
          m.content = "step " + k;
          m.tokens.input = 1000 * n;
          m.cost = 0.001 * static_cast<double>(n);
        },
        true);
    std::printf("%lu\n", n);
    std::fflush(stdout);
  }
}
