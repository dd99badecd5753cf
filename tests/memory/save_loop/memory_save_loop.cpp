// Adds memories and rewrites them (recalls, updates) over and over until it is killed.
// The crash-safety test kills it with SIGKILL at random moments and reads every file back.
#include <cstdio>
#include <string>

#include "memory/service.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: memory_save_loop <memory folder>\n");
    return 2;
  }
  auto svc = memory::MemoryService::from_roots({std::filesystem::path(argv[1])});
  std::string filler(3000, 'z');
  for (unsigned long i = 0;; ++i) {
    auto added = svc.add_ext("fact", {"loop"}, "loop body " + std::to_string(i % 7) + " " + filler, 1.0f, false);
    if (!added.ok()) return 1;
    svc.get(added->first.id);
    svc.update(added->first.id, "loop body rewritten " + std::to_string(i) + " " + filler, std::nullopt, "task");
    if (i % 20 == 19)
      for (const auto& e : svc.list()) svc.forget(e.id);
  }
}
